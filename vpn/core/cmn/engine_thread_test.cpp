#include "core/cmn/engine_thread.h"

#include "core/cmn/engine_log.h"
#include "core/cmn/recording_sink.h"
#include "utils/thread/zevent.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <pthread.h>

#include <atomic>
#include <string>
#include <vector>

namespace vpncore {
namespace {

// A body that sleeps on an event until its thread is asked to stop, as the engine's loops do.
struct SleepingBody {
    EngineThread thread{"Sleeper", "receiver"};
    zanto::tiny::ZEvent wake;
    zanto::tiny::ZEvent entered; // set on each pass, before the wait
    std::atomic<int> passes{0};
    char name[16] = {};

    static void run(void* self)
    {
        auto* body = static_cast<SleepingBody*>(self);
        pthread_getname_np(pthread_self(), body->name, sizeof body->name);
        while (!body->thread.stopRequested()) {
            ++body->passes;
            body->entered.signal();
            body->wake.wait();
        }
    }
};

class EngineThreadTest : public ::testing::Test {
protected:
    void SetUp() override { setLogCallback(sink); }
    void TearDown() override { setLogCallback(nullptr); }

    boost::shared_ptr<cmn::test::RecordingSink> sink = boost::make_shared<cmn::test::RecordingSink>();
};

// The stop flag is up before the wake-up, so a body asleep in its wait leaves at once; the
// lines name the owner and the role, and the thread runs under the engine's name (the system
// keeps 15 characters of it).
TEST_F(EngineThreadTest, StopWakesTheSleepingBodyAndJoinsIt)
{
    SleepingBody body;
    ASSERT_TRUE(body.thread.start(&SleepingBody::run, &body));
    EXPECT_TRUE(body.thread.running());
    body.entered.wait(); // asleep, or about to be
    int wakes = 0;
    body.thread.stop([&] {
        ++wakes;
        body.wake.signal();
    });
    EXPECT_FALSE(body.thread.running());
    EXPECT_EQ(wakes, 1);
    EXPECT_EQ(body.passes.load(), 1);
    EXPECT_STREQ(body.name, "vpncore::receiv");
    const std::vector<std::string> expected = {
        "Sleeper: receiver thread started",
        "Sleeper: waiting for the receiver thread to stop",
        "Sleeper: receiver thread stopped",
    };
    EXPECT_EQ(sink->texts(), expected);
}

// Stopping what never ran, or what already stopped, neither wakes nor joins; a stopped thread
// can be started again and sees a fresh stop flag.
TEST_F(EngineThreadTest, StopIsOnceAndTheThreadCanStartAgain)
{
    SleepingBody body;
    int wakes = 0;
    auto wake = [&] {
        ++wakes;
        body.wake.signal();
    };
    body.thread.stop(wake);
    EXPECT_EQ(wakes, 0);
    EXPECT_TRUE(sink->lines().empty());

    for (int round = 1; round <= 2; ++round) {
        ASSERT_TRUE(body.thread.start(&SleepingBody::run, &body));
        EXPECT_FALSE(body.thread.stopRequested());
        body.thread.stop(wake);
        body.thread.stop(wake);
        EXPECT_EQ(wakes, round);
        EXPECT_TRUE(body.thread.stopRequested());
    }
    EXPECT_EQ(sink->lines().size(), 6u);
}

} // namespace
} // namespace vpncore
