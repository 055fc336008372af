/*
 * Keeps one pollfd per descriptor, merging requested events, then runs poll over them and reworks
 * revents so an error or hang-up shows up as readiness in the direction the owner waits for. add
 * builds the set, select fills revents, and check reads them afterwards, so checks only reflect
 * the most recent select.
 */
#include "utils/sys/select_socks.h"

#include "utils/thread/zclock.h"

#include <cerrno>

namespace zanto::tiny {

void SelectSocks::add(int fd, short events)
{
    // A repeated add of the same fd ORs the new events in, so each fd appears once.
    if (pollfd* entry = find(fd)) {
        entry->events |= events;
        return;
    }
    entries_.push_back(pollfd{fd, events, 0});
}

pollfd* SelectSocks::find(int fd)
{
    for (pollfd& entry : entries_)
        if (entry.fd == fd) return &entry;
    return nullptr;
}

const pollfd* SelectSocks::find(int fd) const
{
    for (const pollfd& entry : entries_)
        if (entry.fd == fd) return &entry;
    return nullptr;
}

bool SelectSocks::check(int fd, int mask) const
{
    const pollfd* entry = find(fd);
    return entry != nullptr && (entry->revents & mask) != 0;
}

int SelectSocks::select(const struct timeval* t)
{
    if (t == nullptr) return select(1000);
    // Example: 2 s and 500000 µs give 2500 ms; any remainder below 1000 µs is dropped.
    return select(static_cast<int>(t->tv_sec * 1000 + t->tv_usec / 1000));
}

int SelectSocks::select(int ms)
{
    if (entries_.empty()) {
        if (ms > 0) msleep(ms, false);
        return 0;
    }

    int result;
    // EINTR retries without limit; EAGAIN retries three times, then counts as a failure.
    int eagainRetries = 3;
    for (;;) {
        result = ::poll(entries_.data(), entries_.size(), ms);
        if (result >= 0) break;
        if (errno == EINTR) continue;
        if (errno == EAGAIN && eagainRetries-- > 0) continue;
        failureKind_ = PollFailed;
        break;
    }
    if (result < 0) return -1;

    for (pollfd& entry : entries_) {
        // One invalid descriptor makes the whole call return -1, yet the loop still adjusts the
        // remaining entries.
        if (entry.revents & POLLNVAL) {
            failureKind_ = InvalidDescriptor;
            result = -1;
        }
        // A hung-up peer cannot take data: the writer must see the error, not readiness.
        if ((entry.revents & POLLOUT) && (entry.revents & POLLHUP)) entry.revents &= ~POLLOUT;
        if (entry.revents & (POLLERR | POLLHUP | POLLNVAL)) {
            // Make the owner look at the descriptor in the direction it waits for.
            if (entry.events & POLLERR)
                entry.revents |= POLLERR;
            else if (entry.events & POLLOUT)
                entry.revents |= POLLOUT;
            else if (entry.events & POLLIN)
                entry.revents |= POLLIN;
        }
    }
    return result;
}

} // namespace zanto::tiny
