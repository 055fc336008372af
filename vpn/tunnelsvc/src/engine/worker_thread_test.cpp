// The reconnect worker on an injected clock: how plans combine, that a plan runs out on the
// monotonic clock only, and that status changes are fanned out.
#include "tunnelsvc/src/engine/worker_thread.h"

#include "tunnelsvc/src/engine/engine_test_support.h"
#include "utils/thread/test_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <vector>

namespace {

using engine_test::eventually;
using engine_test::TestLogs;

class RecordingTarget : public WorkerTarget {
public:
    void sendStatus() override { ++statusSends; }
    void reconnect() override { ++reconnects; }

    std::atomic<int> statusSends{0};
    std::atomic<int> reconnects{0};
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
    void TearDown() override { worker.reset(); }

    // Wakes the worker and waits until it has looked at its plan again.
    void poke()
    {
        const int before = target.statusSends;
        worker->statusChanged();
        ASSERT_TRUE(eventually([&] { return target.statusSends > before; }));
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
        EXPECT_EQ(target.reconnects, 0) << c.name;
    }
}

TEST_F(WorkerFixture, ZeroAfterALongerPlanReconnectsAtOnce)
{
    worker->reconnectAfter(30);
    worker->reconnectAfter(0);
    ASSERT_TRUE(eventually([&] { return target.reconnects == 1; }));
    EXPECT_FALSE(worker->reconnectPending());
}

TEST_F(WorkerFixture, APlanRunsOutOnTheMonotonicClockOnly)
{
    worker->reconnectAfter(30);
    ASSERT_TRUE(eventually([&] { return logs.debugHas("WorkerThread - wait 30s."); }));

    // A step of the wall clock changes nothing.
    clock.shiftWall(3600);
    poke();
    clock.advanceSeconds(29);
    poke();
    ASSERT_TRUE(eventually([&] { return logs.debugHas("WorkerThread - wait 1s."); }));
    EXPECT_EQ(target.reconnects, 0);
    EXPECT_TRUE(worker->reconnectPending());

    clock.advanceSeconds(1);
    worker->statusChanged();
    ASSERT_TRUE(eventually([&] { return target.reconnects == 1; }));
    EXPECT_FALSE(worker->reconnectPending());
    EXPECT_TRUE(logs.debugHas("WorkerThread - replan reconnect in 30s."));
}

TEST_F(WorkerFixture, AbortedPlanNeverReconnects)
{
    worker->reconnectAfter(5);
    worker->abortReconnect();
    clock.advanceSeconds(10);
    poke();
    poke();
    EXPECT_EQ(target.reconnects, 0);
}

TEST_F(WorkerFixture, StatusChangesAreSentAndStopEndsAnIdleWait)
{
    for (int i = 0; i < 20; ++i)
        worker->statusChanged();
    ASSERT_TRUE(eventually([&] { return target.statusSends >= 1; }));
    // Changes given together may be sent together, never more often than given.
    EXPECT_LE(target.statusSends, 20);
    ASSERT_TRUE(eventually([&] { return logs.debugHas("WorkerThread - sending status."); }));

    worker->stop(); // waits without limit now: the stop must wake it
    EXPECT_FALSE(worker->hasThread());
    const int sent = target.statusSends;
    worker->statusChanged();
    worker->reconnectAfter(0);
    EXPECT_EQ(target.statusSends, sent);
    EXPECT_EQ(target.reconnects, 0);
}
