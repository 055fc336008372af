#include "tunnelsvc/src/logs/caller_line_budget.h"

#include <algorithm>

namespace vpncmgr {

namespace {

using Lock = std::lock_guard<std::mutex>;

// What ten minutes of one caller's flood may write to one log at most: the burst, the refill
// and a report line of under 100 bytes per period. It must stay far below one 10,000,000-byte
// copy, so that root's lines from before the flood are not rotated out.
constexpr uint64_t kFloodSeconds = 10 * 60;
constexpr CallerLineBudget::Limits kLimits = CallerLineBudget::kServiceLimits;
static_assert(kLimits.burstBytes + kFloodSeconds * kLimits.bytesPerSecond +
                      (kFloodSeconds * 1000 / kLimits.reportPeriodMs + 1) * 100 <
                  10000000 / 5,
              "a caller's flood would fill a fifth of a log copy in ten minutes");

// Credit is kept in thousandths of a byte, so that each millisecond adds a whole number.
constexpr uint64_t kScale = 1000;

} // namespace

CallerLineBudget::CallerLineBudget(Limits limits) : limits(limits), fullCredit(limits.burstBytes * kScale)
{
    others.caller = kOtherCallers;
    others.credit = fullCredit;
}

bool CallerLineBudget::admit(int64_t caller, uint64_t messageBytes, uint64_t nowMs)
{
    if (exempt(caller)) return true;
    const uint64_t cost = (messageBytes + kLineOverheadBytes) * kScale;
    const Lock lock(mutex);
    Budget* budget = budgetOf(caller, nowMs);
    refill(*budget, nowMs);
    if (budget->credit >= cost) {
        budget->credit -= cost;
        return true;
    }
    ++budget->heldBack;
    return false;
}

std::vector<CallerLineBudget::HeldBack> CallerLineBudget::takeDue(uint64_t nowMs, bool everything)
{
    std::vector<HeldBack> due;
    const Lock lock(mutex);
    for (Budget& budget : budgets)
        takeIfDue(budget, nowMs, everything, due);
    takeIfDue(others, nowMs, everything, due);
    return due;
}

// The caller's own budget; a free or reusable place when it has none yet; else the shared one.
CallerLineBudget::Budget* CallerLineBudget::budgetOf(int64_t caller, uint64_t nowMs)
{
    Budget* place = nullptr;
    for (Budget& budget : budgets) {
        if (budget.caller == caller) return &budget;
        if (place == nullptr && (budget.caller == CallerScope::kNoCaller || reusable(budget, nowMs)))
            place = &budget;
    }
    if (place == nullptr) return &others;
    *place = Budget{};
    place->caller = caller;
    place->credit = fullCredit;
    place->updatedMs = nowMs;
    return place;
}

void CallerLineBudget::refill(Budget& budget, uint64_t nowMs) const
{
    // Threads read the clock before they take the lock: an earlier time may come after a later.
    if (nowMs <= budget.updatedMs) return;
    // Bytes per second times milliseconds: thousandths of a byte. The pause is capped first, so
    // that a long one cannot overflow.
    const uint64_t elapsedMs = std::min(nowMs - budget.updatedMs, fullCredit / limits.bytesPerSecond + 1);
    budget.credit = std::min(fullCredit, budget.credit + elapsedMs * limits.bytesPerSecond);
    budget.updatedMs = nowMs;
}

bool CallerLineBudget::periodOver(const Budget& budget, uint64_t nowMs) const
{
    return !budget.reported ||
           (nowMs >= budget.reportedMs && nowMs - budget.reportedMs >= limits.reportPeriodMs);
}

bool CallerLineBudget::reportDue(const Budget& budget, uint64_t nowMs) const
{
    return budget.heldBack > 0 && periodOver(budget, nowMs);
}

// Full again, nothing to report, and no report within the period: a new budget would be the
// same, and the caller's next report may come at once.
bool CallerLineBudget::reusable(Budget& budget, uint64_t nowMs) const
{
    refill(budget, nowMs);
    return budget.credit == fullCredit && budget.heldBack == 0 && periodOver(budget, nowMs);
}

void CallerLineBudget::takeIfDue(Budget& budget, uint64_t nowMs, bool everything,
                                 std::vector<HeldBack>& out) const
{
    if (budget.heldBack == 0 || !(everything || reportDue(budget, nowMs))) return;
    out.push_back({budget.caller, budget.heldBack});
    budget.heldBack = 0;
    budget.reported = true;
    budget.reportedMs = nowMs;
}

} // namespace vpncmgr
