/*
 * Opens a listening IPv4 TCP socket only after checking that a non-zero port is also free on the
 * IPv6 wildcard, waits on one socket through SelectSocks, and sets bits in the library's wide
 * descriptor set. Failures become text through fail(), while closeKeepingErrno keeps errno
 * readable for the caller after a half-made socket is closed.
 */
#include "utils/sys/listen_helpers.h"

#include "utils/sys/format_error.h"
#include "utils/sys/os_info.h"
#include "utils/sys/select_socks.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zanto::utils {

namespace {

using zanto::tiny::FormatError;

// The failure text for a step, with the current system error; the socket is closed after.
void fail(std::string& errorText, const char* step)
{
    errorText = std::string("sockListenIp4(): ") + step +
                " failed. error: " + FormatError::formatErrorAsString(FormatError::SocketError);
}

// close() may overwrite errno; restoring it lets a caller still read the failing step's error
// after sockListenIp4 returns false.
void closeKeepingErrno(int fd)
{
    const int error = errno;
    ::close(fd);
    errno = error;
}

// A non-zero port must also be free on the IPv6 wildcard, so that a dual-stack program
// cannot hold it beside us.
bool portFreeForIpv6(uint16_t port, std::string& errorText)
{
    const int s6 = ::socket(AF_INET6, SOCK_STREAM, 0);
    if (s6 == -1) {
        if (errno == EAFNOSUPPORT) return true; // no IPv6 in this kernel: nobody can hold the port there
        fail(errorText, "socket(AF_INET6)");
        return false;
    }
    const int on = 1;
    ::setsockopt(s6, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_addr = in6addr_any;
    any.sin6_port = htons(port);
    // A failing bind here means some socket already holds the port for IPv6, so no IPv4 listener
    // is opened.
    if (::bind(s6, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
        fail(errorText, "bind(s6)");
        closeKeepingErrno(s6);
        return false;
    }
    ::close(s6);
    return true;
}

} // namespace

bool sockListenIp4(int& socket, uint32_t address, uint16_t port, uint16_t* actualPort, int backlog,
                   std::string& errorText)
{
    errorText.clear();
    // Set up front so every early return leaves the caller's socket at -1.
    socket = -1;
    // The probe runs before the IPv4 bind, so our own listener is not yet there to collide with
    // it; port 0 is skipped because the system picks the port only at bind.
    if (port != 0 && !portFreeForIpv6(port, errorText)) return false;

    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd == -1) {
        fail(errorText, "socket(AF_INET)");
        return false;
    }
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(address);
    local.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        fail(errorText, "bind(sock)");
        closeKeepingErrno(fd);
        return false;
    }
    if (::listen(fd, backlog) != 0) {
        fail(errorText, "listen(sock)");
        closeKeepingErrno(fd);
        return false;
    }
    // The socket is handed over before getsockname, so a failing getsockname still returns true
    // with actualPort left untouched.
    socket = fd;
    if (actualPort != nullptr) {
        sockaddr_in bound{};
        socklen_t length = sizeof bound;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) == 0)
            *actualPort = ntohs(bound.sin_port);
    }
    return true;
}

bool sockListenIp4(int& socket, uint32_t address, uint16_t port, uint16_t* actualPort, int backlog)
{
    std::string ignored;
    return sockListenIp4(socket, address, port, actualPort, backlog, ignored);
}

int selectSock(int socket, bool forRead, int timeoutMs)
{
    if (socket == -1) {
        OSInfo::setSysError(EBADF);
        return -1;
    }
    zanto::tiny::SelectSocks set;
    if (forRead)
        set.addRead(socket);
    else
        set.addWrite(socket);
    const int ready = set.select(timeoutMs);
    // Time-outs (0) and failures pass straight through; a positive count is returned only when the
    // set marks this socket in the requested direction.
    if (ready <= 0) return ready;
    const bool wanted = forRead ? set.checkRead(socket) : set.checkWrite(socket);
    return wanted ? ready : -1;
}

bool FD_SET_s(int descriptor, fd_set_s* set)
{
    // The bounds check keeps the write inside the 320 words of bits; descriptor 70, for example,
    // sets bit 6 of word 2.
    if (descriptor < 0 || descriptor >= FD_SETSIZE_S) return false;
    set->bits[descriptor / 32] |= 1u << (descriptor % 32);
    return true;
}

} // namespace zanto::utils
