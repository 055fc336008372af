/*
 * Wraps POSIX descriptors as a byte channel with two ends. readFd_ and writeFd_ hold the
 * descriptors, and readOpen_ and writeOpen_ track which ones are live; read, write and close check
 * those flags before any system call. PipeServer fills both ends from pipe(), while PipeClient
 * puts one given descriptor on one or both ends, so the two ends may share a single descriptor.
 */
#include "utils/sys/pipe.h"

#include <cerrno>
#include <climits>
#include <unistd.h>

namespace zanto::tiny {

// Calls the member close, so each end is closed only while its flag says open, and a shared
// descriptor is closed once.
Pipe::~Pipe()
{
    close(ReadEnd);
    close(WriteEnd);
}

bool Pipe::read(void* buf, size_t size, size_t& got)
{
    got = 0;
    if (!readOpen_) return false;
    // A return of 0 bytes means end of data and is reported as false with got 0.
    const ssize_t n = ::read(readFd_, buf, size);
    if (n < 0) return false;
    got = static_cast<size_t>(n);
    return n != 0;
}

bool Pipe::write(const void* buf, size_t len, size_t& written)
{
    written = 0;
    if (!writeOpen_) return false;
    ssize_t n;
    do {
        n = ::write(writeFd_, buf, len);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return false;
    written = static_cast<size_t>(n);
    return true;
}

bool Pipe::close(int end)
{
    if (end != ReadEnd && end != WriteEnd) return false;
    // A client connected with both mode bits stores the same descriptor on both ends, so closing
    // one end must mark the other closed too.
    const bool shared = readFd_ == writeFd_;
    if (end == ReadEnd && readOpen_) {
        if (::close(readFd_) != 0) return false;
        readOpen_ = false;
        if (shared) writeOpen_ = false;
    } else if (end == WriteEnd && writeOpen_) {
        if (::close(writeFd_) != 0) return false;
        writeOpen_ = false;
        if (shared) readOpen_ = false;
    }
    return true;
}

bool Pipe::doClose(int end)
{
    if (end != ReadEnd && end != WriteEnd) return false;
    // Unlike close, this ignores sharing: on a shared descriptor the other end stays marked open.
    bool& open = end == ReadEnd ? readOpen_ : writeOpen_;
    const int fd = end == ReadEnd ? readFd_ : writeFd_;
    if (open) {
        if (::close(fd) != 0) return false;
        open = false;
    }
    return true;
}

bool Pipe::getHandle(int end, int& fd) const
{
    if (end == ReadEnd)
        fd = readFd_;
    else if (end == WriteEnd)
        fd = writeFd_;
    else
        return false;
    return true;
}

bool Pipe::getHandleString(int end, std::string& s) const
{
    int fd;
    if (!getHandle(end, fd)) return false;
    s = std::to_string(fd);
    return true;
}

bool Pipe::getHandleFromString(const std::string& s, int& fd)
{
    if (s.empty()) return false;
    long long value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
        // Checked after every digit, so value never nears the long long limit; "2147483648" fails
        // on its last digit.
        if (value > INT_MAX) return false;
    }
    fd = static_cast<int>(value);
    return true;
}

bool Pipe::closePipeHandle(int& fd)
{
    return ::close(fd) == 0;
}

bool PipeServer::create(const ServerParams& params)
{
    // mode_ is stored before the name check, so a rejected named request still changes mode().
    if (readOpen_ || writeOpen_) return false;
    mode_ = params.mode;
    if (!params.name.empty()) return false;
    return createAnonymous(params);
}

bool PipeServer::createAnonymous(const ServerParams&)
{
    int fds[2];
    if (::pipe(fds) != 0) return false;
    readFd_ = fds[0];
    writeFd_ = fds[1];
    readOpen_ = writeOpen_ = true;
    return true;
}

bool PipeClient::connect(const ClientParams& params)
{
    mode_ = params.mode;
    if (!params.name.empty() || params.fd == -1) return false;
    if (params.mode & ModeRead) {
        readFd_ = params.fd;
        readOpen_ = true;
    }
    if (params.mode & ModeWrite) {
        writeFd_ = params.fd;
        writeOpen_ = true;
    }
    return true;
}

} // namespace zanto::tiny
