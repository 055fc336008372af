// The reconnect worker on an injected clock: how plans combine, that a plan runs out on the
// monotonic clock only, the request limit beside it, and that status changes are fanned out.
#include "tunnelsvc/src/engine/worker_thread.h"

#include "tunnelsvc/src/engine/engine_test_support.h"
#include "utils/thread/test_clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace {

using engine_test::TestLogs;

// Counts what the worker asks of the engine; a test awaits a count.
class RecordingTarget : public WorkerTarget {
public:
    void sendStatus() override
    {
        std::unique_lock<std::mutex> lock(mutex_);
        senders_.push_back(vpncmgr::CallerScope::current());
        ++statusSends_;
        changed_.notify_all();
        const int number = statusSends_;
        changed_.wait(lock, [&] { return !holdSends_ || permittedSends_ >= number; });
    }
    void sendOwedStatus() override
    {
        std::lock_guard<std::mutex> guard(mutex_);
        owedSenders_.push_back(vpncmgr::CallerScope::current());
        changed_.notify_all();
    }
    void reconnect() override { count(reconnects_); }
    void requestLimitReached() override { count(requestLimits_); }

    int statusSends() { return read(statusSends_); }
    int reconnects() { return read(reconnects_); }
    int requestLimits() { return read(requestLimits_); }
    bool awaitStatusSends(int atLeast) { return await(statusSends_, atLeast); }
    bool awaitReconnects(int atLeast) { return await(reconnects_, atLeast); }
    bool awaitRequestLimits(int atLeast) { return await(requestLimits_, atLeast); }

    // While held, the worker stays in each send beyond the ones permitted (status changes
    // meanwhile wait together for the next send).
    void holdSends(bool hold)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        holdSends_ = hold;
        changed_.notify_all();
    }
    void permitSends(int count)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        permittedSends_ = count;
        changed_.notify_all();
    }
    // The caller (CallerScope) of each send of owed statuses so far, awaiting count of them.
    std::vector<int64_t> owedSenders()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return owedSenders_;
    }
    bool awaitOwedSends(std::size_t count)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return owedSenders_.size() >= count; });
    }
    // The caller (CallerScope) of each send so far.
    std::vector<int64_t> senders()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return senders_;
    }

private:
    void count(int& counter)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        ++counter;
        changed_.notify_all();
    }
    int read(const int& counter)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return counter;
    }
    bool await(const int& counter, int atLeast)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return counter >= atLeast; });
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    int statusSends_ = 0;
    std::vector<int64_t> senders_;
    std::vector<int64_t> owedSenders_;
    bool holdSends_ = false;
    int permittedSends_ = 0;
    int reconnects_ = 0;
    int requestLimits_ = 0;
};

struct WorkerFixture : ::testing::Test {
    zt::test::FakeClock clock;
    TestLogs logs;
    RecordingTarget target;
    std::unique_ptr<WorkerThread> worker;

    void SetUp() override
    {
        worker = std::make_unique<WorkerThread>(&logs.logs, &target);
        ASSERT_TRUE(worker->hasThread());
    }
    void TearDown() override
    {
        target.holdSends(false);
        worker.reset();
    }

    // Wakes the worker and waits until it has looked at its plan again. Each pass sends a
    // pending status first and looks at the plan after that, so the pass that sends the second
    // of two changes given one after the other has the look of the first one's pass behind it.
    void poke()
    {
        const int before = target.statusSends();
        worker->statusChanged();
        ASSERT_TRUE(target.awaitStatusSends(before + 1));
        worker->statusChanged();
        ASSERT_TRUE(target.awaitStatusSends(before + 2));
    }
};

} // namespace

TEST_F(WorkerFixture, PlansCombineByTheEarlierTimeStillToCome)
{
    // Each step: seconds to advance the clock, then a call; the expected plan is relative to the
    // clock at the start of the case.
    enum Op { After, Abort };
    struct Step {
        int advance;
        Op op;
        int seconds;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        long expectedPlan;
    };
    const Case cases[] = {
        {"a later plan keeps the earlier one", {{0, After, 10}, {0, After, 30}}, 10},
        {"an earlier plan replaces a later one", {{0, After, 30}, {0, After, 20}}, 20},
        {"a passed plan is replaced", {{0, After, 10}, {11, After, 30}}, 41},
        {"a cancelled plan does not hold", {{0, After, 10}, {0, Abort, 0}, {0, After, 30}}, 30},
        {"plans counted from their own call", {{0, After, 40}, {5, After, 30}}, 35},
    };
    worker->stop(); // the plan alone, without a thread acting on it
    for (const Case& c : cases) {
        worker->abortReconnect();
        const std::int64_t start = WorkerThread::now();
        for (const Step& step : c.steps) {
            clock.advanceSeconds(step.advance);
            if (step.op == After)
                worker->reconnectAfter(step.seconds);
            else
                worker->abortReconnect();
        }
        EXPECT_TRUE(worker->reconnectPending()) << c.name;
        EXPECT_EQ(worker->reconnectTime() - start, c.expectedPlan) << c.name;
        EXPECT_EQ(target.reconnects(), 0) << c.name;
    }
}

TEST_F(WorkerFixture, ZeroAfterALongerPlanReconnectsAtOnce)
{
    worker->reconnectAfter(30);
    worker->reconnectAfter(0);
    ASSERT_TRUE(target.awaitReconnects(1));
    EXPECT_FALSE(worker->reconnectPending());
}

TEST_F(WorkerFixture, APlanRunsOutOnTheMonotonicClockOnly)
{
    worker->reconnectAfter(30);
    poke();
    EXPECT_TRUE(logs.debugHas("WorkerThread - wait 30s."));

    // A step of the wall clock changes nothing.
    clock.shiftWall(3600);
    poke();
    EXPECT_EQ(target.reconnects(), 0);
    clock.advanceSeconds(29);
    poke();
    EXPECT_TRUE(logs.debugHas("WorkerThread - wait 1s."));
    EXPECT_EQ(target.reconnects(), 0);
    EXPECT_TRUE(worker->reconnectPending());

    clock.advanceSeconds(1);
    worker->statusChanged();
    ASSERT_TRUE(target.awaitReconnects(1));
    EXPECT_FALSE(worker->reconnectPending());
    EXPECT_TRUE(logs.debugHas("WorkerThread - replan reconnect in 30s."));
}

// The request limit and the reconnect plan run side by side: the worker waits for the nearer
// one, each is reached once at its own time, and a later limit replaces the one before.
TEST_F(WorkerFixture, TheRequestLimitIsReachedOnceBesideAReconnectPlan)
{
    const std::int64_t start = WorkerThread::now();
    worker->reconnectAfter(30);
    worker->limitRequestAt(start + 10);
    poke();
    EXPECT_TRUE(logs.debugHas("WorkerThread - wait 10s.")) << logs.debugLog();
    worker->limitRequestAt(start + 20);
    clock.advanceSeconds(10);
    poke();
    EXPECT_EQ(target.requestLimits(), 0);
    EXPECT_TRUE(worker->requestLimitPending());

    clock.advanceSeconds(10);
    worker->statusChanged();
    ASSERT_TRUE(target.awaitRequestLimits(1));
    EXPECT_FALSE(worker->requestLimitPending());
    EXPECT_EQ(target.reconnects(), 0);
    EXPECT_TRUE(worker->reconnectPending());

    clock.advanceSeconds(10);
    worker->statusChanged();
    ASSERT_TRUE(target.awaitReconnects(1));
    poke();
    EXPECT_EQ(target.requestLimits(), 1);
}

TEST_F(WorkerFixture, AbortedPlanNeverReconnects)
{
    worker->reconnectAfter(5);
    worker->abortReconnect();
    clock.advanceSeconds(10);
    poke();
    EXPECT_EQ(target.reconnects(), 0);
}

TEST_F(WorkerFixture, StatusChangesAreSentAndStopEndsAnIdleWait)
{
    for (int i = 0; i < 20; ++i)
        worker->statusChanged();
    ASSERT_TRUE(target.awaitStatusSends(1));
    EXPECT_TRUE(logs.debugHas("WorkerThread - sending status.")); // written before the send

    worker->stop(); // waits without limit now: the stop must wake it
    EXPECT_FALSE(worker->hasThread());
    // Changes given together may be sent together, never more often than given.
    const int sent = target.statusSends();
    EXPECT_LE(sent, 20);
    worker->statusChanged();
    worker->reconnectAfter(0);
    EXPECT_EQ(target.statusSends(), sent);
    EXPECT_EQ(target.reconnects(), 0);
}

// A status change is sent on behalf of whoever made it, so a user's changes count against that
// user's lines; changes of several callers sent together are nobody's.
TEST_F(WorkerFixture, AStatusSendIsChargedToTheCallerOfItsChanges)
{
    using vpncmgr::CallerScope;
    const auto change = [&](int64_t caller) {
        const CallerScope scope(caller);
        worker->statusChanged();
    };
    struct Case {
        const char* name;
        std::vector<int64_t> changes; // made while the worker is held in its last send
        int64_t sentAs;
    };
    const Case cases[] = {
        {"one user", {1000}, 1000},
        {"one user twice", {1000, 1000}, 1000},
        {"root", {0}, 0},
        {"the service", {CallerScope::kNoCaller}, CallerScope::kNoCaller},
        {"a user and root", {1000, 0}, CallerScope::kNoCaller},
        {"the service and a user", {CallerScope::kNoCaller, 1000}, CallerScope::kNoCaller},
        {"two users", {1000, 1001}, CallerScope::kNoCaller},
    };
    target.holdSends(true);
    change(7);
    ASSERT_TRUE(target.awaitStatusSends(1));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The worker is in send number `sent`: the changes wait for the next one.
        const int sent = target.statusSends();
        for (int64_t caller : c.changes)
            change(caller);
        target.permitSends(sent);
        ASSERT_TRUE(target.awaitStatusSends(sent + 1));
        EXPECT_EQ(target.senders()[static_cast<size_t>(sent)], c.sentAs);
    }
    EXPECT_EQ(target.senders()[0], 7);
    EXPECT_TRUE(logs.debugHas("WorkerThread - sending status."));
}

// A status owed to the programs that registered goes out by itself (no fan-out to all), once for
// the owings made together, on behalf of whoever owed it: the program's uid.
TEST_F(WorkerFixture, OwedStatusIsSentAloneOnBehalfOfTheProgram)
{
    using vpncmgr::CallerScope;
    target.holdSends(true);
    worker->statusChanged();
    ASSERT_TRUE(target.awaitStatusSends(1)); // the worker is held in that send
    {
        const CallerScope scope(1000);
        worker->statusOwed();
        worker->statusOwed();
    }
    target.holdSends(false);
    ASSERT_TRUE(target.awaitOwedSends(1));
    {
        const CallerScope scope(1001);
        worker->statusOwed();
    }
    ASSERT_TRUE(target.awaitOwedSends(2));
    poke(); // a later pass sends nothing owed again
    EXPECT_EQ(target.owedSenders(), (std::vector<int64_t>{1000, 1001}));
    EXPECT_TRUE(logs.debugHas("WorkerThread - sending status to newly registered programs."));
}
