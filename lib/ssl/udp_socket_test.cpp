#include "ssl/udp_socket.h"
#include "test_support.h"
#include "utils/net/inet_address.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zanto::utils {
namespace {

const Inet4Address kLoopback(INADDR_LOOPBACK);

TEST(UdpSocket, DatagramsReachARealReceiver)
{
    const int port = zt::test::freeUdpPort();
    zt::test::TempDir dir;
    zt::test::ChildProcess receiver({"socat", "-u", "UDP-RECV:" + std::to_string(port) + ",bind=127.0.0.1",
                                     "CREATE:" + dir.file("received")});
    // socat is ready once its socket is bound: wait for that through ss.
    for (int i = 0; i < 200; ++i) {
        if (zt::test::runCommand({"ss", "-Hluan", "sport = :" + std::to_string(port)})
                .out.find(std::to_string(port)) != std::string::npos)
            break;
        usleep(10000);
    }
    UdpSocket socket;
    const std::string payload(100, 'x');
    EXPECT_EQ(socket.sendTo(kLoopback, port, payload.data(), payload.size(), 0), 100);
    EXPECT_EQ(socket.sendTo(kLoopback, port, "end\n", 4, 3), 4);
    for (int i = 0; i < 200 && zt::test::readFile(dir.file("received")).size() < 104; ++i)
        usleep(10000);
    EXPECT_EQ(zt::test::readFile(dir.file("received")), payload + "end\n");
}

TEST(UdpSocket, BindDrainAndClose)
{
    UdpSocket socket;
    const int port = zt::test::freeUdpPort();
    ASSERT_TRUE(socket.bind(port));
    EXPECT_TRUE(socket.bind(port + 1)) << "a second bind is accepted without rebinding";

    UdpSocket sender;
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(sender.sendTo(kLoopback, port, "abc", 3, 1), 3);
    char buffer[16];
    socket.readFromQueue(buffer, sizeof buffer);
    sockaddr_in from{};
    socklen_t length = sizeof from;
    EXPECT_EQ(::recvfrom(socket.descriptor(), buffer, sizeof buffer, MSG_DONTWAIT,
                         reinterpret_cast<sockaddr*>(&from), &length),
              -1)
        << "nothing left queued";
    socket.readFromQueue(buffer, sizeof buffer); // none queued: returns at once

    socket.close();
    EXPECT_EQ(socket.sendTo(kLoopback, port, "abc", 3, 0), -1);
    EXPECT_FALSE(socket.bind(port));
}

TEST(UdpSocket, AttemptsStopAtTheFirstCompleteSend)
{
    // A datagram larger than UDP allows fails every time: three attempts, the last result.
    UdpSocket socket;
    std::string huge(70000, 'x');
    EXPECT_EQ(socket.sendTo(kLoopback, 9, huge.data(), huge.size(), 3), -1);
    EXPECT_EQ(socket.sendTo(kLoopback, 9, huge.data(), huge.size(), 0), -1);
}

} // namespace
} // namespace zanto::utils
