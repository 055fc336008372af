// Condition variable built from two semaphores, usable with any lock of the ZMutex family:
// a broadcast wakes exactly the threads waiting at the moment of the call. The reader/writer
// locks wait on it with their internal guard (the uncounted lock operations).
#pragma once

#include "utils/thread/zmutex.h"
#include "utils/thread/zsemaphore.h"

#include <cstdint>

namespace zanto::tiny {

class ZCond {
public:
    ZCond();
    ~ZCond();

    ZCond(const ZCond&) = delete;
    ZCond& operator=(const ZCond&) = delete;

    // Releases m, waits for a signal, retakes m. uncounted: through uncountedUnlock/Lock.
    void doWait(ZMutex& m, bool uncounted);
    // As doWait, giving up at deadline (seconds since the epoch, wall clock): 0 or ETIMEDOUT.
    int doTimedWait(ZMutex& m, long deadline, bool uncounted);

    void signal();
    void broadcast();
    void doSignal(bool all);

    // The two halves of doWait around the sleep, for callers that hold the gate themselves.
    void incrementBlockedAndUnlock(ZMutex& m, bool uncounted);
    void incrementUnblockedAndLock(ZMutex& m, bool uncounted);

private:
    void wake(bool all);
    void leave();

    ZSemaphore queue_;
    ZSemaphore gate_;
    ZMutex counters_;
    int64_t blocked_ = 0;
    int64_t left_ = 0;
    int64_t toUnblock_ = 0;
};

} // namespace zanto::tiny
