// The bound on what one local user's calls may write to a log, so that a user who calls the
// service at full speed cannot rotate root's history out of it. Each caller (the uid of the
// calling program, CallerScope) draws the bytes of its lines from a budget of its own: a burst,
// refilled at a steady rate. A line beyond it is held back and counted, and the count is handed
// out for a report line at most once per period per caller, as held-back repetitions are.
// Root's calls and the service's own lines are never held back.
//
// At most kTrackedCallers callers have a budget of their own; the lines of callers beyond
// them share one more. A budget that is full again and has nothing left to report is as good
// as a new one, so its place is taken by the next caller that needs one.
//
// One leaf lock: nothing is logged or called while it is held, so lines may be counted under
// any other lock of the program.
#pragma once

#include "tunnelsvc/src/logs/caller_scope.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace vpncmgr {

class CallerLineBudget {
public:
    struct Limits {
        uint64_t burstBytes;     // what a caller may write at once
        uint64_t bytesPerSecond; // what its budget gains each second
        uint64_t reportPeriodMs; // a caller's count is handed out at most once per period
    };

    // The service's limits, counted in the bytes a line takes on disk (its text, stamp, event
    // name, end and index entry: kLineOverheadBytes more than its message). A program that
    // polls the status, connects and answers a certificate question writes lines of about 100
    // bytes, a few per call and a few calls a minute; many programs of one user starting at
    // once write some kilobytes. So 128 KiB at once and 2 KiB a second never hold back such
    // use, while ten minutes of a flood write at most 1.4 MB to each log, far below the two
    // 10,000,000-byte copies that hold root's history.
    static constexpr Limits kServiceLimits{128 * 1024, 2048, 5000};
    static constexpr uint64_t kLineOverheadBytes = 23 + 12 + 1 + 8; // stamp, "{vpnClient} ", end, index
    static constexpr size_t kTrackedCallers = 32;
    // The caller of a report for the shared budget of the callers beyond kTrackedCallers.
    static constexpr int64_t kOtherCallers = CallerScope::kNoCaller + 1;

    struct HeldBack {
        int64_t caller;
        uint64_t lines;
        bool operator==(const HeldBack&) const = default;
    };

    explicit CallerLineBudget(Limits limits = kServiceLimits);

    // Lines that are never held back: the service's own (no caller) and root's.
    static bool exempt(int64_t caller) { return caller == CallerScope::kNoCaller || caller == 0; }

    // Whether a line of the caller whose message has messageBytes may be written at nowMs (a
    // monotonic clock); a line that may not is counted as held back.
    bool admit(int64_t caller, uint64_t messageBytes, uint64_t nowMs);

    // The counts due for a report at nowMs, which start again from zero: each caller's whose
    // last report is at least a period old; with everything, every count (at the end).
    std::vector<HeldBack> takeDue(uint64_t nowMs, bool everything);

private:
    struct Budget {
        int64_t caller = CallerScope::kNoCaller; // kNoCaller: a free place
        uint64_t credit = 0;                     // in thousandths of a byte
        uint64_t updatedMs = 0;                  // when credit was last refilled
        uint64_t heldBack = 0;
        bool reported = false;
        uint64_t reportedMs = 0;
    };

    Budget* budgetOf(int64_t caller, uint64_t nowMs);
    void refill(Budget& budget, uint64_t nowMs) const;
    // No report yet, or the last one at least a period before nowMs.
    bool periodOver(const Budget& budget, uint64_t nowMs) const;
    bool reportDue(const Budget& budget, uint64_t nowMs) const;
    bool reusable(Budget& budget, uint64_t nowMs) const;
    void takeIfDue(Budget& budget, uint64_t nowMs, bool everything, std::vector<HeldBack>& out) const;

    const Limits limits;
    const uint64_t fullCredit;
    std::mutex mutex;
    std::array<Budget, kTrackedCallers> budgets;
    Budget others; // shared by the callers that find no place of their own
};

} // namespace vpncmgr
