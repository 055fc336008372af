/*
 * Tests UdpSocket over loopback: datagrams reaching a separately bound receiver, a bind done only
 * once, draining queued datagrams, calls after close, and sends that fail on every attempt.
 * boundPort asks the kernel which port a socket got. nextDatagram waits up to ten seconds, a limit
 * that only catches a hang, and returns "" if nothing arrives.
 */
#include "ssl/udp_socket.h"
#include "test_support.h"
#include "utils/net/inet_address.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <string>
#include <unistd.h>

namespace zanto::utils {
namespace {

const Inet4Address kLoopback(INADDR_LOOPBACK);

// The port a socket is bound to (host order), or -1.
int boundPort(int fd)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
    return ntohs(address.sin_port);
}

// The next datagram on fd; "" when none came within a time that only catches a hang.
std::string nextDatagram(int fd)
{
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 10000) != 1) return {};
    char buffer[2048];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

TEST(UdpSocket, DatagramsReachARealReceiver)
{
    const zt::test::BoundLoopbackSocket receiver(SOCK_DGRAM);
    const int port = receiver.port();
    UdpSocket socket;
    const std::string payload(100, 'x');
    // The sender was never bound, so the system gives it an ephemeral port on the first sendto.
    EXPECT_EQ(socket.sendTo(kLoopback, port, payload.data(), payload.size(), 0), 100);
    // The first of three attempts sends all 4 bytes, so only one send is made.
    EXPECT_EQ(socket.sendTo(kLoopback, port, "end\n", 4, 3), 4);
    EXPECT_EQ(nextDatagram(receiver.fd()), payload);
    EXPECT_EQ(nextDatagram(receiver.fd()), "end\n");
}

TEST(UdpSocket, BindDrainAndClose)
{
    UdpSocket socket;
    ASSERT_TRUE(socket.bind(0));
    const int port = boundPort(socket.descriptor());
    ASSERT_GT(port, 0);
    // bind(port + 1) returns true because the socket is already bound, and the port it reports
    // stays the same.
    EXPECT_TRUE(socket.bind(port + 1)) << "a second bind is accepted without rebinding";
    EXPECT_EQ(boundPort(socket.descriptor()), port);

    UdpSocket sender;
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(sender.sendTo(kLoopback, port, "abc", 3, 1), 3);
    char buffer[16];
    // The three 3-byte datagrams each fit the 16-byte buffer, and the drain reads all of them.
    socket.readFromQueue(buffer, sizeof buffer);
    sockaddr_in from{};
    socklen_t length = sizeof from;
    // MSG_DONTWAIT makes an empty queue return -1 at once instead of blocking.
    EXPECT_EQ(::recvfrom(socket.descriptor(), buffer, sizeof buffer, MSG_DONTWAIT,
                         reinterpret_cast<sockaddr*>(&from), &length),
              -1)
        << "nothing left queued";
    socket.readFromQueue(buffer, sizeof buffer); // none queued: returns at once

    socket.close();
    // After close() there is no socket, so sendTo returns -1 and bind returns false.
    EXPECT_EQ(socket.sendTo(kLoopback, port, "abc", 3, 0), -1);
    EXPECT_FALSE(socket.bind(port));
}

TEST(UdpSocket, AttemptsStopAtTheFirstCompleteSend)
{
    // A datagram larger than UDP allows fails every time: three attempts, the last result.
    UdpSocket socket;
    // 70000 bytes exceed the largest payload of an IPv4 UDP datagram, so every sendto fails.
    std::string huge(70000, 'x');
    EXPECT_EQ(socket.sendTo(kLoopback, 9, huge.data(), huge.size(), 3), -1);
    EXPECT_EQ(socket.sendTo(kLoopback, 9, huge.data(), huge.size(), 0), -1);
}

} // namespace
} // namespace zanto::utils
