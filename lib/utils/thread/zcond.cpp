#include "utils/thread/zcond.h"

#include <cerrno>
#include <ctime>

namespace zanto::tiny {

// The gate admits new waiters only while no signal is being delivered: a signal closes it and
// the last thread it wakes reopens it, so threads that start waiting after a signal are not
// woken by it.

namespace {

void release(ZMutex& m, bool uncounted)
{
    if (uncounted)
        m.uncountedUnlock();
    else
        m.unlock();
}

void retake(ZMutex& m, bool uncounted)
{
    if (uncounted)
        m.uncountedLock();
    else
        m.lock();
}

} // namespace

ZCond::ZCond() : queue_(0), gate_(1) {}

ZCond::~ZCond() = default;

void ZCond::incrementBlockedAndUnlock(ZMutex& m, bool uncounted)
{
    counters_.lock();
    ++blocked_;
    counters_.unlock();
    gate_.post(1);
    release(m, uncounted);
}

void ZCond::leave()
{
    counters_.lock();
    ++left_;
    if (toUnblock_ != 0) {
        const bool lastWoken = --toUnblock_ == 0;
        counters_.unlock();
        if (lastWoken)
            gate_.post(1);
        else
            queue_.post(1); // hand the wake-up on to the next sleeper
        return;
    }
    counters_.unlock();
}

void ZCond::incrementUnblockedAndLock(ZMutex& m, bool uncounted)
{
    leave();
    retake(m, uncounted);
}

void ZCond::doWait(ZMutex& m, bool uncounted)
{
    gate_.wait();
    incrementBlockedAndUnlock(m, uncounted);
    queue_.wait();
    incrementUnblockedAndLock(m, uncounted);
}

int ZCond::doTimedWait(ZMutex& m, long deadline, bool uncounted)
{
    long remaining = deadline - static_cast<long>(::time(nullptr));
    if (remaining < 1 || !gate_.timedwait(static_cast<int>(remaining * 1000))) return ETIMEDOUT;
    incrementBlockedAndUnlock(m, uncounted);
    remaining = deadline - static_cast<long>(::time(nullptr));
    int result = (remaining > 0 && queue_.timedwait(static_cast<int>(remaining * 1000))) ? 0 : ETIMEDOUT;
    incrementUnblockedAndLock(m, uncounted);
    return result;
}

void ZCond::wake(bool all)
{
    gate_.wait();
    counters_.lock();
    if (left_ != 0) {
        blocked_ -= left_;
        left_ = 0;
    }
    if (blocked_ < 1) {
        gate_.post(1);
        counters_.unlock();
        return;
    }
    toUnblock_ = all ? blocked_ : 1;
    counters_.unlock();
    queue_.post(1);
}

void ZCond::signal()
{
    wake(false);
}

void ZCond::broadcast()
{
    wake(true);
}

void ZCond::doSignal(bool all)
{
    wake(all);
}

} // namespace zanto::tiny
