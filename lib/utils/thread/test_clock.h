// Test helper: a clock source whose readings the test sets, installed for one scope.
#pragma once

#include "utils/thread/zclock.h"

#include <atomic>
#include <cstdint>

namespace zt::test {

// Wall clock: a fixed reading, or the real clock shifted by an offset. Monotonic clock:
// a reading the test advances by hand, to the nanosecond, and that may also move on by a
// fixed step after every reading (time that passes while the code under test waits).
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
    void setMonotonicMs(uint64_t ms) { monoNs_ = ms * 1000000; }
    void setMonotonicNs(uint64_t ns) { monoNs_ = ns; }
    void advanceSeconds(uint64_t seconds) { monoNs_ += seconds * 1000000000; }
    // Every monotonic reading from now on moves the clock on by ns after it is taken.
    void stepEachReading(uint64_t ns) { stepNs_ = ns; }
    // Where the monotonic clock stands, without a step.
    uint64_t monotonicNs() const { return monoNs_; }

    timespec wallClock() const override
    {
        if (wallFixed_) return timespec{static_cast<time_t>(wallSec_.load()), wallNsec_.load()};
        timespec now = zanto::tiny::systemClockSource().wallClock();
        now.tv_sec += static_cast<time_t>(wallShift_.load());
        return now;
    }
    timespec monotonicClock() const override
    {
        const uint64_t ns = monoNs_.fetch_add(stepNs_);
        return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    }

private:
    std::atomic<bool> wallFixed_{false};
    std::atomic<int64_t> wallSec_{0};
    std::atomic<long> wallNsec_{0};
    std::atomic<int64_t> wallShift_{0};
    mutable std::atomic<uint64_t> monoNs_{1000000000000};
    std::atomic<uint64_t> stepNs_{0};
};

} // namespace zt::test
