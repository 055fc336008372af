/*
 * Tests Thread and RunFnThread running on a thread of their own (null pool) and on a pool. start
 * runs run() once, and waitForThreadEnd reports that end once per start. stop joins the thread,
 * and detach leaves a heap-made thread to delete itself. RunFnThread calls its function again for
 * as long as it returns true. Gated holds run() on an event, so a test can act while run() is
 * surely in progress and watch the deletion through another event.
 */
#include "utils/threadpool/thread.h"

#include "utils/thread/zevent.h"
#include "utils/threadpool/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/make_shared.hpp>

namespace {

using zanto::tiny::ZEvent;
using zanto::utils::RunFnThread;
using zanto::utils::Thread;
using zanto::utils::ThreadPool;

// An empty pool pointer makes each thread run on a thread of its own rather than on a pool worker.
const boost::shared_ptr<ThreadPool> noPool;

TEST(RunFnThreadTest, CallsUntilTheFunctionSaysStop)
{
    RunFnThread thread(noPool, "counter");
    std::atomic<int> calls{0};
    // Returns true on calls 1 and 2 and false on the third, so run() ends after exactly three
    // calls.
    thread.setFn([&] { return ++calls < 3; });
    ASSERT_TRUE(thread.start());
    EXPECT_TRUE(thread.waitForThreadEnd(30000));
    EXPECT_EQ(calls, 3);
    EXPECT_FALSE(thread.waitForThreadEnd(1000)) << "the end is reported once per start";
    EXPECT_TRUE(thread.stop(-1));
}

TEST(RunFnThreadTest, WithoutAFunctionRunReturnsAtOnce)
{
    RunFnThread thread(noPool, "empty");
    ASSERT_TRUE(thread.start());
    EXPECT_TRUE(thread.waitForThreadEnd(30000));
}

TEST(RunFnThreadTest, StopEndsTheLoopAfterTheCallInProgressAndJoins)
{
    RunFnThread thread(noPool, "endless");
    ZEvent firstCall;
    std::atomic<int> calls{0};
    thread.setFn([&] {
        if (++calls == 1) firstCall.signal();
        return true;
    });
    ASSERT_TRUE(thread.start());
    firstCall.wait();
    // stop(-1) returns only after the call in progress and the loop have ended, so the count
    // cannot grow afterwards.
    ASSERT_TRUE(thread.stop(-1));
    const int callsAtStop = calls;
    EXPECT_TRUE(thread.waitForThreadEnd(0)) << "stop() returned before run() had ended";
    EXPECT_EQ(calls, callsAtStop);
}

TEST(RunFnThreadTest, RestartsAfterAStop)
{
    RunFnThread thread(noPool, "restarted");
    std::atomic<int> calls{0};
    // Odd counts continue and even counts stop. The count carries over runs, so run n ends with 2n
    // calls.
    thread.setFn([&] { return ++calls % 2 != 0; }); // two calls per run
    for (int run = 1; run <= 3; ++run) {
        ASSERT_TRUE(thread.start()) << run;
        EXPECT_TRUE(thread.waitForThreadEnd(30000)) << run;
        EXPECT_TRUE(thread.stop(-1)) << run;
        EXPECT_EQ(calls, 2 * run);
    }
}

TEST(RunFnThreadTest, DestroyingARunningThreadStopsItFirst)
{
    std::atomic<int> calls{0};
    {
        // Declared before the thread, so it is destroyed after it. The thread's destructor stops
        // run() while this event still exists.
        ZEvent running; // outlives the thread, which signals it until stopped
        RunFnThread thread(noPool, "dropped");
        thread.setFn([&] {
            ++calls;
            running.signal();
            return true;
        });
        ASSERT_TRUE(thread.start());
        running.wait();
    }
    const int afterDestruction = calls;
    EXPECT_GE(afterDestruction, 1);
    EXPECT_EQ(calls, afterDestruction);
}

// Reports its own deletion; run() waits until released.
class Gated : public Thread {
public:
    Gated(const boost::shared_ptr<ThreadPool>& pool, ZEvent& deleted)
        : Thread(pool, "gated"), deleted_(deleted)
    {
    }
    ~Gated() override { deleted_.signal(); }
    void run() override
    {
        started.signal();
        release.wait();
    }
    ZEvent started;
    ZEvent release;

private:
    ZEvent& deleted_;
};

class DetachTest : public ::testing::TestWithParam<bool> {
protected:
    // true gives a one-worker pool, false the empty pool, so each detach test runs both ways.
    boost::shared_ptr<ThreadPool> pool() { return GetParam() ? boost::make_shared<ThreadPool>(1u) : noPool; }
};

TEST_P(DetachTest, RunningThreadDeletesItselfWhenRunReturns)
{
    auto pool = this->pool();
    ZEvent deleted;
    auto* thread = new Gated(pool, deleted);
    ASSERT_TRUE(thread->start());
    thread->started.wait();
    ZEvent& release = thread->release;
    // The thread cannot be deleted yet because run() is still held on release.
    thread->detach(false); // returns at once
    EXPECT_FALSE(deleted.timedwait(0));
    release.signal();
    EXPECT_TRUE(deleted.timedwait(30000));
    if (pool) pool->finish();
}

TEST_P(DetachTest, FinishedThreadIsJoinedAndDeleted)
{
    auto pool = this->pool();
    ZEvent deleted;
    auto* thread = new Gated(pool, deleted);
    ASSERT_TRUE(thread->start());
    thread->release.signal();
    ASSERT_TRUE(thread->waitForThreadEnd(30000));
    // run() has already ended, so detach(true) joins and deletes the thread before it returns.
    thread->detach(true);
    EXPECT_TRUE(deleted.timedwait(0)) << "deleted before detach returned";
    if (pool) pool->finish();
}

INSTANTIATE_TEST_SUITE_P(OwnThreadAndPool, DetachTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "OnPool" : "OnOwnThread"; });

TEST(ThreadOnPoolTest, StopWaitsThroughThePoolWithItsTimeout)
{
    auto pool = boost::make_shared<ThreadPool>(1u);
    ZEvent deleted;
    {
        Gated thread(pool, deleted);
        ASSERT_TRUE(thread.start());
        thread.started.wait();
        // On a pool, stop waits through the pool with the given timeout. It fails while run() is
        // held and succeeds once run() is released.
        EXPECT_FALSE(thread.stop(50)) << "run() is still inside its job";
        thread.release.signal();
        EXPECT_TRUE(thread.stop(30000));
        EXPECT_TRUE(thread.waitForThreadEnd(0));
    }
    pool->finish();
}

} // namespace
