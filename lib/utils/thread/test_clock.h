// Test helper: a clock source whose readings the test sets, installed for one scope.
#pragma once

#include "utils/thread/zclock.h"

#include <atomic>
#include <cstdint>

namespace zt::test {

// Wall clock: a fixed reading, or the real clock shifted by an offset. Monotonic clock:
// a reading the test advances by hand.
class FakeClock : public zanto::tiny::ClockSource {
public:
    FakeClock() { zanto::tiny::setClockSource(this); }
    ~FakeClock() override { zanto::tiny::setClockSource(nullptr); }
    FakeClock(const FakeClock&) = delete;
    FakeClock& operator=(const FakeClock&) = delete;

    void setWall(int64_t sec, long nsec)
    {
        wallSec_ = sec;
        wallNsec_ = nsec;
        wallFixed_ = true;
    }
    // The real wall clock moved by the given seconds (a step of the machine's clock).
    void shiftWall(int64_t seconds)
    {
        wallShift_ = seconds;
        wallFixed_ = false;
    }
    void setMonotonicMs(uint64_t ms) { monoMs_ = ms; }
    void advanceSeconds(uint64_t seconds) { monoMs_ += seconds * 1000; }

    timespec wallClock() const override
    {
        if (wallFixed_) return timespec{static_cast<time_t>(wallSec_.load()), wallNsec_.load()};
        timespec now = zanto::tiny::systemClockSource().wallClock();
        now.tv_sec += static_cast<time_t>(wallShift_.load());
        return now;
    }
    timespec monotonicClock() const override
    {
        const uint64_t ms = monoMs_;
        return timespec{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    }

private:
    std::atomic<bool> wallFixed_{false};
    std::atomic<int64_t> wallSec_{0};
    std::atomic<long> wallNsec_{0};
    std::atomic<int64_t> wallShift_{0};
    std::atomic<uint64_t> monoMs_{1000000};
};

} // namespace zt::test
