/*
 * Tests ZSock over real sockets. A Unix socketpair covers buffering, line reading, time-outs,
 * peeking and state checks, and a loopback TCP connection covers addresses, options and close.
 * SocketPair hands one end to the ZSock and keeps the other raw, reading it without waiting
 * through pending(). Signal and SIGPIPE behaviour are checked with a handler installed without
 * SA_RESTART and with a forked child.
 */
#include "utils/stream/zsock.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace zanto::utils {
namespace {

// A connected pair: `sock` is handed to the ZSock under test, `peer` stays raw.
struct SocketPair {
    int sock = -1;
    int peer = -1;
    SocketPair()
    {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        sock = fds[0];
        peer = fds[1];
    }
    ~SocketPair()
    {
        // sock is not closed here, because the ZSock under test owns it once opened.
        if (peer != -1) ::close(peer);
    }
    void closePeer()
    {
        ::close(peer);
        peer = -1;
    }
    // What the peer can receive right now, without waiting.
    std::string pending() const
    {
        std::string all;
        char buf[8192];
        ssize_t n;
        // MSG_DONTWAIT makes the loop stop at the first empty read (EAGAIN) or at the end, instead
        // of blocking.
        while ((n = ::recv(peer, buf, sizeof buf, MSG_DONTWAIT)) > 0)
            all.append(buf, static_cast<size_t>(n));
        return all;
    }
    void send(const std::string& data) const
    {
        ASSERT_EQ(::send(peer, data.data(), data.size(), MSG_NOSIGNAL), static_cast<ssize_t>(data.size()));
    }
};

// A loopback TCP connection: client and accepted server descriptors.
struct TcpPair {
    int client = -1;
    int server = -1;
    uint16_t port = 0;
    TcpPair()
    {
        const zt::test::BoundLoopbackSocket listener;
        port = static_cast<uint16_t>(listener.port());
        client = zt::test::connectLoopback(port);
        EXPECT_NE(client, -1);
        // accept runs before the listener goes out of scope at the end of the constructor.
        server = listener.accept();
    }
    ~TcpPair()
    {
        if (server != -1) ::close(server);
    }
};

TEST(ZSockWrite, ExactlyOneBufferIsSentAtOnce)
{
    for (size_t len : {size_t{4095}, size_t{4096}}) {
        SocketPair p;
        ZSock s;
        ASSERT_TRUE(s.open(p.sock));
        const std::string data(len, 'w');
        EXPECT_EQ(s.write(data.data(), data.size()), len);
        // 4096 bytes fill the write buffer exactly, so write sends them at once; 4095 bytes stay
        // buffered until the flush.
        EXPECT_EQ(p.pending().size(), len == 4096 ? 4096u : 0u);
        EXPECT_EQ(s.flush(), 0);
        EXPECT_EQ(p.pending().size(), len == 4096 ? 0u : 4095u);
    }
}

TEST(ZSockRead, RequestGoesOutBeforeTheReplyIsAwaited)
{
    SocketPair p;
    ZSock s;
    s.open(p.sock);
    ASSERT_EQ(s.setReadTimeout(5000), 0); // a missing flush fails the test instead of hanging it
    std::thread server([&] {
        char buf[64] = {};
        ssize_t n = ::recv(p.peer, buf, sizeof buf - 1, 0);
        std::string reply = "reply to " + std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
        ::send(p.peer, reply.data(), reply.size(), MSG_NOSIGNAL);
    });
    EXPECT_TRUE(s.printf("%s\n", "query"));
    char line[64];
    // 15 is the length of "reply to query\n"; the reply arrives only if gets flushed the query
    // first.
    EXPECT_EQ(s.gets(line, sizeof line, false), 15u);
    EXPECT_STREQ(line, "reply to query\n");
    server.join();
}

TEST(ZSockRead, LinesAtAndPastTheBufferSize)
{
    SocketPair p;
    ZSock s;
    s.open(p.sock);
    const std::string exact = std::string(4095, 'e') + "\n";
    const std::string longer = std::string(6000, 'l') + "\n";
    // The writer runs in a thread so that a send larger than the socket can hold blocks only until
    // gets drains it.
    std::thread writer([&] { p.send(exact + longer + longer + "last"); });
    std::string line(8192, '\0');
    EXPECT_EQ(s.gets(line.data(), 8192, false), exact.size());
    EXPECT_EQ(std::string(line.c_str()), exact);
    EXPECT_EQ(s.gets(line.data(), 8192, false), longer.size());
    EXPECT_EQ(std::string(line.c_str()), longer);
    // Too long for the caller's buffer: 0, the bytes consumed, the buffer terminated.
    char small[100];
    // small holds 99 bytes plus the terminator; the 100th byte is consumed and overwritten, so 100
    // bytes of the line are gone.
    EXPECT_EQ(s.gets(small, sizeof small, false), 0u);
    EXPECT_EQ(std::string(small), std::string(99, 'l'));
    writer.join();
    p.closePeer();
    // The rest of the long line, then the last line without its newline.
    EXPECT_EQ(s.gets(line.data(), 8192, false), longer.size() - 100);
    EXPECT_EQ(s.gets(line.data(), 8192, true), 4u);
    EXPECT_STREQ(line.c_str(), "last");
    // After "last" the peer is closed, so gets meets the end and endOfData is set.
    EXPECT_EQ(s.gets(line.data(), 8192, true), 0u);
    EXPECT_TRUE(s.endOfData());
}

TEST(ZSockRead, TimeoutIsAFailureNotTheEnd)
{
    SocketPair p;
    ZSock s;
    s.open(p.sock);
    ASSERT_EQ(s.setReadTimeout(1), 0); // rounded up to one second
    timeval tv{};
    socklen_t len = sizeof tv;
    ASSERT_EQ(::getsockopt(p.sock, SOL_SOCKET, SO_RCVTIMEO, &tv, &len), 0);
    EXPECT_EQ(tv.tv_sec, 1);
    char c;
    // recv times out with EAGAIN, which is a failure (-1), so read returns 0 and endOfData stays
    // false.
    EXPECT_EQ(s.read(&c, 1), 0u);
    EXPECT_FALSE(s.endOfData());
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);

    ASSERT_EQ(s.setWriteTimeout(1000000), 0);
    ASSERT_EQ(::getsockopt(p.sock, SOL_SOCKET, SO_SNDTIMEO, &tv, &len), 0);
    // 1000000 ms comes back capped at 300 seconds.
    EXPECT_EQ(tv.tv_sec, 300);
    EXPECT_EQ(s.setReadTimeout(2001), 0);
    ASSERT_EQ(::getsockopt(p.sock, SOL_SOCKET, SO_RCVTIMEO, &tv, &len), 0);
    // 2001 ms rounds up to 3 seconds.
    EXPECT_EQ(tv.tv_sec, 3);
}

std::atomic<int> signalsSeen{0};
void countSignal(int)
{
    ++signalsSeen;
}

// The state letter of a thread of this process ("S" while it sleeps in a system call).
char threadState(pid_t tid)
{
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = all.rfind(')');
    // The state letter follows ") " after the command name; the last ')' is used because the name
    // may itself contain one.
    return close == std::string::npos || close + 2 >= all.size() ? '?' : all[close + 2];
}

TEST(ZSockRead, SignalDuringATimedReadIsNotAFailure)
{
    struct sigaction action {
    }, old{};
    action.sa_handler = countSignal; // no SA_RESTART: the blocked recv returns EINTR
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &old), 0);

    SocketPair p;
    ZSock s;
    s.open(p.sock);
    ASSERT_EQ(s.setReadTimeout(10000), 0);
    const pid_t readerTid = ::gettid();
    const pthread_t reader = ::pthread_self();
    signalsSeen = 0;
    std::thread interrupter([&] {
        // Wait until the reader sleeps in recv, interrupt it, then send the data.
        while (threadState(readerTid) != 'S')
            std::this_thread::yield();
        ::pthread_kill(reader, SIGUSR1);
        while (signalsSeen == 0)
            std::this_thread::yield();
        p.send("data");
    });
    char buf[8] = {};
    // All four bytes arrive even though recv was interrupted, because i_read retries on EINTR.
    EXPECT_EQ(s.read(buf, sizeof buf), 4u);
    EXPECT_STREQ(buf, "data");
    interrupter.join();
    EXPECT_EQ(signalsSeen, 1);
    ::sigaction(SIGUSR1, &old, nullptr);
}

TEST(ZSockState, ReadEofClosedSelectAndPeek)
{
    SocketPair p;
    ZSock s;
    // Without a descriptor, every query gives its closed-state result.
    EXPECT_TRUE(s.isClosed());
    EXPECT_TRUE(s.isReadEof());
    errno = 0;
    EXPECT_EQ(s.select(ZSock::SelectRead, 0), -1);
    EXPECT_EQ(errno, EBADF);
    char buf[16] = {};
    EXPECT_EQ(s.peek(buf, sizeof buf), 0u);
    EXPECT_EQ(s.setReadTimeout(10), -1);
    EXPECT_EQ(s.setWriteTimeout(10), -1);

    s.open(p.sock);
    EXPECT_FALSE(s.isClosed());
    // An open socket with nothing buffered or waiting counts as at read end.
    EXPECT_TRUE(s.isReadEof()); // nothing waiting
    EXPECT_EQ(s.select(ZSock::SelectRead, 0), 0);
    // An idle socketpair end can be written at once, so a write select reports 1.
    EXPECT_EQ(s.select(ZSock::SelectWrite, 0), 1);
    errno = 0;
    EXPECT_EQ(s.select(ZSock::SelectError, 1), -1);
    EXPECT_EQ(errno, EBADF);

    p.send("abcdef");
    EXPECT_FALSE(s.isReadEof());
    EXPECT_EQ(s.select(ZSock::SelectRead, 1), 1);
    EXPECT_EQ(s.peek(buf, 3), 3u);
    EXPECT_EQ(std::string(buf, 3), "abc");
    // peek did not consume, so read still starts at 'a', and its refill takes all six bytes.
    EXPECT_EQ(s.read(buf, 2), 2u); // peeked bytes are still there
    EXPECT_EQ(std::string(buf, 2), "ab");
    EXPECT_FALSE(s.isReadEof()); // four bytes buffered
    EXPECT_EQ(s.read(buf, sizeof buf), 4u);
    EXPECT_TRUE(s.isReadEof());

    p.closePeer();
    // The peer's close makes the socket readable, so isReadEof is false until a read meets the
    // end.
    EXPECT_FALSE(s.isReadEof()); // readable: the next read meets the end
    EXPECT_EQ(s.read(buf, sizeof buf), 0u);
    EXPECT_TRUE(s.endOfData());
}

TEST(ZSockState, DescriptorClosedBehindItsBack)
{
    SocketPair p;
    ZSock s;
    s.open(p.sock);
    // The descriptor is closed under the ZSock, which still holds its number.
    ASSERT_EQ(::close(p.sock), 0);
    EXPECT_TRUE(s.isClosed());
}

TEST(ZSockAddresses, NamesAndOptionsOverLoopbackTcp)
{
    TcpPair t;
    ZSock s;
    sockaddr_in addr{};
    EXPECT_FALSE(s.getPeerName(reinterpret_cast<sockaddr*>(&addr)));
    // Both fail while no socket is open.
    EXPECT_FALSE(s.setSockOpt(SOL_SOCKET, SO_KEEPALIVE, "\1\0\0\0", 4));
    s.open(t.client);
    ASSERT_TRUE(s.getPeerName(reinterpret_cast<sockaddr*>(&addr)));
    EXPECT_EQ(ntohs(addr.sin_port), t.port);
    EXPECT_EQ(ntohl(addr.sin_addr.s_addr), INADDR_LOOPBACK);
    ASSERT_TRUE(s.getSockName(reinterpret_cast<sockaddr*>(&addr)));
    EXPECT_EQ(ntohl(addr.sin_addr.s_addr), INADDR_LOOPBACK);
    // The client's local port is an ephemeral one, not the listener's.
    EXPECT_NE(ntohs(addr.sin_port), t.port);

    const int on = 1;
    EXPECT_TRUE(s.setSockOpt(SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on), sizeof on));
    int value = 0;
    socklen_t len = sizeof value;
    ASSERT_EQ(::getsockopt(t.client, SOL_SOCKET, SO_KEEPALIVE, &value, &len), 0);
    EXPECT_EQ(value, 1);
    // An unknown option number makes setsockopt fail.
    EXPECT_FALSE(s.setSockOpt(SOL_SOCKET, 12345, reinterpret_cast<const char*>(&on), sizeof on));
}

TEST(ZSockClose, SendsBufferedDataThenTheEnd)
{
    TcpPair t;
    {
        ZSock s;
        s.open(t.client);
        s.puts("last words");
        // Destruction closes: buffered data, then the end of the stream.
    }
    std::string got;
    char buf[64];
    ssize_t n;
    while ((n = ::recv(t.server, buf, sizeof buf, 0)) > 0)
        got.append(buf, static_cast<size_t>(n));
    // recv returns 0 because the shutdown in close delivered the end after the buffered text.
    EXPECT_EQ(n, 0);
    EXPECT_EQ(got, "last words");
}

TEST(ZSockClose, OpenOverAnOpenSocketClosesTheOldOne)
{
    SocketPair first, second;
    ZSock s;
    s.open(first.sock);
    s.puts("to first");
    EXPECT_TRUE(s.open(second.sock));
    // open closed the old socket, and that close flushed its buffered text first.
    EXPECT_EQ(first.pending(), "to first");
    char c;
    EXPECT_EQ(::recv(first.peer, &c, 1, 0), 0); // shut down and closed
    EXPECT_TRUE(s.puts("to second"));
    EXPECT_TRUE(s.close());
    EXPECT_EQ(second.pending(), "to second");
    EXPECT_TRUE(s.isClosed());
    // Closing again with no socket does nothing and reports true.
    EXPECT_TRUE(s.close());
}

TEST(ZSockClose, WritingToAClosedPeerFailsWithoutSignal)
{
    // In a child with SIGPIPE at its default, which would end the child if a send raised it.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGPIPE, SIG_DFL);
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) ::_exit(2);
        ::close(fds[1]);
        ZSock s;
        s.open(fds[0]);
        s.puts("nobody listens");
        // Sending to a closed peer fails with EPIPE instead of raising SIGPIPE, which would have
        // killed the child.
        const bool failed = s.flush() == -1 && errno == EPIPE;
        // close flushes again while the text is still buffered, so it reports false.
        const bool closeReported = !s.close();
        ::_exit(failed && closeReported ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by a signal fails here, and the signal number is printed.
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
} // namespace zanto::utils
