/*
 * Implements ZSock, the socket-backed ZStream. i_read and i_write move bytes between the inherited
 * buffers and a connected descriptor with recv and send, retrying on EINTR; sends pass
 * MSG_NOSIGNAL. fd_ is -1 while no socket is held, and the query and option methods check it first
 * and return a closed-state result. open takes over a descriptor and empties the inherited
 * buffers. close, which the destructor also runs, flushes, shuts down the sending side and then
 * closes.
 */
#include "utils/stream/zsock.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include "utils/sys/listen_helpers.h"
#include "utils/sys/os_info.h"
#include "utils/sys/select_socks.h"
#include "utils/sys/zsocket.h"

namespace zanto::utils {

namespace {
constexpr socklen_t IPV4_ADDRESS_SIZE = 16;
constexpr unsigned long MAX_PEEK = 2147483647ul;

int timeoutSeconds(int ms)
{
    // Rounds up to whole seconds: 1 ms gives 1, 2001 ms gives 3, and 0 gives 0.
    return (ms + 999) / 1000;
}
} // namespace

ZSock::ZSock() : fd_(-1) {}

ZSock::~ZSock()
{
    ZSock::close();
}

int ZSock::setReadTimeout(int ms)
{
    if (fd_ == -1) return -1;
    return zanto::tiny::setSockTimeout(fd_, SO_RCVTIMEO, timeoutSeconds(ms));
}

int ZSock::setWriteTimeout(int ms)
{
    if (fd_ == -1) return -1;
    return zanto::tiny::setSockTimeout(fd_, SO_SNDTIMEO, timeoutSeconds(ms));
}

bool ZSock::isReadEof()
{
    if (fd_ == -1) return true;
    if (readCount() > 0) return false;
    return selectSock(fd_, true, 0) == 0;
}

bool ZSock::isClosed() const
{
    if (fd_ == -1) return true;
    zanto::tiny::SelectSocks set;
    set.addRead(fd_);
    set.addError(fd_);
    // Only a select failure reported as an invalid descriptor counts as closed; a time-out or a
    // readable socket does not.
    return set.select(0) < 0 && set.failureKind() == zanto::tiny::SelectSocks::InvalidDescriptor;
}

int ZSock::i_read(char* buf, unsigned size)
{
    ssize_t n;
    // With SO_RCVTIMEO set, a signal (a configuration reload) must not make the read fail.
    while ((n = ::recv(fd_, buf, size, 0)) < 0 && errno == EINTR) {
    }
    return static_cast<int>(n);
}

int ZSock::i_write(const char* buf, unsigned len)
{
    ssize_t n;
    while ((n = ::send(fd_, buf, len, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
    }
    return static_cast<int>(n);
}

bool ZSock::open(int fd)
{
    if (fd_ != -1) ZSock::close();
    fd_ = fd;
    // Nothing buffered for an earlier connection may reach this one.
    resetBuffers();
    return true;
}

bool ZSock::close()
{
    if (fd_ == -1) return true;
    bool ok = flush() == 0;
    ::shutdown(fd_, SHUT_WR);
    if (zanto::tiny::closesocket(fd_) != 0) ok = false;
    fd_ = -1;
    return ok;
}

int ZSock::i_peak(char* buf, unsigned size)
{
    if (fd_ == -1) return -1;
    return static_cast<int>(zanto::tiny::z_recv(fd_, buf, size, MSG_PEEK));
}

int ZSock::select(SelectOp op, int seconds)
{
    if (op == SelectError || fd_ == -1) {
        OSInfo::setSysError(EBADF);
        return -1;
    }
    return selectSock(fd_, op == SelectRead, seconds * 1000);
}

unsigned long ZSock::peek(char* buf, unsigned long len)
{
    // A negative result, whether closed or failed, becomes 0, so callers cannot tell a failure
    // from nothing peeked.
    const int n = i_peak(buf, static_cast<unsigned>(std::min(len, MAX_PEEK)));
    return n < 0 ? 0 : static_cast<unsigned long>(n);
}

bool ZSock::getSockName(sockaddr* addr)
{
    if (fd_ == -1) return false;
    socklen_t len = IPV4_ADDRESS_SIZE;
    return ::getsockname(fd_, addr, &len) == 0;
}

bool ZSock::getPeerName(sockaddr* addr)
{
    if (fd_ == -1) return false;
    std::memset(addr, 0, IPV4_ADDRESS_SIZE);
    socklen_t len = IPV4_ADDRESS_SIZE;
    return ::getpeername(fd_, addr, &len) == 0;
}

bool ZSock::setSockOpt(int level, int opt, const char* value, int len)
{
    if (fd_ == -1) return false;
    return ::setsockopt(fd_, level, opt, value, static_cast<socklen_t>(len)) == 0;
}

} // namespace zanto::utils
