#include "utils/sys/datagram_filter.h"
#include "utils/sys/unique_fd.h"

#include "test_support.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using zanto::utils::UniqueFd;

namespace {

constexpr const char* kOurLinkAddress = "10.213.77.1";
constexpr const char* kOtherHostAddress = "10.213.77.2";

sockaddr_in addressOf(const char* host, uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, host, &address.sin_addr);
    return address;
}

uint16_t portOf(int fd)
{
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    EXPECT_EQ(0, getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length));
    return ntohs(address.sin_port);
}

// This host and another one, each a network namespace, joined by a veth link.
class TwoHosts {
public:
    TwoHosts()
    {
        const std::string link = "zf" + std::to_string(getpid() % 100000) + "l" + std::to_string(++made_);
        zt::test::runOrFail({"ip", "link", "add", link + "a", "netns", ours.name(), "type", "veth", "peer", "name",
                             link + "b", "netns", other.name()});
        zt::test::runOrFail({"ip", "-n", ours.name(), "addr", "add", std::string(kOurLinkAddress) + "/30", "dev",
                             link + "a"});
        zt::test::runOrFail({"ip", "-n", other.name(), "addr", "add", std::string(kOtherHostAddress) + "/30", "dev",
                             link + "b"});
        zt::test::runOrFail({"ip", "-n", ours.name(), "link", "set", link + "a", "up"});
        zt::test::runOrFail({"ip", "-n", other.name(), "link", "set", link + "b", "up"});
    }

    // A UDP socket in the host's namespace, bound to host:port.
    static UniqueFd boundIn(const zt::test::NetNamespace& host, const char* address, uint16_t port)
    {
        zt::test::NetNamespace::Enter inside(host);
        UniqueFd fd{socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
        const sockaddr_in local = addressOf(address, port);
        EXPECT_EQ(0, bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof(local)))
            << address << ":" << port << ": " << std::strerror(errno);
        return fd;
    }

    zt::test::NetNamespace ours;
    zt::test::NetNamespace other;

private:
    static inline int made_ = 0;
};

struct Sender {
    const char* what;
    bool fromOtherHost;
    const char* from;
    bool fromFilteredPort; // from the port the filter names (else a fresh one)
    const char* to;
};

// Sends each sender's datagram, its text, to the filtered socket, then the one it must take; the
// socket's queue must then hold that one alone. The other host's datagrams come over the link,
// as another machine's would.
void expectOnlyTaken(TwoHosts& hosts, int filtered, uint16_t filteredPort, const std::vector<Sender>& dropped,
                     const Sender& taken)
{
    std::vector<Sender> all = dropped;
    all.push_back(taken);
    std::vector<UniqueFd> senders;
    for (const Sender& sender : all) {
        UniqueFd fd = TwoHosts::boundIn(sender.fromOtherHost ? hosts.other : hosts.ours, sender.from,
                                        sender.fromFilteredPort ? filteredPort : 0);
        const sockaddr_in to = addressOf(sender.to, portOf(filtered));
        ASSERT_EQ(static_cast<ssize_t>(std::strlen(sender.what)),
                  sendto(fd.get(), sender.what, std::strlen(sender.what), 0, reinterpret_cast<const sockaddr*>(&to),
                         sizeof(to)))
            << sender.what << ": " << std::strerror(errno);
        senders.push_back(std::move(fd));
    }
    char buffer[128] = {};
    const ssize_t got = recv(filtered, buffer, sizeof(buffer) - 1, 0);
    ASSERT_GT(got, 0) << std::strerror(errno);
    EXPECT_EQ(std::string(taken.what), std::string(buffer, static_cast<size_t>(got)));
    const ssize_t more = recv(filtered, buffer, sizeof(buffer) - 1, MSG_DONTWAIT);
    EXPECT_EQ(-1, more) << "also queued: " << std::string(buffer, static_cast<size_t>(std::max<ssize_t>(more, 0)));
}

} // namespace

// The service's socket on 0.0.0.0 takes only datagrams from 127.0.0.1 to 127.0.0.1: nothing from
// another host, from another local address, or to another of its addresses.
TEST(DatagramFilter, TheLoopbackFilterTakesNothingButLoopbacksOwn)
{
    ZT_REQUIRE_ROOT();
    TwoHosts hosts;
    UniqueFd service = TwoHosts::boundIn(hosts.ours, "0.0.0.0", 0);
    ASSERT_EQ(0, zanto::utils::acceptOnlyLoopbackDatagrams(service.get()));
    expectOnlyTaken(hosts, service.get(), 0,
                    {{"from another host", true, kOtherHostAddress, false, kOurLinkAddress},
                     {"from 127.0.0.2", false, "127.0.0.2", false, "127.0.0.1"},
                     {"from 127.0.0.1 to the link's address", false, "127.0.0.1", false, kOurLinkAddress},
                     {"from the link's address to 127.0.0.1", false, kOurLinkAddress, false, "127.0.0.1"}},
                    {"from 127.0.0.1 to 127.0.0.1", false, "127.0.0.1", false, "127.0.0.1"});
}

// A program's update socket on 0.0.0.0 takes only the server's datagrams: the server's address
// and port both, so neither another host's socket on the server's port nor another local
// socket on the server's address is taken.
TEST(DatagramFilter, TheSourceFilterTakesOnlyTheServersAddressAndPort)
{
    ZT_REQUIRE_ROOT();
    TwoHosts hosts;
    UniqueFd server = TwoHosts::boundIn(hosts.ours, "127.0.0.1", 0);
    const uint16_t serverPort = portOf(server.get());
    const sockaddr_in serverAddress = addressOf("127.0.0.1", serverPort);
    server.reset(); // its port is taken again by the row that stands for the server
    UniqueFd program = TwoHosts::boundIn(hosts.ours, "0.0.0.0", 0);
    ASSERT_EQ(0, zanto::utils::acceptDatagramsOnlyFrom(program.get(), serverAddress));
    expectOnlyTaken(hosts, program.get(), serverPort,
                    {{"another host, the server's port", true, kOtherHostAddress, true, kOurLinkAddress},
                     {"127.0.0.2, the server's port", false, "127.0.0.2", true, "127.0.0.1"},
                     {"127.0.0.1, another port", false, "127.0.0.1", false, "127.0.0.1"}},
                    {"the server", false, "127.0.0.1", true, "127.0.0.1"});
}
