// UniqueFd: the one owner of a file descriptor, closed when the owner goes away. Set-up code
// that can fail at several steps keeps the descriptor here and hands it on with release() once
// every step succeeded, so no failure path closes by hand.
#pragma once

#include <cerrno>
#include <unistd.h>
#include <utility>

namespace zanto::utils {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

    // Gives the descriptor up without closing it.
    int release() { return std::exchange(fd_, -1); }

    // Closes the owned descriptor, if any, and takes fd. errno is kept, so a caller may close
    // on a failure path and still report the error that caused it.
    void reset(int fd = -1)
    {
        if (fd_ >= 0) {
            const int saved = errno;
            ::close(fd_);
            errno = saved;
        }
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

} // namespace zanto::utils
