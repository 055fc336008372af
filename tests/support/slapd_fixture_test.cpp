#include "slapd_fixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace {

// A socket bound to 0.0.0.0:port, as another program's; -1 with errno when it cannot be bound.
int boundOnEveryAddress(int type, int port)
{
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in address = zt::test::loopbackAddress(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
    const int error = errno;
    if (fd >= 0) ::close(fd);
    errno = error;
    return -1;
}

// slapd binds no UDP, so other programs may hold its ports for UDP (a flood test beside takes
// thousands): it is killed, comes back on its ports and ends all the same.
TEST(SlapdFixture, KilledServerComesBackOnItsPortsWhileOthersHoldThemForUdp)
{
    std::vector<int> others;
    {
        zt::test::Slapd slapd;
        ASSERT_TRUE(slapd.running());
        for (int port : {slapd.port(), slapd.tlsPort()}) {
            others.push_back(boundOnEveryAddress(SOCK_DGRAM, port));
            ASSERT_GE(others.back(), 0) << "UDP " << port << ": " << std::strerror(errno);
        }

        slapd.kill();
        for (int port : {slapd.port(), slapd.tlsPort()}) {
            SCOPED_TRACE(port);
            EXPECT_EQ(zt::test::connectLoopback(port), -1);
            EXPECT_EQ(errno, ECONNREFUSED);
            // Nobody else takes it while the server is down.
            EXPECT_EQ(boundOnEveryAddress(SOCK_STREAM, port), -1);
            EXPECT_EQ(errno, EADDRINUSE);
        }
        ASSERT_TRUE(slapd.start()) << slapd.log();
        EXPECT_NE(slapd.search(zt::test::Slapd::kBase, "(objectClass=organization)", {"o"}, "base").find("o: example"),
                  std::string::npos);
    }
    for (int fd : others)
        ::close(fd);
}

} // namespace
