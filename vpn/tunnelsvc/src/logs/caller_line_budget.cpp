#include "tunnelsvc/src/logs/caller_line_budget.h"

namespace vpncmgr {

namespace {

using Lock = std::lock_guard<std::mutex>;

// What ten minutes of one caller's flood may write to one log at most: every line as long as a
// line gets (a 23-byte stamp, a 12-byte event name, 1023 bytes of message, its end and its
// 8-byte index entry) and a report line of under 100 bytes per period. It must stay far below
// one 10,000,000-byte copy, so that root's lines from before the flood are not rotated out.
constexpr uint64_t kLongestLineBytes = 23 + 12 + 1023 + 1 + 8;
constexpr uint64_t kFloodMs = 10 * 60 * 1000;
constexpr CallerLineBudget::Limits kLimits = CallerLineBudget::kServiceLimits;
static_assert((kLimits.burst + kFloodMs / kLimits.msPerLine) * kLongestLineBytes +
                      (kFloodMs / kLimits.reportPeriodMs + 1) * 100 <
                  10000000 / 4,
              "a caller's flood would fill a quarter of a log copy in ten minutes");

} // namespace

CallerLineBudget::CallerLineBudget(Limits limits) : limits(limits), fullCreditMs(limits.burst * limits.msPerLine)
{
    others.caller = kOtherCallers;
    others.creditMs = fullCreditMs;
}

bool CallerLineBudget::admit(int64_t caller, uint64_t nowMs)
{
    if (exempt(caller))
        return true;
    const Lock lock(mutex);
    Budget* budget = budgetOf(caller, nowMs);
    refill(*budget, nowMs);
    if (budget->creditMs >= limits.msPerLine) {
        budget->creditMs -= limits.msPerLine;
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
        if (budget.caller == caller)
            return &budget;
        if (place == nullptr && (budget.caller == CallerScope::kNoCaller || reusable(budget, nowMs)))
            place = &budget;
    }
    if (place == nullptr)
        return &others;
    *place = Budget{};
    place->caller = caller;
    place->creditMs = fullCreditMs;
    place->updatedMs = nowMs;
    return place;
}

void CallerLineBudget::refill(Budget& budget, uint64_t nowMs) const
{
    // Threads read the clock before they take the lock: an earlier time may come after a later.
    if (nowMs <= budget.updatedMs)
        return;
    const uint64_t gained = nowMs - budget.updatedMs;
    budget.creditMs = gained >= fullCreditMs - budget.creditMs ? fullCreditMs : budget.creditMs + gained;
    budget.updatedMs = nowMs;
}

bool CallerLineBudget::periodOver(const Budget& budget, uint64_t nowMs) const
{
    return !budget.reported || (nowMs >= budget.reportedMs && nowMs - budget.reportedMs >= limits.reportPeriodMs);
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
    return budget.creditMs == fullCreditMs && budget.heldBack == 0 && periodOver(budget, nowMs);
}

void CallerLineBudget::takeIfDue(Budget& budget, uint64_t nowMs, bool everything,
                                 std::vector<HeldBack>& out) const
{
    if (budget.heldBack == 0 || !(everything || reportDue(budget, nowMs)))
        return;
    out.push_back({budget.caller, budget.heldBack});
    budget.heldBack = 0;
    budget.reported = true;
    budget.reportedMs = nowMs;
}

} // namespace vpncmgr
