// The engine timer's tick and its prompt stop.
#include "core/engine/timer.h"

#include "core/cmn/clock.h"

#include "slowdown.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace vpncore {
namespace {

class Ticks : public ITimerConsumer {
public:
    void timerEvent(uint64_t now) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        times.push_back(now);
        changed.notify_all();
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<uint64_t> times;
};

TEST(Timer, TicksAboutEverySecondOnTheEngineClockAndStopsAtOnce)
{
    // A tick a second, which a loaded machine may make late by this much.
    const auto lateness = static_cast<uint64_t>(zt::test::scaled(std::chrono::milliseconds(1500)).count());
    Ticks ticks;
    const uint64_t start = cmn::getMs64();
    auto timer = std::make_unique<Timer>(&ticks);
    {
        std::unique_lock<std::mutex> lock(ticks.mutex);
        ASSERT_TRUE(ticks.changed.wait_for(lock, zt::test::scaled(std::chrono::seconds(5)),
                                           [&] { return ticks.times.size() >= 2; }));
        EXPECT_GE(ticks.times[0] - start, 900u);
        EXPECT_GE(ticks.times[1] - ticks.times[0], 900u);
        EXPECT_LT(ticks.times[1] - ticks.times[0], 1000 + lateness);
    }
    const uint64_t stopAt = cmn::getMs64();
    timer.reset(); // the wake event cuts the one-second wait short
    // A stop that finds the timer waiting ends the wait with one more tick: before the second
    // after the last tick was over (a full wait ends at a second or later, however slow the
    // machine). A stop that came before the wait began ends the timer without it. Ticks before
    // the stop are the timer's own (this thread may have been off the processor for a while).
    std::lock_guard<std::mutex> lock(ticks.mutex);
    const size_t last = ticks.times.size() - 1;
    if (last >= 2 && ticks.times[last] >= stopAt) {
        EXPECT_LT(ticks.times[last] - ticks.times[last - 1], 1000u);
    }
}

} // namespace
} // namespace vpncore
