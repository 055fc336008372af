// Semaphores, events and conditions.
#include "utils/thread/zcond.h"
#include "utils/thread/zevent.h"
#include "utils/thread/zsemaphore.h"

#include "utils/thread/test_actor.h"
#include "utils/thread/test_clock.h"

#include "slowdown.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>

namespace {

using namespace std::chrono_literals;
using zanto::tiny::ZCond;
using zanto::tiny::ZEvent;
using zanto::tiny::ZMutex;
using zanto::tiny::ZSemaphore;
using zt::test::Actor;
using Clock = std::chrono::steady_clock;

// Steady clock, so a change of the wall clock cannot skew a measurement; duration_cast truncates,
// so 99.9 ms reads as 99 and the lower-bound checks need the full time.
long msSince(Clock::time_point start)
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// A bound on speed in milliseconds, stretched for a slower build.
long boundMs(long ms)
{
    // Used only for upper bounds; lower bounds stay unscaled because a wait must never end early.
    return static_cast<long>(zt::test::scaled(std::chrono::milliseconds(ms)).count());
}

TEST(ZSemaphoreTest, CountsUnitsAndTimesOutWithoutThem)
{
    ZSemaphore sem(0);
    auto start = Clock::now();
    EXPECT_FALSE(sem.timedwait(100));
    EXPECT_GE(msSince(start), 100);

    // Two units: timedwait(0) takes one without blocking and wait() the other, so the third
    // attempt must time out.
    sem.post(2);
    EXPECT_TRUE(sem.timedwait(0));
    sem.wait();
    start = Clock::now();
    EXPECT_FALSE(sem.timedwait(50)) << "a third unit appeared";
    EXPECT_GE(msSince(start), 50);
}

TEST(ZSemaphoreTest, PostWakesABlockedWaiter)
{
    ZSemaphore sem(0);
    Actor waiter;
    waiter.post([&] { sem.wait(); });
    // The waiter must still be blocked in wait() after 50 ms, so the later post is what releases
    // it.
    EXPECT_FALSE(waiter.idleWithin(50ms));
    sem.post(1);
    EXPECT_TRUE(waiter.idleWithin(30s));
    EXPECT_FALSE(sem.timedwait(0)) << "the unit was taken by the waiter";
}

TEST(ZEventTest, SignalsCollapseIntoOne)
{
    ZEvent event;
    event.signal();
    event.signal();
    auto start = Clock::now();
    event.wait();
    EXPECT_LT(msSince(start), boundMs(1000));
    // errno is cleared first so that ETIMEDOUT can only come from the timed wait.
    errno = 0;
    start = Clock::now();
    EXPECT_FALSE(event.timedwait(50));
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_GE(msSince(start), 50);
}

TEST(ZEventTest, ZeroTimeoutOnlyPolls)
{
    ZEvent event;
    auto start = Clock::now();
    EXPECT_FALSE(event.timedwait(0));
    event.signal();
    EXPECT_TRUE(event.timedwait(0));
    EXPECT_FALSE(event.timedwait(0)) << "the successful wait clears the event";
    EXPECT_LT(msSince(start), boundMs(1000));
}

TEST(ZEventTest, SignalWakesASleepingWaiter)
{
    // -1 (no limit) and a long finite timeout take different waiting paths; result is read only
    // after idleWithin shows the waiter is done.
    for (long timeout : {-1L, 60000L}) {
        ZEvent event;
        Actor waiter;
        bool result = false;
        waiter.post([&] { result = event.timedwait(timeout); });
        EXPECT_FALSE(waiter.idleWithin(50ms));
        event.signal();
        ASSERT_TRUE(waiter.idleWithin(30s)) << timeout;
        EXPECT_TRUE(result) << timeout;
    }
}

// Relative waits must not depend on the wall clock: with the library's wall clock an hour
// ahead or behind (a step of the machine's clock mid-wait), they still last their time.
TEST(RelativeWaitTest, WallClockStepNeitherStallsNorShortensAWait)
{
    for (int64_t step : {3600, -3600}) {
        zt::test::FakeClock clock;
        clock.shiftWall(step);

        ZEvent event;
        auto start = Clock::now();
        // Both a forward and a backward step are tried for each primitive: the lower bound catches
        // a wait cut short, the upper one a wait stretched by the step.
        EXPECT_FALSE(event.timedwait(150)) << step;
        long waited = msSince(start);
        EXPECT_GE(waited, 150) << step;
        EXPECT_LT(waited, boundMs(10000)) << step;

        ZSemaphore sem(0);
        start = Clock::now();
        EXPECT_FALSE(sem.timedwait(150)) << step;
        waited = msSince(start);
        EXPECT_GE(waited, 150) << step;
        EXPECT_LT(waited, boundMs(10000)) << step;
    }
}

// Notifies the test each time a waiter releases the user's mutex inside ZCond.
class NotifyingMutex : public ZMutex {
public:
    // Every unlock, by the test or from inside ZCond, wakes await() to recheck its predicate
    // against the test's counters.
    int unlock() override
    {
        int rc = ZMutex::unlock();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++unlocks_;
        }
        changed_.notify_all();
        return rc;
    }
    template <class Pred> bool await(Pred pred)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // Returns the predicate's last value, so false means 30 s passed without it becoming true.
        return changed_.wait_for(lock, 30s, pred);
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int unlocks_ = 0;
};

TEST(ZCondTest, BroadcastWakesExactlyTheThreadsAlreadyWaiting)
{
    NotifyingMutex m;
    ZCond cond;
    std::atomic<int> entered{0};
    auto waitOnce = [&] {
        m.lock();
        ++entered;
        cond.doWait(m, false);
        m.unlock();
    };
    // A waiter has released m inside doWait (and is counted) once we can take m ourselves.
    auto awaitEntered = [&](int n) {
        // entered is bumped while m is held, before doWait releases it, so the count alone does
        // not prove the waiter is waiting; taking m afterwards does.
        ASSERT_TRUE(m.await([&] { return entered == n; }));
        m.lock();
        m.unlock();
    };

    Actor w1, w2, w3, late;
    w1.post(waitOnce);
    w2.post(waitOnce);
    w3.post(waitOnce);
    awaitEntered(3);

    // late is posted only after the broadcast, and awaitEntered(4) makes sure it is inside doWait
    // before the check that it stays blocked.
    cond.broadcast();
    late.post(waitOnce);
    EXPECT_TRUE(w1.idleWithin(30s));
    EXPECT_TRUE(w2.idleWithin(30s));
    EXPECT_TRUE(w3.idleWithin(30s));
    awaitEntered(4);
    EXPECT_FALSE(late.idleWithin(200ms)) << "a broadcast woke a thread that started waiting after it";

    cond.signal();
    EXPECT_TRUE(late.idleWithin(30s));
}

TEST(ZCondTest, SignalWakesOneWaiter)
{
    NotifyingMutex m;
    ZCond cond;
    std::atomic<int> entered{0};
    std::atomic<int> woken{0};
    auto waitOnce = [&] {
        m.lock();
        ++entered;
        cond.doWait(m, false);
        ++woken;
        m.unlock();
    };
    Actor w1, w2;
    w1.post(waitOnce);
    w2.post(waitOnce);
    ASSERT_TRUE(m.await([&] { return entered == 2; }));
    m.lock();
    m.unlock();

    cond.doSignal(false);
    ASSERT_TRUE(m.await([&] { return woken == 1; }));
    // woken is bumped under m, so when it reaches 1 exactly one waiter has returned and the other
    // must still be blocked.
    EXPECT_FALSE(w1.idle() && w2.idle());
    cond.doSignal(false);
    EXPECT_TRUE(w1.idleWithin(30s));
    EXPECT_TRUE(w2.idleWithin(30s));
    EXPECT_EQ(woken, 2);
}

TEST(ZCondTest, SignalWithoutWaitersIsNotKept)
{
    ZMutex m;
    ZCond cond;
    cond.signal();
    cond.broadcast();
    m.lock();
    // The deadline is absolute seconds of time(); with no waiter the earlier signal and broadcast
    // left nothing, so this waits about two seconds and times out.
    EXPECT_EQ(cond.doTimedWait(m, static_cast<long>(time(nullptr)) + 2, false), ETIMEDOUT);
    m.unlock();
}

TEST(ZCondTest, TimedWaitPastDeadlineReturnsAtOnceWithTheMutexHeld)
{
    ZMutex m;
    ZCond cond;
    m.lock();
    auto start = Clock::now();
    // A deadline five seconds past returns at once; the other thread's failed tryLock shows the
    // mutex was taken back before returning.
    EXPECT_EQ(cond.doTimedWait(m, static_cast<long>(time(nullptr)) - 5, false), ETIMEDOUT);
    EXPECT_LT(msSince(start), boundMs(1000));
    Actor other;
    bool taken = true;
    other.run([&] { taken = m.tryLock(); });
    EXPECT_FALSE(taken);
    m.unlock();
}

TEST(ZCondTest, TimedWaitIsWokenBySignal)
{
    NotifyingMutex m;
    ZCond cond;
    std::atomic<int> entered{0};
    int result = -1;
    Actor waiter;
    waiter.post([&] {
        m.lock();
        ++entered;
        // 0 means woken rather than timed out; the deadline is a minute away.
        result = cond.doTimedWait(m, static_cast<long>(time(nullptr)) + 60, false);
        m.unlock();
    });
    ASSERT_TRUE(m.await([&] { return entered == 1; }));
    m.lock();
    m.unlock();
    cond.signal();
    ASSERT_TRUE(waiter.idleWithin(30s));
    EXPECT_EQ(result, 0);
}

} // namespace
