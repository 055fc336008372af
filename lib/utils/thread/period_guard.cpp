/*
 * Implements PeriodGuard by recording a getMs64 reading (milliseconds) at the start and comparing
 * the whole seconds since then with period_. Only hasPeriodOccured moves a running guard on, in
 * the way its mode says, and start() also rewinds a period list to its head. Assignment, start,
 * stop, the getters, hasPeriodOccured and changePeriod take the guard's own lock, and every guard,
 * a copy included, makes its own new lock.
 */
#include "utils/thread/period_guard.h"

#include "utils/thread/zclock.h"
#include "utils/thread/zmutex.h"

namespace zanto::tiny {

// With PgRestart, period 0 fires on the first check; the index then stops on 300 because the entry
// after it is -1.
const long PeriodGuard::DEFAULT_PERIOD_LIST[] = {0, 10, 60, 300, -1};

PeriodGuard::PeriodGuard(long period, PgMode mode, bool startNow)
    : mode_(mode), period_(period), lock_(std::make_unique<ZMutex>())
{
    if (startNow) start();
}

PeriodGuard::PeriodGuard(const long* list)
    : mode_(PgRestart), period_(list[0]), list_(list), lock_(std::make_unique<ZMutex>())
{
    start();
}

// The copy gets its own new mutex; only the timing state comes from other.
PeriodGuard::PeriodGuard(const PeriodGuard& other)
    : mode_(other.mode_), period_(other.period_), list_(other.list_), index_(other.index_),
      startTime_(other.startTime_), lock_(std::make_unique<ZMutex>())
{
}

PeriodGuard& PeriodGuard::operator=(const PeriodGuard& other)
{
    if (this == &other) return *this;
    ZCommonGuard<ZMutex> guard(*lock_);
    mode_ = other.mode_;
    period_ = other.period_;
    list_ = other.list_;
    index_ = other.index_;
    startTime_ = other.startTime_;
    return *this;
}

PeriodGuard::~PeriodGuard() = default;

void PeriodGuard::start()
{
    ZCommonGuard<ZMutex> guard(*lock_);
    startTime_ = getMs64();
    if (list_) {
        index_ = 0;
        period_ = list_[0];
    }
}

void PeriodGuard::stop()
{
    ZCommonGuard<ZMutex> guard(*lock_);
    startTime_ = 0;
}

long PeriodGuard::getElapsedTime() const
{
    // Taken under the lock too: the start time is written by other threads.
    ZCommonGuard<ZMutex> guard(*lock_);
    if (startTime_ == 0) return 0;
    return static_cast<long>((getMs64() - startTime_) / 1000);
}

long PeriodGuard::getRemainingTime() const
{
    ZCommonGuard<ZMutex> guard(*lock_);
    if (startTime_ == 0) return 0;
    return static_cast<long>(period_ - static_cast<int64_t>((getMs64() - startTime_) / 1000));
}

bool PeriodGuard::hasPeriodOccured(long* elapsedOut)
{
    ZCommonGuard<ZMutex> guard(*lock_);
    if (startTime_ == 0) {
        if (elapsedOut) *elapsedOut = 0;
        return false;
    }
    // Truncated to whole seconds: 9999 ms gives 9, so a 10 s period has not passed yet.
    const uint64_t elapsed = (getMs64() - startTime_) / 1000;
    if (elapsedOut) *elapsedOut = static_cast<long>(elapsed);
    if (static_cast<int64_t>(elapsed) < period_) {
        if (mode_ == PgIdle) startTime_ = getMs64();
        return false;
    }
    switch (mode_) {
    case PgPeriodic:
        // The start moves by exactly one period rather than to now, so a late check keeps the
        // schedule. At 35 s with period 10, the start moves to 10 s, and the next check sees 25 s
        // and fires again.
        startTime_ += static_cast<uint64_t>(period_) * 1000;
        break;
    case PgRestart:
        startTime_ = getMs64();
        // The index advances only while the next entry is not -1, so the last real period repeats;
        // the list must end with -1.
        if (list_ && list_[index_ + 1] != -1) {
            ++index_;
            period_ = list_[index_];
        }
        break;
    case PgOnce:
    case PgIdle:
        break;
    }
    return true;
}

void PeriodGuard::changePeriod(long seconds)
{
    ZCommonGuard<ZMutex> guard(*lock_);
    period_ = seconds;
}

} // namespace zanto::tiny
