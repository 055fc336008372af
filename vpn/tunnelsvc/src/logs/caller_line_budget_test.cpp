// The bound on one caller's lines, on a clock the test sets: the burst and its refill by the
// bytes of the lines, the held-back counts and their period, the lines that are never held
// back, the bounded table of callers, and callers on several threads at once.
#include "tunnelsvc/src/logs/caller_line_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace vpncmgr {
namespace {

using HeldBack = CallerLineBudget::HeldBack;

// Small limits, so that every step of the rule shows in a few lines: lines that take 100
// bytes on disk, three of them at once, one more per second, a count reported at most every 5 s.
constexpr uint64_t kLineBytes = 100;
constexpr uint64_t kMessageBytes = kLineBytes - CallerLineBudget::kLineOverheadBytes;
constexpr uint64_t kMsPerLine = 1000;
constexpr CallerLineBudget::Limits kSmall{3 * kLineBytes, kLineBytes, 5000};
constexpr int64_t kUser = 65534;
constexpr int64_t kOtherUser = 1000;

// How many of `lines` lines of the caller at nowMs were admitted.
int admitted(CallerLineBudget& budget, int64_t caller, uint64_t nowMs, int lines,
             uint64_t messageBytes = kMessageBytes)
{
    int n = 0;
    for (int i = 0; i < lines; ++i)
        n += budget.admit(caller, messageBytes, nowMs) ? 1 : 0;
    return n;
}

TEST(CallerLineBudget, ABurstThenOneLinePerRefillAndNeverMoreThanTheBurst)
{
    struct Step {
        uint64_t atMs;
        int lines;
        int admitted;
    };
    // From t = 1000 s on, a steady clock.
    const Step steps[] = {
        {1000000, 5, 3},                   // the burst
        {1000999, 1, 0},                   // not yet a whole line of refill
        {1001000, 2, 1},                   // one line a second
        {1003500, 3, 2},                   // two and a half seconds: two lines, the half stays
        {1004000, 1, 1},                   // the half and another half
        {1004000, 1, 0}, {1104000, 10, 3}, // a long pause refills the burst, no more
        {1104000, 1, 0},
    };
    CallerLineBudget budget(kSmall);
    uint64_t held = 0;
    for (const Step& step : steps) {
        EXPECT_EQ(admitted(budget, kUser, step.atMs, step.lines), step.admitted)
            << "at " << step.atMs << " ms";
        held += static_cast<uint64_t>(step.lines - step.admitted);
    }
    EXPECT_EQ(budget.takeDue(1104000, true), (std::vector<HeldBack>{{kUser, held}}));
}

TEST(CallerLineBudget, ALineCostsItsBytesOnDisk)
{
    CallerLineBudget budget(kSmall);
    // Two and a half lines' worth, then half a line left: a short line fits, a normal one not.
    EXPECT_EQ(admitted(budget, kUser, 0, 1, kMessageBytes + 150), 1);
    EXPECT_EQ(admitted(budget, kUser, 0, 1), 0);
    EXPECT_EQ(admitted(budget, kUser, 0, 1, kMessageBytes - 50), 1);
    EXPECT_EQ(admitted(budget, kUser, 0, 1, 0), 0);
    // Half a second brings half a line.
    EXPECT_EQ(admitted(budget, kUser, 500, 1, kMessageBytes - 50), 1);
    EXPECT_EQ(budget.takeDue(500, true), (std::vector<HeldBack>{{kUser, 2}}));
    // A line longer than the burst never fits.
    EXPECT_EQ(admitted(budget, kOtherUser, 0, 1, 3 * kLineBytes), 0);
}

TEST(CallerLineBudget, HeldBackCountsAreReportedOncePerPeriodAndStartAgain)
{
    CallerLineBudget budget(kSmall);
    EXPECT_EQ(admitted(budget, kUser, 0, 10), 3);
    EXPECT_EQ(budget.takeDue(0, false), (std::vector<HeldBack>{{kUser, 7}}));
    // Taken: the next report holds only what came after it, and not within the period.
    EXPECT_EQ(admitted(budget, kUser, 1000, 4), 1);
    EXPECT_EQ(admitted(budget, kUser, 1500, 2), 0);
    EXPECT_TRUE(budget.takeDue(4999, false).empty());
    EXPECT_EQ(budget.takeDue(5000, false), (std::vector<HeldBack>{{kUser, 5}}));
    // Nothing held back since: nothing to report, also at the end.
    EXPECT_TRUE(budget.takeDue(20000, false).empty());
    EXPECT_TRUE(budget.takeDue(20000, true).empty());
    // At the end every count is taken, whatever its period.
    EXPECT_EQ(admitted(budget, kUser, 20000, 9), 3);
    EXPECT_EQ(budget.takeDue(20001, false), (std::vector<HeldBack>{{kUser, 6}}));
    EXPECT_EQ(admitted(budget, kUser, 20002, 9), 0);
    EXPECT_TRUE(budget.takeDue(20003, false).empty());
    EXPECT_EQ(budget.takeDue(20003, true), (std::vector<HeldBack>{{kUser, 9}}));
}

TEST(CallerLineBudget, FirstReportOfACallerComesAtOnceAndEachCallerHasItsOwnCount)
{
    CallerLineBudget budget(kSmall);
    EXPECT_EQ(admitted(budget, kUser, 0, 7), 3);
    EXPECT_EQ(admitted(budget, kOtherUser, 100, 5), 3);
    EXPECT_EQ(budget.takeDue(1000, false), (std::vector<HeldBack>{{kUser, 4}, {kOtherUser, 2}}));
}

TEST(CallerLineBudget, RootAndTheServiceAreNeverHeldBackNorCounted)
{
    CallerLineBudget budget(kSmall);
    for (const int64_t caller : {CallerScope::kNoCaller, int64_t{0}}) {
        EXPECT_TRUE(CallerLineBudget::exempt(caller)) << caller;
        EXPECT_EQ(admitted(budget, caller, 0, 1000), 1000) << caller;
    }
    for (const int64_t caller : {int64_t{-1}, int64_t{1}, kUser})
        EXPECT_FALSE(CallerLineBudget::exempt(caller)) << caller;
    // Nor do they take from anybody's budget.
    EXPECT_EQ(admitted(budget, kUser, 0, 5), 3);
    EXPECT_EQ(budget.takeDue(0, true), (std::vector<HeldBack>{{kUser, 2}}));
}

TEST(CallerLineBudget, CallersBeyondTheTableShareOneBudgetUntilPlacesAreFreeAgain)
{
    constexpr int64_t kFirst = 2000;
    constexpr int64_t kTracked = CallerLineBudget::kTrackedCallers;
    CallerLineBudget budget(kSmall);
    // Every tracked caller spends its burst, so none of their places can be taken.
    for (int64_t caller = kFirst; caller < kFirst + kTracked; ++caller)
        ASSERT_EQ(admitted(budget, caller, 0, 4), 3) << caller;
    // Five more callers: one shared burst between them.
    int late = 0;
    for (int64_t caller = kFirst + kTracked; caller < kFirst + kTracked + 5; ++caller)
        late += admitted(budget, caller, 0, 2);
    EXPECT_EQ(late, 3);

    std::vector<HeldBack> expected;
    for (int64_t caller = kFirst; caller < kFirst + kTracked; ++caller)
        expected.push_back({caller, 1});
    expected.push_back({CallerLineBudget::kOtherCallers, 7});
    EXPECT_EQ(budget.takeDue(0, false), expected);

    // Once the tracked budgets are full again and reported, a new caller has a burst of its own.
    const uint64_t later = 3 * kMsPerLine + kSmall.reportPeriodMs;
    EXPECT_EQ(admitted(budget, 9999, later, 4), 3);
    EXPECT_EQ(budget.takeDue(later, false), (std::vector<HeldBack>{{9999, 1}}));
}

TEST(CallerLineBudget, APlaceWithACountStillToReportIsNotTaken)
{
    constexpr int64_t kFirst = 3000;
    constexpr int64_t kTracked = CallerLineBudget::kTrackedCallers;
    CallerLineBudget budget(kSmall);
    for (int64_t caller = kFirst; caller < kFirst + kTracked; ++caller)
        ASSERT_EQ(admitted(budget, caller, 0, 4), 3) << caller;
    // Full again, but the held-back lines are not reported yet: their places stay.
    const uint64_t later = 100 * kMsPerLine;
    EXPECT_EQ(admitted(budget, 9999, later, 4), 3);
    std::vector<HeldBack> due = budget.takeDue(later, false);
    ASSERT_FALSE(due.empty());
    EXPECT_EQ(due.back(), (HeldBack{CallerLineBudget::kOtherCallers, 1}));
    EXPECT_EQ(due.size(), static_cast<size_t>(kTracked) + 1);
}

TEST(CallerLineBudget, LinesOfOneCallerOnManyThreadsAreEachAdmittedOrCountedOnce)
{
    constexpr int kThreads = 8;
    constexpr int kLinesEach = 2000;
    constexpr CallerLineBudget::Limits kLimits{500 * kLineBytes, kLineBytes, 5000};
    CallerLineBudget budget(kLimits);
    std::atomic<int> admittedLines{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] { admittedLines += admitted(budget, kUser, 0, kLinesEach); });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(admittedLines.load(), 500);
    EXPECT_EQ(budget.takeDue(0, true), (std::vector<HeldBack>{{kUser, kThreads * kLinesEach - 500}}));
}

} // namespace
} // namespace vpncmgr
