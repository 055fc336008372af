// Auto-reset event that wakes one sleeping thread. Signals given while nobody waits collapse
// into one, kept for the next wait. Relative time-outs run on the monotonic clock.
#pragma once

#include <pthread.h>

namespace zanto::tiny {

class ZEvent {
public:
    ZEvent();
    ~ZEvent();

    ZEvent(const ZEvent&) = delete;
    ZEvent& operator=(const ZEvent&) = delete;

    // Sets the event and wakes one waiter.
    void signal();
    // Waits until the event is set, then clears it.
    void wait();
    // As wait(), at most ms milliseconds (-1: no limit). On time-out returns false, sets errno
    // to ETIMEDOUT and leaves the event untouched.
    bool timedwait(long ms);

private:
    pthread_mutex_t mutex_;
    pthread_cond_t cond_;
    int signalled_ = 0;
};

} // namespace zanto::tiny
