/*
 * Tests EventSocket's wakeups, the IPv4 listen helper, selectSock and the enlarged descriptor set
 * FD_SET_s with z_select. The readable helper polls a descriptor, and positive checks give it time
 * because a loopback datagram may arrive after the send returns. PythonListener runs a python3
 * script that keeps a listening socket open while its standard input stays open. It prints the
 * socket's port, which the test reads back.
 */
#include "utils/sys/event_socket.h"
#include "utils/sys/listen_helpers.h"
#include "utils/sys/process.h"
#include "utils/sys/zsocket.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using zanto::utils::EventSocket;

namespace {

// A loopback datagram can still be on its way when the send returned: positive checks wait.
bool readable(int fd, int waitMs = 0)
{
    pollfd entry{fd, POLLIN, 0};
    // poll returns the number of ready entries; with waitMs 0 it checks without waiting.
    return ::poll(&entry, 1, waitMs) == 1 && (entry.revents & POLLIN);
}

sockaddr_in localAddressOf(int fd)
{
    // A failed getsockname is not checked and leaves this address zeroed.
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return address;
}

// A python3 program that holds a listening socket until its standard input closes and
// prints the port it got.
struct PythonListener {
    zanto::tiny::ZProcWrapper process{zanto::tiny::ZProcWrapper::StdInOut, -1, nullptr};
    int port = 0;
    explicit PythonListener(const char* setup)
    {
        // setup must create and bind a socket named s. The final stdin read blocks, which keeps s
        // listening until the destructor closes the pipe.
        const std::string script = std::string("import socket, sys\n") + setup +
                                   "s.listen()\n"
                                   "print(s.getsockname()[1], flush=True)\n"
                                   "sys.stdin.read()\n";
        const char* argv[] = {"/usr/bin/python3", "-c", script.c_str(), nullptr};
        EXPECT_TRUE(process.runProcess(argv));
        std::string line;
        process.readLineFromStdOut(line);
        // atoi gives 0 when no line came, which the callers' port > 0 checks catch.
        port = std::atoi(line.c_str());
    }
    ~PythonListener()
    {
        // Closing the write end gives the script end of input, so it exits and waitForProcess can
        // reap it.
        process.stdInPipe().close(zanto::tiny::Pipe::WriteEnd);
        process.waitForProcess();
    }
};

} // namespace

TEST(EventSocketTest, EachWakeupIsOneDatagram)
{
    EventSocket event;
    ASSERT_NE(-1, event.sock);
    const sockaddr_in address = localAddressOf(event.sock);
    EXPECT_EQ(htonl(INADDR_LOOPBACK), address.sin_addr.s_addr);
    EXPECT_NE(0, address.sin_port);

    EXPECT_FALSE(readable(event.sock));
    event.recv(); // nothing waits: returns at once
    EXPECT_TRUE(event.wakeup());
    EXPECT_TRUE(event.wakeup());
    EXPECT_TRUE(readable(event.sock, 10000));
    // Each wakeup is its own datagram, so one recv takes only the first, and the socket stays
    // readable until the second is taken.
    event.recv();
    EXPECT_TRUE(readable(event.sock, 10000)) << "the second wakeup is still there";
    event.recv();
    EXPECT_FALSE(readable(event.sock));
}

TEST(EventSocketTest, WakesAThreadWaitingInPoll)
{
    EventSocket event;
    ASSERT_NE(-1, event.sock);
    std::thread waiter([&event] {
        pollfd entry{event.sock, POLLIN, 0};
        // The waiter blocks up to ten seconds; the main thread's wakeup must end the poll with one
        // ready entry.
        EXPECT_EQ(1, ::poll(&entry, 1, 10000));
        event.recv();
    });
    EXPECT_TRUE(event.wakeup());
    waiter.join();
    // join orders this after the waiter's recv, so the queue must be empty.
    EXPECT_FALSE(readable(event.sock));
}

TEST(EventSocketTest, OtherLocalSocketsCannotWakeTheWaiter)
{
    EventSocket event;
    ASSERT_NE(-1, event.sock);
    const sockaddr_in address = localAddressOf(event.sock);
    const int stranger = ::socket(AF_INET, SOCK_DGRAM, 0);
    // The unbound stranger gets an automatic port. Because the event socket is connected to
    // itself, the kernel drops datagrams from any other source.
    ASSERT_EQ(4,
              ::sendto(stranger, "evil", 4, 0, reinterpret_cast<const sockaddr*>(&address), sizeof address));
    // The stranger's datagram is dropped; a wakeup sent after it is the first thing to arrive.
    EXPECT_TRUE(event.wakeup());
    char buf[16];
    // This recv blocks, so it waits for the wakeup still on its way and must return its four
    // bytes, not the stranger's.
    EXPECT_EQ(4, ::recv(event.sock, buf, sizeof buf, 0));
    EXPECT_EQ(0, std::memcmp(buf, "wake", 4));
    EXPECT_FALSE(readable(event.sock));
    ::close(stranger);
}

TEST(EventSocketTest, FailedCreationLeavesNoSocket)
{
    rlimit saved{};
    ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &saved));
    rlimit none = saved;
    // With a soft limit of 0, no descriptor number is below the limit, so socket() fails.
    none.rlim_cur = 0; // no new descriptor can be made
    ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &none));
    EventSocket event;
    // The limit is restored before any check so that a failure cannot leave the test process
    // without descriptors.
    ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &saved));
    EXPECT_EQ(-1, event.sock);
    EXPECT_FALSE(event.wakeup());
    event.recv();
}

TEST(ListenTest, EphemeralPortIsReported)
{
    // Both start with other values, so the test shows that the call overwrites them.
    int listener = 123;
    uint16_t port = 0;
    std::string error = "stale";
    ASSERT_TRUE(zanto::utils::sockListenIp4(listener, INADDR_LOOPBACK, 0, &port, 5, error));
    EXPECT_EQ("", error);
    ASSERT_GE(listener, 0);
    EXPECT_NE(0, port);
    // sin_port is in network order, hence htons on the reported port.
    EXPECT_EQ(htons(port), localAddressOf(listener).sin_port);

    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in remote = localAddressOf(listener);
    EXPECT_EQ(0, ::connect(client, reinterpret_cast<sockaddr*>(&remote), sizeof remote));
    // A pending connection makes the listening socket readable, so selectSock with true reports 1.
    EXPECT_EQ(1, zanto::utils::selectSock(listener, true, 5000)) << "a connection waits";
    ::close(client);
    ::close(listener);

    // The same port again, now free on both families.
    ASSERT_TRUE(zanto::utils::sockListenIp4(listener, INADDR_LOOPBACK, port, nullptr, 5));
    ::close(listener);
}

TEST(ListenTest, FailuresAreNamedByStep)
{
    // An address this machine does not have (TEST-NET-1).
    int listener = 7;
    std::string error;
    EXPECT_FALSE(zanto::utils::sockListenIp4(listener, 0xC0000201, 0, nullptr, 5, error));
    // On failure the listener comes back as -1, and the error text names the bind step with errno
    // 99.
    EXPECT_EQ(-1, listener);
    EXPECT_EQ("sockListenIp4(): bind(sock) failed. error: (99) " + std::string(std::strerror(EADDRNOTAVAIL)),
              error);
}

TEST(ListenTest, PortHeldOnIpv6Only)
{
    if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no python3";
    // A v6-only port can be one that an IPv4 socket of another test holds: the listener takes
    // one whose IPv4 loopback port it found free.
    PythonListener other("while True:\n"
                         "    s = socket.socket(socket.AF_INET6)\n"
                         "    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)\n"
                         "    s.bind(('::', 0))\n"
                         "    probe = socket.socket()\n"
                         "    try:\n"
                         "        probe.bind(('127.0.0.1', s.getsockname()[1]))\n"
                         "        probe.close()\n"
                         "        break\n"
                         "    except OSError:\n"
                         "        probe.close()\n"
                         "        s.close()\n");
    ASSERT_GT(other.port, 0);
    int listener = -1;
    std::string error;
    EXPECT_FALSE(zanto::utils::sockListenIp4(listener, INADDR_LOOPBACK, static_cast<uint16_t>(other.port),
                                             nullptr, 5, error));
    EXPECT_EQ(-1, listener);
    EXPECT_EQ("sockListenIp4(): bind(s6) failed. error: (98) " + std::string(std::strerror(EADDRINUSE)),
              error);

    // The IPv4 port itself was free.
    const int v4 = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    local.sin_port = htons(static_cast<uint16_t>(other.port));
    EXPECT_EQ(0, ::bind(v4, reinterpret_cast<sockaddr*>(&local), sizeof local));
    ::close(v4);
}

TEST(SelectSockTest, ReadinessTimeoutAndBadSocket)
{
    errno = 0;
    // An invalid descriptor gives -1 and leaves EBADF in errno.
    EXPECT_EQ(-1, zanto::utils::selectSock(-1, true, 0));
    EXPECT_EQ(EBADF, errno);

    int fds[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    // Nothing was written yet, so the read wait times out with 0, while writing is possible at
    // once.
    EXPECT_EQ(0, zanto::utils::selectSock(fds[0], true, 20));
    EXPECT_EQ(1, zanto::utils::selectSock(fds[0], false, 0));
    ASSERT_EQ(1, ::write(fds[1], "x", 1));
    EXPECT_EQ(1, zanto::utils::selectSock(fds[0], true, 1000));
    ::close(fds[1]);
    ::close(fds[0]);
    // fds[0] is closed now, so selectSock must fail.
    EXPECT_EQ(-1, zanto::utils::selectSock(fds[0], true, 0)) << "closed descriptor";
}

TEST(FdSetTest, LargeSetBounds)
{
    struct Case {
        int fd;
        bool accepted;
        int word;
        uint32_t bit;
    } cases[] = {{0, true, 0, 1u},
                 {33, true, 1, 2u},
                 {1023, true, 31, 0x80000000u},
                 {1024, true, 32, 1u},
                 {10239, true, 319, 0x80000000u},
                 {10240, false, 0, 0},
                 {-1, false, 0, 0}};
    static_assert(sizeof(zanto::utils::fd_set_s) == 1280);
    for (const Case& c : cases) {
        zanto::utils::fd_set_s set{};
        EXPECT_EQ(c.accepted, zanto::utils::FD_SET_s(c.fd, &set)) << c.fd;
        const zanto::utils::fd_set_s empty{};
        if (!c.accepted) {
            // A refused descriptor must leave the set untouched.
            EXPECT_EQ(0, std::memcmp(&set, &empty, sizeof set)) << c.fd;
            continue;
        }
        EXPECT_EQ(c.bit, set.bits[c.word]) << c.fd;
        set.bits[c.word] = 0;
        // With the expected bit cleared, the set must be all zeros, so FD_SET_s set no other bit.
        EXPECT_EQ(0, std::memcmp(&set, &empty, sizeof set)) << "only one bit set for " << c.fd;
    }
}

TEST(FdSetTest, SelectWaitsOnDescriptorsBeyondTheSystemSet)
{
    rlimit limit{};
    ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &limit));
    constexpr int kHigh = 5000;
    // dup2 to 5000 needs a soft limit above 5000; the test skips only when the hard limit forbids
    // raising it.
    if (limit.rlim_cur <= kHigh) {
        if (limit.rlim_max <= kHigh) GTEST_SKIP() << "descriptor limit too low";
        rlimit raised = limit;
        raised.rlim_cur = kHigh + 1;
        ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &raised));
    }
    int fds[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    ASSERT_EQ(kHigh, ::dup2(fds[0], kHigh));
    ASSERT_EQ(1, ::write(fds[1], "x", 1));

    zanto::utils::fd_set_s readSet{};
    ASSERT_TRUE(zanto::utils::FD_SET_s(kHigh, &readSet));
    timeval timeout{1, 0};
    EXPECT_EQ(
        1, zanto::tiny::z_select(kHigh + 1, reinterpret_cast<fd_set*>(&readSet), nullptr, nullptr, &timeout));
    // select leaves the ready bit: 5000 / 32 = 156 and 5000 % 32 = 8, so word 156 must be exactly
    // 256.
    EXPECT_EQ(1u << (kHigh % 32), readSet.bits[kHigh / 32]);

    ::close(kHigh);
    ::close(fds[0]);
    ::close(fds[1]);
    ::setrlimit(RLIMIT_NOFILE, &limit);
}
