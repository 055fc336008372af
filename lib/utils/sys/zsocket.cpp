/*
 * Thin wrappers over the POSIX socket calls. Transfer calls pass through capTransfer and
 * retryInterrupted, and connect passes through finishInterruptedConnect when a signal interrupts
 * it. testSslOnSocket waits with SelectSocks, peeks at one byte and, for plain text, asks
 * isLocalPeer about the peer. The only shared state is the installed close-socket hook, which is
 * stored and handed back but not called here.
 */
#include "utils/sys/zsocket.h"

#include "utils/sys/select_socks.h"
#include "utils/thread/zclock.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

namespace zanto::tiny {

namespace {

// Largest count handed to one transfer call; e.g. a request of 0xC0000000 bytes is passed on as
// 0x7fffffff, and the caller gets at most that back.
constexpr size_t kMaxTransfer = 0x7fffffff;
constexpr int kMaxSockTimeoutSeconds = 300;

CloseSocketTester closeSocketTester = nullptr;

size_t capTransfer(size_t size)
{
    return size > kMaxTransfer ? kMaxTransfer : size;
}

enum class Interrupted { Connected, Failed, NotConnected };

// A TCP connect interrupted by a signal goes on in the background, and calling connect
// again would fail with EALREADY: wait for it to finish and take its outcome. A socket
// that is still unconnected afterwards (a Unix socket drops the attempt) is tried again.
Interrupted finishInterruptedConnect(int sock)
{
    pollfd entry{sock, POLLOUT, 0};
    int ready;
    do {
        ready = ::poll(&entry, 1, -1);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return Interrupted::Failed;
    int error = 0;
    socklen_t len = sizeof error;
    // SO_ERROR holds the outcome of the background attempt; it is copied to errno so the caller
    // sees, say, ECONNREFUSED as if connect had returned it.
    if (::getsockopt(sock, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return Interrupted::Failed;
    if (error != 0) {
        errno = error;
        return Interrupted::Failed;
    }
    sockaddr_storage peer{};
    socklen_t peerLen = sizeof peer;
    // Writability alone does not prove a connection, so getpeername decides; ENOTCONN means the
    // attempt was dropped, and z_connect then calls connect again.
    if (::getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &peerLen) == 0) return Interrupted::Connected;
    return errno == ENOTCONN ? Interrupted::NotConnected : Interrupted::Failed;
}

// Repeats a transfer call after 1 ms while it is interrupted by a signal.
template <typename Call> ssize_t retryInterrupted(Call call)
{
    for (;;) {
        const ssize_t result = call();
        // Only EINTR is repeated; EAGAIN, other errors and a 0 from a closed peer go straight back
        // to the caller.
        if (result >= 0 || errno != EINTR) return result;
        msleep(1, false);
    }
}

bool isLocalPeer(const sockaddr_storage& peer)
{
    if (peer.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(peer);
        return v4.sin_addr.s_addr == htonl(INADDR_LOOPBACK);
    }
    if (peer.ss_family == AF_INET6) {
        const in6_addr& a = reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr;
        static const unsigned char compatLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 127, 0, 0, 1};
        static const unsigned char mappedLoopback[16] = {0, 0, 0,    0,    0,   0, 0, 0,
                                                         0, 0, 0xff, 0xff, 127, 0, 0, 1};
        return IN6_IS_ADDR_LOOPBACK(&a) || std::memcmp(a.s6_addr, compatLoopback, 16) == 0 ||
               std::memcmp(a.s6_addr, mappedLoopback, 16) == 0;
    }
    return false;
}

} // namespace

int z_connect(int sock, const struct sockaddr* addr, socklen_t len)
{
    // Post-decrement retries at 2 and at 1, so at most three connect calls fail with EAGAIN before
    // -1 is returned, with no delay between them.
    int eagainRetries = 2;
    for (;;) {
        if (::connect(sock, addr, len) == 0) return 0;
        if (errno == EINTR) {
            const Interrupted outcome = finishInterruptedConnect(sock);
            if (outcome == Interrupted::NotConnected) continue;
            return outcome == Interrupted::Connected ? 0 : -1;
        }
        if (errno == EAGAIN && eagainRetries-- > 0) continue;
        return -1;
    }
}

int z_select(int n, fd_set* readSet, fd_set* writeSet, fd_set* errorSet, struct timeval* timeout)
{
    for (;;) {
        const int result = ::select(n, readSet, writeSet, errorSet, timeout);
        if (result >= 0 || errno != EINTR) return result;
    }
}

ssize_t z_recv(int sock, void* buf, size_t size, int flags)
{
    return retryInterrupted([&] { return ::recv(sock, buf, capTransfer(size), flags); });
}

ssize_t z_recvfrom(int sock, void* buf, size_t size, int flags, struct sockaddr* addr, socklen_t* addrLen)
{
    return retryInterrupted([&] { return ::recvfrom(sock, buf, capTransfer(size), flags, addr, addrLen); });
}

ssize_t z_send(int sock, const void* buf, size_t size, int flags)
{
    // MSG_NOSIGNAL turns a write to a closed peer into -1 with EPIPE instead of SIGPIPE.
    return retryInterrupted([&] { return ::send(sock, buf, capTransfer(size), flags | MSG_NOSIGNAL); });
}

ssize_t z_sendto(int sock, const void* buf, size_t size, int flags, const struct sockaddr* addr,
                 socklen_t addrLen)
{
    return retryInterrupted(
        [&] { return ::sendto(sock, buf, capTransfer(size), flags | MSG_NOSIGNAL, addr, addrLen); });
}

int setSockTimeout(int sock, int option, int seconds)
{
    if (sock == -1) return -1;
    timeval tv{};
    // Capped from above only: 1000 becomes 300, while smaller values pass unchanged.
    tv.tv_sec = seconds < kMaxSockTimeoutSeconds ? seconds : kMaxSockTimeoutSeconds;
    tv.tv_usec = 0;
    return ::setsockopt(sock, SOL_SOCKET, option, &tv, sizeof tv);
}

int sockBlockMode(int fd, int blocking)
{
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags == -1) return -1;
    return ::fcntl(fd, F_SETFL, blocking != 0 ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK));
}

int resetsocket(int sock)
{
    linger lingerOption{};
    lingerOption.l_onoff = 1;
    lingerOption.l_linger = 0;
    // Linger on with 0 seconds makes close drop unsent data and reset the peer; if this fails, the
    // socket stays open and still belongs to the caller.
    if (::setsockopt(sock, SOL_SOCKET, SO_LINGER, &lingerOption, sizeof lingerOption) != 0) return -1;
    return ::close(sock);
}

int closesocket(int fd)
{
    return ::close(fd);
}

int initSockets()
{
    return 0;
}

int closeSockets()
{
    return 0;
}

void installCloseSocketTester(CloseSocketTester tester)
{
    closeSocketTester = tester;
}

CloseSocketTester getCloseSocketTester()
{
    return closeSocketTester;
}

bool testSslOnSocket(int sock, bool* plainFromRemote, int ms)
{
    // Cleared first, so every return other than the plain-text one leaves it false.
    if (plainFromRemote != nullptr) *plainFromRemote = false;

    if (ms >= 0) {
        SelectSocks wait;
        wait.addRead(sock);
        wait.select(ms); // a silent client is judged by what the peek finds
    }

    unsigned char first = 0;
    ssize_t got;
    do {
        got = ::recv(sock, &first, 1, MSG_PEEK);
        if (got < 0 && errno == EINTR) msleep(1, false);
    } while (got < 0 && errno == EINTR);
    // A 0 (peer closed) or an error counts as TLS, so the caller does not treat the connection as
    // plain text.
    if (got != 1) return true;

    constexpr unsigned char kTlsHandshakeRecord = 22;
    // Handshake record type, or a set high bit for the SSL 2 record form; e.g. "GET " starts with
    // 0x47 and is plain.
    if (first == kTlsHandshakeRecord || (first & 0x80) != 0) return true;

    if (plainFromRemote != nullptr) {
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        const bool known = ::getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &len) == 0;
        *plainFromRemote = !(known && isLocalPeer(peer));
    }
    return false;
}

} // namespace zanto::tiny
