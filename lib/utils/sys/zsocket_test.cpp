/*
 * Exercises the socket layer end to end on real descriptors: FormatError's texts, the wrappers'
 * retry rules, the timeout, blocking and reset helpers, SelectSocks' poll-based sets and
 * testSslOnSocket's first-byte judgement. Connections come from Unix socket pairs, loopback TCP
 * listeners on system-picked ports and Unix listeners with a backlog of 0. Those listeners fill
 * after a few connects, so a test can produce EAGAIN or a blocking connect when it needs one.
 * Interrupted connects are staged by sending SIGUSR1 to a thread seen blocked in connect through
 * /proc.
 */
#include "utils/sys/format_error.h"
#include "utils/sys/select_socks.h"
#include "utils/sys/unique_fd.h"
#include "utils/sys/zsocket.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace zanto::tiny;
using zanto::utils::UniqueFd;

namespace {

// Both ends are owned by UniqueFd members; the check uses EXPECT because ASSERT cannot be used in
// a constructor.
struct SocketPair {
    UniqueFd a, b;
    SocketPair()
    {
        int fds[2];
        EXPECT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
        a.reset(fds[0]);
        b.reset(fds[1]);
    }
};

// Port 0 lets bind pick a free port; both port and address end up in network byte order.
sockaddr_in loopback(uint16_t port, const char* address = "127.0.0.1")
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &sa.sin_addr);
    return sa;
}

// A listening loopback TCP socket on a port the system picks.
using Listener = zt::test::BoundLoopbackSocket;

// A Unix stream listener on path with a backlog of 0, so that a few connections fill its queue;
// -1 when bind or listen fails. addr receives its address.
int listenWithoutBacklog(const std::string& path, sockaddr_un& addr)
{
    // Zeroed first so sun_path stays NUL-terminated; snprintf cuts a path that does not fit.
    addr = {};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // A failing socket call returns its negative value unchanged, which callers check with
    // ASSERT_GE 0.
    if (fd >= 0 &&
        (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 0) != 0)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A client socket connected to the listener from the given local address.
int connectFrom(const Listener& listener, const char* localAddress)
{
    // Binding the local end first fixes the address the server sees as its peer; this is how the
    // plain-text test makes a client appear from 127.0.0.2.
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local = loopback(0, localAddress);
    EXPECT_EQ(0, ::bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local));
    sockaddr_in remote = loopback(static_cast<uint16_t>(listener.port()));
    EXPECT_EQ(0, z_connect(s, reinterpret_cast<sockaddr*>(&remote), sizeof remote));
    return s;
}

} // namespace

TEST(FormatErrorTest, TextsOfErrnoAndCodes)
{
    errno = ENOENT;
    // Expected form: the errno value in parentheses, then the system's text for it.
    EXPECT_EQ("(2) " + std::string(std::strerror(ENOENT)),
              FormatError::formatError(FormatError::SocketError));
    EXPECT_EQ(ENOENT, errno) << "formatting must not change errno";
    EXPECT_EQ("(2) " + std::string(std::strerror(ENOENT)),
              FormatError::formatErrorAsString(FormatError::SocketError));

    errno = ENOENT;
    // DllError has a fixed text, whatever errno holds.
    EXPECT_STREQ("DLL error", FormatError::formatError(FormatError::DllError));

    EXPECT_EQ("(111) " + std::string(std::strerror(ECONNREFUSED)),
              FormatError::formatErrorFromErrorCode(ECONNREFUSED));
    // A code the system has no text for still gets its number and a generic text.
    EXPECT_EQ("(99999) Unknown error 99999", FormatError::formatErrorFromErrorCode(99999));
}

TEST(FormatErrorTest, EachThreadKeepsItsOwnText)
{
    errno = EACCES;
    // The returned pointer is kept and compared after another thread formats EPIPE; if it is
    // unchanged, each thread writes its own buffer.
    const char* mine = FormatError::formatError(FormatError::SocketError);
    std::string mineCopy = mine;
    std::thread other([] {
        errno = EPIPE;
        EXPECT_EQ("(32) " + std::string(std::strerror(EPIPE)),
                  FormatError::formatError(FormatError::SocketError));
    });
    other.join();
    EXPECT_EQ(mineCopy, mine);
}

TEST(SocketCallsTest, SendAndReceiveOverSocketPair)
{
    SocketPair pair;
    const char text[] = "hello";
    EXPECT_EQ(5, z_send(pair.a.get(), text, 5, 0));
    char buf[16] = {};
    // MSG_PEEK leaves the five bytes queued, so the next call reads the same data.
    EXPECT_EQ(5, z_recv(pair.b.get(), buf, sizeof buf, MSG_PEEK));
    EXPECT_EQ(5, z_recv(pair.b.get(), buf, sizeof buf, 0));
    EXPECT_STREQ("hello", buf);

    // Nothing waiting on a non-blocking socket: EAGAIN is not retried.
    ASSERT_EQ(0, sockBlockMode(pair.b.get(), 0));
    EXPECT_NE(0, ::fcntl(pair.b.get(), F_GETFL) & O_NONBLOCK);
    errno = 0;
    // errno is cleared first, so the EAGAIN checked below can only come from this call.
    EXPECT_EQ(-1, z_recv(pair.b.get(), buf, sizeof buf, 0));
    EXPECT_EQ(EAGAIN, errno);
    ASSERT_EQ(0, sockBlockMode(pair.b.get(), 1));
    EXPECT_EQ(0, ::fcntl(pair.b.get(), F_GETFL) & O_NONBLOCK);

    // A send to a closed peer fails with EPIPE instead of killing the process.
    ::close(pair.b.release());
    errno = 0;
    // Without MSG_NOSIGNAL inside z_send, this write would raise SIGPIPE and end the test run.
    EXPECT_EQ(-1, z_send(pair.a.get(), text, 5, 0));
    EXPECT_EQ(EPIPE, errno);
}

TEST(SocketCallsTest, DatagramsCarryTheirSender)
{
    UniqueFd receiver(::socket(AF_INET, SOCK_DGRAM, 0));
    // Bound to port 0, then getsockname fills in the port the system chose, so sa becomes the send
    // target.
    sockaddr_in sa = loopback(0);
    ASSERT_EQ(0, ::bind(receiver.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa));
    socklen_t len = sizeof sa;
    ::getsockname(receiver.get(), reinterpret_cast<sockaddr*>(&sa), &len);

    UniqueFd sender(::socket(AF_INET, SOCK_DGRAM, 0));
    EXPECT_EQ(3, z_sendto(sender.get(), "abc", 3, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa));
    char buf[8];
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    EXPECT_EQ(3, z_recvfrom(receiver.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen));
    // The unbound sender gets a loopback source address, which recvfrom reports.
    EXPECT_EQ(htonl(INADDR_LOOPBACK), from.sin_addr.s_addr);
}

TEST(SocketCallsTest, ConnectGivesUpAfterThreeBusyAttempts)
{
    // A Unix listener with a full backlog answers a non-blocking connect with EAGAIN.
    zt::test::TempDir dir;
    sockaddr_un addr{};
    UniqueFd listener(listenWithoutBacklog(dir.file("s"), addr));
    ASSERT_GE(listener.get(), 0);

    std::vector<std::unique_ptr<UniqueFd>> clients;
    int result = 0;
    // Up to 64 non-blocking clients connect until one fails; with a backlog of 0 the queue fills
    // after a few.
    for (int i = 0; i < 64 && result == 0; ++i) {
        clients.push_back(std::make_unique<UniqueFd>(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0)));
        result = z_connect(clients.back()->get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    // z_connect made three attempts before giving up with EAGAIN.
    EXPECT_EQ(-1, result);
    EXPECT_EQ(EAGAIN, errno);

    const zt::test::ClosedLoopbackPort closed; // held, so no other test listens there meanwhile
    sockaddr_in remote = loopback(static_cast<uint16_t>(closed.port()));
    UniqueFd refused(::socket(AF_INET, SOCK_STREAM, 0));
    errno = 0;
    // A refused connection fails on the first attempt, with no retry.
    EXPECT_EQ(-1, z_connect(refused.get(), reinterpret_cast<sockaddr*>(&remote), sizeof remote));
    EXPECT_EQ(ECONNREFUSED, errno);
}

namespace {

// Atomic because the signal handler writes it while the main thread polls it.
std::atomic<int> interruptions{0};

void countInterruption(int)
{
    interruptions.fetch_add(1);
}

// True while the thread is blocked in the connect system call.
bool blockedInConnect(pid_t tid)
{
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    return (in >> number) && number == SYS_connect;
}

} // namespace

TEST(SocketCallsTest, InterruptedConnectStillConnects)
{
    // A blocking connect to a Unix listener with a full backlog waits for room.
    zt::test::TempDir dir;
    sockaddr_un addr{};
    UniqueFd listener(listenWithoutBacklog(dir.file("s"), addr));
    ASSERT_GE(listener.get(), 0);
    std::vector<std::unique_ptr<UniqueFd>> queued;
    // Fills the listener's queue so the blocking connect below has to wait; the loop stops at the
    // first connect that does not succeed.
    for (int i = 0; i < 64; ++i) {
        queued.push_back(std::make_unique<UniqueFd>(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0)));
        if (::connect(queued.back()->get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) break;
    }

    struct sigaction action {};
    action.sa_handler = countInterruption; // no SA_RESTART: the call sees EINTR
    struct sigaction previous {};
    ASSERT_EQ(0, ::sigaction(SIGUSR1, &action, &previous));
    interruptions = 0;

    UniqueFd client(::socket(AF_UNIX, SOCK_STREAM, 0));
    // Set by the connector thread and read by the main one, hence atomic.
    std::atomic<pid_t> tid{0};
    std::atomic<bool> done{false};
    // -2 tells "never returned" apart from z_connect's 0 and -1.
    int result = -2;
    std::thread connector([&] {
        tid = static_cast<pid_t>(::syscall(SYS_gettid));
        result = z_connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        done = true;
    });
    // Polls every millisecond until the connector sits in connect, or has already finished, so the
    // signal arrives in the middle of the call.
    auto waitUntilBlocked = [&] {
        while (!done && (tid == 0 || !blockedInConnect(tid)))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    waitUntilBlocked();
    ::pthread_kill(connector.native_handle(), SIGUSR1);
    // Waits for the handler to have run before looking for the second blocked connect.
    while (interruptions == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The interrupted attempt is taken up again and waits for room once more.
    waitUntilBlocked();
    // Taking one queued connection frees room, so the blocked connect can complete.
    UniqueFd accepted(::accept(listener.get(), nullptr, nullptr));
    connector.join();
    ::sigaction(SIGUSR1, &previous, nullptr);

    EXPECT_EQ(0, result);
    // Exactly one interruption, matching the single pthread_kill.
    EXPECT_EQ(1, interruptions.load());
    sockaddr_un peer{};
    socklen_t len = sizeof peer;
    EXPECT_EQ(0, ::getpeername(client.get(), reinterpret_cast<sockaddr*>(&peer), &len)) << "really connected";
}

TEST(SocketCallsTest, TimeoutIsCappedAndNeedsASocket)
{
    UniqueFd s(::socket(AF_INET, SOCK_STREAM, 0));
    struct Case {
        int seconds;
        long expected;
    } cases[] = {{5, 5}, {300, 300}, {1000, 300}};
    for (const Case& c : cases) {
        ASSERT_EQ(0, setSockTimeout(s.get(), SO_RCVTIMEO, c.seconds));
        timeval tv{};
        socklen_t len = sizeof tv;
        ASSERT_EQ(0, ::getsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, &len));
        EXPECT_EQ(c.expected, tv.tv_sec) << c.seconds;
        EXPECT_EQ(0, tv.tv_usec);
    }
    // -1 is refused before setsockopt is reached.
    EXPECT_EQ(-1, setSockTimeout(-1, SO_SNDTIMEO, 5));
}

TEST(SocketCallsTest, ResetSocketSendsAReset)
{
    Listener listener;
    UniqueFd client(connectFrom(listener, "127.0.0.1"));
    UniqueFd server(listener.accept());
    ASSERT_GE(server.get(), 0);
    // release hands the descriptor to resetsocket so the UniqueFd does not close it a second time.
    ASSERT_EQ(0, resetsocket(client.release()));
    char buf[4];
    errno = 0;
    // The linger-0 close reaches the server as a reset, not as an orderly end of stream.
    EXPECT_EQ(-1, ::recv(server.get(), buf, sizeof buf, 0));
    EXPECT_EQ(ECONNRESET, errno);
}

TEST(SelectSocksTest, EmptySetOnlySleeps)
{
    SelectSocks set;
    const auto start = std::chrono::steady_clock::now();
    // Returns 0, as for a timeout, and must have waited most of the 50 ms.
    EXPECT_EQ(0, set.select(50));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(45));
    EXPECT_EQ(0, set.failureKind());
}

TEST(SelectSocksTest, OneEntryPerDescriptorInOrderOfAddition)
{
    SelectSocks set;
    set.addRead(5);
    set.addWrite(7);
    set.addWrite(5);
    set.addError(7);
    // Four additions give two entries: events for one descriptor are merged, and entries keep the
    // order in which each descriptor was first added.
    ASSERT_EQ(2u, set.entries().size());
    EXPECT_EQ(5, set.entries()[0].fd);
    EXPECT_EQ(POLLIN | POLLOUT, set.entries()[0].events);
    EXPECT_EQ(7, set.entries()[1].fd);
    EXPECT_EQ(POLLOUT | POLLERR, set.entries()[1].events);
    set.reset();
    EXPECT_TRUE(set.entries().empty());
    // After reset no descriptor has an entry, so checks report false.
    EXPECT_FALSE(set.checkRead(5));
}

TEST(SelectSocksTest, ReadinessAndTimeout)
{
    SocketPair pair;
    SelectSocks set;
    set.addRead(pair.b.get());
    // Nothing has been written yet, so the 10 ms wait times out with 0.
    EXPECT_EQ(0, set.select(10));
    EXPECT_FALSE(set.checkRead(pair.b.get()));

    ASSERT_EQ(1, ::write(pair.a.get(), "x", 1));
    timeval tv{1, 0};
    // The timeval overload of select, with one second.
    EXPECT_EQ(1, set.select(&tv));
    EXPECT_TRUE(set.checkRead(pair.b.get()));
    // Only read was asked for on b, so checkWrite is false for it.
    EXPECT_FALSE(set.checkWrite(pair.b.get()));
    EXPECT_FALSE(set.checkRead(pair.a.get())) << "descriptor without an entry";
}

TEST(SelectSocksTest, HangUpIsReportedInTheRequestedDirection)
{
    struct Case {
        const char* name;
        // Member pointers let one loop try each direction.
        void (SelectSocks::*add)(int);
        bool (SelectSocks::*check)(int) const;
    } cases[] = {
        {"write", &SelectSocks::addWrite, &SelectSocks::checkWrite},
        {"read", &SelectSocks::addRead, &SelectSocks::checkRead},
        {"error", &SelectSocks::addError, &SelectSocks::checkError},
    };
    for (const Case& c : cases) {
        SocketPair pair;
        ::close(pair.b.release());
        SelectSocks set;
        (set.*c.add)(pair.a.get());
        // With the peer closed, the wait ends at once with one ready descriptor, and the hang-up
        // shows in the direction asked for as well as in POLLHUP.
        EXPECT_EQ(1, set.select(1000)) << c.name;
        EXPECT_TRUE((set.*c.check)(pair.a.get())) << c.name;
        EXPECT_TRUE(set.check(pair.a.get(), POLLHUP)) << c.name;
    }

    // Asked for write and error: the error bit is the one added.
    SocketPair pair;
    ::close(pair.b.release());
    SelectSocks set;
    set.addWrite(pair.a.get());
    set.addError(pair.a.get());
    EXPECT_EQ(1, set.select(1000));
    EXPECT_TRUE(set.checkError(pair.a.get()));
    EXPECT_FALSE(set.checkWrite(pair.a.get())) << "a hung-up peer cannot take data";
}

TEST(SelectSocksTest, ClosedDescriptorFailsWithKindOne)
{
    SocketPair pair;
    // dup then close gives a descriptor number that is no longer open.
    int closed = ::dup(pair.a.get());
    ::close(closed);
    SelectSocks set;
    set.addRead(pair.b.get());
    set.addRead(closed);
    EXPECT_EQ(-1, set.select(0));
    // One invalid descriptor fails the whole wait with -1 and the InvalidDescriptor kind.
    EXPECT_EQ(SelectSocks::InvalidDescriptor, set.failureKind());
    // The kind stays after a later successful wait.
    set.reset();
    set.addRead(pair.b.get());
    EXPECT_EQ(0, set.select(0));
    EXPECT_EQ(SelectSocks::InvalidDescriptor, set.failureKind());
}

TEST(TestSslOnSocketTest, TlsClientHelloIsRecognised)
{
    // Needs the openssl command-line client, which sends a TLS ClientHello once connected.
    if (!zt::test::haveProgram("openssl")) GTEST_SKIP() << "openssl not installed";
    Listener listener;
    std::thread client([port = listener.port()] {
        zt::test::runCommand({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port)});
    });
    UniqueFd server(listener.accept());
    ASSERT_GE(server.get(), 0);
    // Starts true to prove the probe clears it on the TLS path.
    bool plainFromRemote = true;
    EXPECT_TRUE(testSslOnSocket(server.get(), &plainFromRemote, 5000));
    EXPECT_FALSE(plainFromRemote);
    char first = 0;
    EXPECT_EQ(1, ::recv(server.get(), &first, 1, 0)) << "the probe only peeks";
    // 22 is the handshake record type the probe looks for.
    EXPECT_EQ(22, first);
    ::close(server.release());
    client.join();
}

TEST(TestSslOnSocketTest, PlainTextIsJudgedByThePeerAddress)
{
    struct Case {
        const char* from;
        bool remote;
    } cases[] = {{"127.0.0.1", false}, {"127.0.0.2", true}};
    for (const Case& c : cases) {
        Listener listener;
        UniqueFd client(connectFrom(listener, c.from));
        UniqueFd server(listener.accept());
        ASSERT_EQ(4, z_send(client.get(), "GET ", 4, 0));
        // Set to the opposite of the expected value so the assertion proves the probe wrote it.
        bool plainFromRemote = !c.remote;
        EXPECT_FALSE(testSslOnSocket(server.get(), &plainFromRemote, 1000)) << c.from;
        EXPECT_EQ(c.remote, plainFromRemote) << c.from;
        // A second probe with no wait and no flag sees the same "G", since peeking consumed
        // nothing.
        EXPECT_FALSE(testSslOnSocket(server.get(), nullptr, -1));
    }
}

TEST(TestSslOnSocketTest, PlainTextOverIpv6IsJudgedByThePeerAddress)
{
    // A dual-stack listener sees IPv4 clients as mapped addresses.
    UniqueFd listener(::socket(AF_INET6, SOCK_STREAM, 0));
    // Skipped where the system cannot create an IPv6 socket.
    if (listener.get() < 0) GTEST_SKIP() << "no IPv6";
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_addr = in6addr_any;
    // Wildcard address and port 0: the system picks the port, which is read back through
    // getsockname.
    ASSERT_EQ(0, ::bind(listener.get(), reinterpret_cast<sockaddr*>(&any), sizeof any));
    ASSERT_EQ(0, ::listen(listener.get(), 8));
    socklen_t len = sizeof any;
    ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&any), &len);
    const uint16_t port = ntohs(any.sin6_port);

    struct Case {
        const char* from;
        bool remote;
    } cases[] = {{"::1", false}, {"127.0.0.1", false}, {"127.0.0.3", true}};
    for (const Case& c : cases) {
        // A colon in the address marks the IPv6 case.
        const bool v6 = std::strchr(c.from, ':') != nullptr;
        UniqueFd client(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0));
        if (v6) {
            sockaddr_in6 to{};
            to.sin6_family = AF_INET6;
            to.sin6_port = htons(port);
            ::inet_pton(AF_INET6, c.from, &to.sin6_addr);
            ASSERT_EQ(0, z_connect(client.get(), reinterpret_cast<sockaddr*>(&to), sizeof to)) << c.from;
        } else {
            // The IPv4 client binds its source address so the listener sees it as the peer.
            sockaddr_in local = loopback(0, c.from);
            ASSERT_EQ(0, ::bind(client.get(), reinterpret_cast<sockaddr*>(&local), sizeof local));
            sockaddr_in to = loopback(port);
            ASSERT_EQ(0, z_connect(client.get(), reinterpret_cast<sockaddr*>(&to), sizeof to)) << c.from;
        }
        UniqueFd server(::accept(listener.get(), nullptr, nullptr));
        ASSERT_EQ(4, z_send(client.get(), "EHLO", 4, 0));
        bool plainFromRemote = !c.remote;
        EXPECT_FALSE(testSslOnSocket(server.get(), &plainFromRemote, 1000)) << c.from;
        EXPECT_EQ(c.remote, plainFromRemote) << c.from;
    }
}

TEST(TestSslOnSocketTest, HighBitAndClosedPeerCountAsTls)
{
    SocketPair pair;
    // 0x80 has the high bit set, which the probe reads as an SSL 2 record.
    ASSERT_EQ(1, ::write(pair.a.get(), "\x80", 1));
    EXPECT_TRUE(testSslOnSocket(pair.b.get(), nullptr, 100));

    SocketPair closed;
    ::close(closed.a.release());
    bool plainFromRemote = true;
    // The peer is gone, so the peek returns 0 and the probe answers TLS, leaving the flag cleared.
    EXPECT_TRUE(testSslOnSocket(closed.b.get(), &plainFromRemote, 100));
    EXPECT_FALSE(plainFromRemote);
}

TEST(SocketCallsTest, CloseSocketTesterIsStored)
{
    // Null until installed; the test puts null back at the end because the hook is process-wide.
    EXPECT_EQ(nullptr, getCloseSocketTester());
    auto tester = +[](int, int) {};
    installCloseSocketTester(tester);
    EXPECT_EQ(tester, getCloseSocketTester());
    installCloseSocketTester(nullptr);
    // Setup and teardown do nothing here and return 0.
    EXPECT_EQ(0, initSockets());
    EXPECT_EQ(0, closeSockets());
}
