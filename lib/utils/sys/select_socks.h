// SelectSocks: a poll set of descriptors to wait on for reading, writing or errors.
// Owned by one thread at a time; the tunnel engine's socket list derives from it.
// A descriptor that reports an error or hang-up is always reported ready in the
// direction its owner asked for, so the owner's next read or write meets the error.
#pragma once

#include <poll.h>
#include <sys/time.h>
#include <vector>

namespace zanto::tiny {

class SelectSocks {
public:
    // Why the last select failed.
    enum FailureKind : int { NoFailure = 0, InvalidDescriptor = 1, PollFailed = 2 };

    SelectSocks() = default;
    virtual ~SelectSocks() = default;

    void addRead(int fd) { add(fd, POLLIN); }
    void addWrite(int fd) { add(fd, POLLOUT); }
    void addError(int fd) { add(fd, POLLERR); }

    // Waits at most ms (-1: no limit). The number of ready entries, 0 on time-out, -1 on
    // failure (see failureKind). With no entries it only sleeps.
    int select(int ms);
    // The time value in milliseconds; null means 1000 ms.
    int select(const struct timeval* t);

    bool checkRead(int fd) const { return check(fd, POLLIN); }
    bool checkWrite(int fd) const { return check(fd, POLLOUT); }
    bool checkError(int fd) const { return check(fd, POLLERR); }
    bool check(int fd, int mask) const;

    // Removes all entries.
    void reset() { entries_.clear(); }

    // Set by a failed select and never cleared by it.
    int failureKind() const { return failureKind_; }
    const std::vector<pollfd>& entries() const { return entries_; }

private:
    void add(int fd, short events);
    pollfd* find(int fd);
    const pollfd* find(int fd) const;

    std::vector<pollfd> entries_; // in the order of first addition
    int failureKind_ = NoFailure;
};

} // namespace zanto::tiny
