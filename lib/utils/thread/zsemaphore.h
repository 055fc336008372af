// Counting semaphore. Relative time-outs run on the monotonic clock, so a step of the wall
// clock neither stalls nor cuts short a wait.
#pragma once

#include <pthread.h>

#include <cstdint>

namespace zanto::tiny {

class ZSemaphore {
public:
    explicit ZSemaphore(int initial);
    ~ZSemaphore();

    ZSemaphore(const ZSemaphore&) = delete;
    ZSemaphore& operator=(const ZSemaphore&) = delete;

    // Takes one unit, waiting while there is none.
    void wait();
    // Takes one unit within ms milliseconds (-1: no limit); false on time-out, count unchanged.
    bool timedwait(int ms);
    // Adds n units and wakes the waiters.
    void post(int n);

private:
    int64_t count_;
    int32_t waiters_ = 0;
    pthread_mutex_t mutex_;
    pthread_cond_t cond_;
};

} // namespace zanto::tiny
