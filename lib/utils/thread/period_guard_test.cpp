/*
 * Tests PeriodGuard against FakeClock, so time moves only when a test calls pass() and each
 * expected value is an exact count of seconds. The cases cover every mode, the default list, a
 * stopped guard, changePeriod and copying.
 */
#include "utils/thread/period_guard.h"

#include "utils/thread/test_clock.h"

#include <gtest/gtest.h>

namespace {

using zanto::tiny::PeriodGuard;

// gtest builds one fixture per test, so clock_ is installed before each guard is built and removed
// after the test ends.
class PeriodGuardTest : public ::testing::Test {
protected:
    // Advances the fake monotonic clock by whole seconds.
    void pass(uint64_t seconds) { clock_.advanceSeconds(seconds); }

    zt::test::FakeClock clock_;
};

TEST_F(PeriodGuardTest, PeriodicCatchesUpWithoutDrift)
{
    // Period 10 checked at 35 s: the first three checks fire and move the start to 10, 20 and 30
    // s. The fourth check sees 5 s and does not fire.
    PeriodGuard guard(10, PeriodGuard::PgPeriodic, true);
    pass(35);
    long elapsed = -1;
    EXPECT_TRUE(guard.hasPeriodOccured(&elapsed));
    EXPECT_EQ(elapsed, 35);
    EXPECT_TRUE(guard.hasPeriodOccured(&elapsed));
    EXPECT_EQ(elapsed, 25);
    EXPECT_TRUE(guard.hasPeriodOccured());
    EXPECT_FALSE(guard.hasPeriodOccured(&elapsed));
    EXPECT_EQ(elapsed, 5);
    pass(4);
    EXPECT_FALSE(guard.hasPeriodOccured());
    // The start is now at 30 s, so the next firing is due at 40 s. A guard that restarted from the
    // check would not fire until 45 s.
    pass(1); // 40 s after the start
    EXPECT_TRUE(guard.hasPeriodOccured());
}

// Each check made 5 s after the last one resets the start, so 30 s pass without firing. Only a 12
// s gap reaches the 10 s period, and later checks then keep firing.
TEST_F(PeriodGuardTest, IdleFiresOnlyAfterAQuietPeriodAndStaysFired)
{
    PeriodGuard guard(10, PeriodGuard::PgIdle, true);
    for (int i = 0; i < 6; ++i) {
        pass(5);
        EXPECT_FALSE(guard.hasPeriodOccured()) << "check " << i;
    }
    pass(12);
    EXPECT_TRUE(guard.hasPeriodOccured());
    pass(1);
    EXPECT_TRUE(guard.hasPeriodOccured());
    guard.start();
    EXPECT_FALSE(guard.hasPeriodOccured());
}

TEST_F(PeriodGuardTest, OnceStaysPassedUntilRestarted)
{
    PeriodGuard guard(10, PeriodGuard::PgOnce, true);
    pass(9);
    EXPECT_FALSE(guard.hasPeriodOccured());
    pass(1);
    EXPECT_TRUE(guard.hasPeriodOccured());
    pass(100);
    long elapsed = 0;
    EXPECT_TRUE(guard.hasPeriodOccured(&elapsed));
    EXPECT_EQ(elapsed, 110);
    // Remaining time is 10 - 110, and it goes on falling because PgOnce never moves the start.
    EXPECT_EQ(guard.getRemainingTime(), -100);
    guard.start();
    EXPECT_FALSE(guard.hasPeriodOccured());
    EXPECT_EQ(guard.getRemainingTime(), 10);
}

// The check at 15 s becomes the new start, so the next firing comes at 25 s. A PgPeriodic guard
// would fire again at 20 s.
TEST_F(PeriodGuardTest, RestartStartsTheNextPeriodAtTheCheck)
{
    PeriodGuard guard(10, PeriodGuard::PgRestart, true);
    pass(15);
    EXPECT_TRUE(guard.hasPeriodOccured());
    pass(9);
    EXPECT_FALSE(guard.hasPeriodOccured()) << "the new period runs from the check, not from 10 s";
    pass(1);
    EXPECT_TRUE(guard.hasPeriodOccured());
}

// Each gap is checked 1 s short of its period and then exactly at it. This shows the list
// advancing 0, 10, 60, 300 and then repeating 300.
TEST_F(PeriodGuardTest, DefaultListFiresAtOnceThenAfter10And60ThenEvery300)
{
    PeriodGuard guard(PeriodGuard::DEFAULT_PERIOD_LIST);
    EXPECT_TRUE(guard.hasPeriodOccured());
    const uint64_t gaps[] = {10, 60, 300, 300, 300};
    for (uint64_t gap : gaps) {
        pass(gap - 1);
        EXPECT_FALSE(guard.hasPeriodOccured()) << gap;
        pass(1);
        EXPECT_TRUE(guard.hasPeriodOccured()) << gap;
    }
    // start() goes back to the head of the list.
    guard.start();
    EXPECT_TRUE(guard.hasPeriodOccured());
    pass(10);
    EXPECT_TRUE(guard.hasPeriodOccured());
}

// With startTime_ at 0, every query reports 0 and nothing fires, both before start() and after
// stop().
TEST_F(PeriodGuardTest, StoppedGuardReportsNothing)
{
    PeriodGuard guard(10, PeriodGuard::PgPeriodic, false);
    pass(100);
    long elapsed = -1;
    EXPECT_FALSE(guard.hasPeriodOccured(&elapsed));
    EXPECT_EQ(elapsed, 0);
    EXPECT_EQ(guard.getElapsedTime(), 0);
    EXPECT_EQ(guard.getRemainingTime(), 0);

    guard.start();
    pass(3);
    EXPECT_EQ(guard.getElapsedTime(), 3);
    EXPECT_EQ(guard.getRemainingTime(), 7);
    guard.stop();
    pass(30);
    EXPECT_FALSE(guard.hasPeriodOccured(&elapsed));
    EXPECT_EQ(elapsed, 0);
    EXPECT_EQ(guard.getElapsedTime(), 0);
    EXPECT_EQ(guard.getRemainingTime(), 0);
}

// The new period applies to the period already running: 20 s have passed, which is at least 15, so
// the guard fires without a restart.
TEST_F(PeriodGuardTest, ChangePeriodAppliesToTheRunningPeriod)
{
    PeriodGuard guard(100, PeriodGuard::PgOnce, true);
    pass(20);
    EXPECT_FALSE(guard.hasPeriodOccured());
    guard.changePeriod(15);
    EXPECT_TRUE(guard.hasPeriodOccured());
}

// The copy and the assigned guard both carry the start from 0 s, so all of them fire at 10 s.
// stop() then clears only original's start.
TEST_F(PeriodGuardTest, CopiesCarryTheStateButNotTheLock)
{
    PeriodGuard original(10, PeriodGuard::PgOnce, true);
    pass(6);
    PeriodGuard copy(original);
    PeriodGuard assigned(99, PeriodGuard::PgPeriodic, false);
    assigned = original;
    pass(4);
    EXPECT_TRUE(copy.hasPeriodOccured());
    EXPECT_TRUE(assigned.hasPeriodOccured());
    original.stop();
    EXPECT_TRUE(copy.hasPeriodOccured()) << "copies are independent";
}

} // namespace
