// Tracks a period on the monotonic clock: has it passed since the start? The mode decides what
// happens once it has (follow on without drift, stay passed, restart, or walk a list of periods).
// Each guard has its own lock; the period list is the caller's and must outlive the guard.
#pragma once

#include <cstdint>
#include <memory>

namespace zanto::tiny {

class ZMutex;

class PeriodGuard {
public:
    enum PgMode : int32_t {
        PgPeriodic = 0, // the next period follows on from the end of the last one
        PgOnce = 1,     // once passed, stays passed until start() or stop()
        PgIdle = 2,     // every check before the period is over starts it again
        PgRestart = 3,  // restarts at the check that finds it passed; walks the list if any
    };

    // Fires at once, then after 10 s, 60 s, and every 300 s from then on (-1 ends the list).
    static const long DEFAULT_PERIOD_LIST[];

    PeriodGuard(long period, PgMode mode, bool startNow);
    // Mode PgRestart over a list of periods ended by -1, started at once.
    explicit PeriodGuard(const long* list);
    PeriodGuard(const PeriodGuard& other);
    PeriodGuard& operator=(const PeriodGuard& other);
    ~PeriodGuard();

    void start();
    void stop();
    // Whole seconds since the start; 0 when stopped.
    long getElapsedTime() const;
    // Period minus elapsed seconds, negative once over; 0 when stopped.
    long getRemainingTime() const;
    // Has the period passed? Stores the elapsed whole seconds (0 when stopped).
    bool hasPeriodOccured(long* elapsedOut = nullptr);
    void changePeriod(long seconds);

private:
    PgMode mode_;
    int64_t period_;
    const long* list_ = nullptr;
    int64_t index_ = 0;
    uint64_t startTime_ = 0; // getMs64() at the start; 0 = stopped
    std::unique_ptr<ZMutex> lock_;
};

} // namespace zanto::tiny
