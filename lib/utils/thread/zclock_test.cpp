#include "utils/thread/zclock.h"

#include "utils/thread/test_actor.h"
#include "utils/thread/test_clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using namespace std::chrono_literals;
namespace tiny = zanto::tiny;

TEST(MillisecTest, RoundsMicrosecondsToTheNearestMillisecond)
{
    struct Case {
        int64_t sec;
        long usec;
        int64_t expected;
    };
    const Case cases[] = {
        {1700000000, 123499, 1700000000123}, {1700000000, 123500, 1700000000124},
        {1700000000, 0, 1700000000000},      {1700000000, 999499, 1700000000999},
        {1700000000, 999500, 1700000001000}, // rounds into the next second
    };
    zt::test::FakeClock clock;
    for (const Case& c : cases) {
        clock.setWall(c.sec, c.usec * 1000);
        EXPECT_EQ(tiny::millisec64(), c.expected) << c.usec;
        EXPECT_EQ(tiny::millisec(), static_cast<uint32_t>(c.expected)) << "wraps modulo 2^32";
    }
}

TEST(GetMs64Test, FollowsTheMonotonicClockAndIsNeverZero)
{
    zt::test::FakeClock clock;
    clock.setMonotonicMs(0);
    const uint64_t first = tiny::getMs64();
    EXPECT_NE(first, 0u);
    clock.setMonotonicMs(2500);
    EXPECT_EQ(tiny::getMs64() - first, 2500u);

    clock.shiftWall(-86400); // the wall clock does not move it
    EXPECT_EQ(tiny::getMs64() - first, 2500u);
}

// A time-out of n ms from the rounded-up reading has not passed 1 ns before n ms of the clock,
// wherever in a millisecond it started, and has passed a millisecond later at the latest.
TEST(GetMs64Test, ATimeOutFromTheRoundedUpReadingLastsItsWholeLength)
{
    constexpr uint64_t kMs = 1000000;
    constexpr uint64_t kTimeOutMs = 5;
    const uint64_t startsIntoAMillisecond[] = {0, 1, 500000, 999999}; // ns
    zt::test::FakeClock clock;
    for (uint64_t into : startsIntoAMillisecond) {
        SCOPED_TRACE(testing::Message() << "started " << into << " ns into a millisecond");
        const uint64_t start = 7000 * kMs + into;
        clock.setMonotonicNs(start);
        const uint64_t deadline = tiny::getMs64RoundedUp() + kTimeOutMs;
        clock.setMonotonicNs(start + kTimeOutMs * kMs - 1);
        EXPECT_LT(tiny::getMs64(), deadline) << "1 ns before its end";
        clock.setMonotonicNs(start + (kTimeOutMs + 1) * kMs);
        EXPECT_GE(tiny::getMs64(), deadline) << "a millisecond after its end";
    }
}

TEST(GetMs64Test, SystemClockAdvances)
{
    const uint64_t before = tiny::getMs64();
    tiny::msleep(20, true);
    EXPECT_GE(tiny::getMs64() - before, 20u);
}

extern "C" void ignoreSignal(int) {}

// A signal arrives repeatedly during the sleep: with resume the sleep still lasts its time,
// without it the first signal ends it.
TEST(MsleepTest, ResumeDecidesWhetherASignalEndsTheSleep)
{
    struct sigaction action {};
    action.sa_handler = ignoreSignal;
    sigemptyset(&action.sa_mask);
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

    for (bool resume : {true, false}) {
        zt::test::Actor sleeper;
        std::chrono::steady_clock::duration slept{};
        // Without resume the sleep is long: the first signal, however late, must end it.
        const auto length = resume ? 250ms : 20000ms;
        sleeper.post([&] {
            auto start = std::chrono::steady_clock::now();
            tiny::msleep(static_cast<int>(length.count()), resume);
            slept = std::chrono::steady_clock::now() - start;
        });
        while (!sleeper.idleWithin(20ms))
            pthread_kill(static_cast<pthread_t>(sleeper.id()), SIGUSR1);
        if (resume)
            EXPECT_GE(slept, length);
        else
            EXPECT_LT(slept, length);
    }
    sigaction(SIGUSR1, &previous, nullptr);
}

TEST(NamesTest, MonthAndDayNames)
{
    const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (int i = 0; i < 12; ++i) {
        EXPECT_STREQ(tiny::getMonthName(i), months[i]);
        EXPECT_EQ(tiny::getMonthNum(months[i]), i);
    }
    const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    for (int i = 0; i < 7; ++i)
        EXPECT_STREQ(tiny::getDayName(i), days[i]);

    EXPECT_STREQ(tiny::getMonthName(12), "Jan");
    EXPECT_STREQ(tiny::getMonthName(-1), "Jan");
    EXPECT_STREQ(tiny::getDayName(7), "Sun");
    EXPECT_STREQ(tiny::getDayName(-3), "Sun");
    EXPECT_EQ(tiny::getMonthNum("dec"), 11);
    EXPECT_EQ(tiny::getMonthNum("DEC"), 11);
    EXPECT_EQ(tiny::getMonthNum("xyz"), 0);
    EXPECT_EQ(tiny::getMonthNum("Decem"), 0);
    EXPECT_EQ(tiny::getMonthNum(nullptr), 0);
}

// Runs with the given TZ and restores the previous one.
class ScopedTz {
public:
    explicit ScopedTz(const char* tz)
    {
        const char* old = getenv("TZ");
        hadOld_ = old != nullptr;
        if (old) old_ = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~ScopedTz()
    {
        if (hadOld_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool hadOld_ = false;
    std::string old_;
};

TEST(TimezoneOffsetTest, MinutesFromUtcAcrossDayAndYearBoundaries)
{
    struct Case {
        const char* tz;
        time_t t;
        int expected;
    };
    const time_t dec31_2023_2000utc = 1704052800; // 2023-12-31 20:00:00 UTC
    const time_t jan1_2024_0200utc = 1704074400;  // 2024-01-01 02:00:00 UTC
    const time_t jun15_2024_1200utc = 1718452800; // 2024-06-15 12:00:00 UTC
    const Case cases[] = {
        {"UTC0", jun15_2024_1200utc, 0},
        {"JST-9", jun15_2024_1200utc, 540},
        {"JST-9", dec31_2023_2000utc, 540}, // local time is already next year
        {"EST5", jan1_2024_0200utc, -300},  // local time is still last year
        {"IST-5:30", jun15_2024_1200utc, 330},
        {"NZST-12NZDT,M9.5.0,M4.1.0/3", jun15_2024_1200utc, 720},
        {"NZST-12NZDT,M9.5.0,M4.1.0/3", dec31_2023_2000utc, 780},
        {"HST10", 1718409600 /* 2024-06-15 00:00 UTC */, -600}, // local is the day before
    };
    for (const Case& c : cases) {
        ScopedTz tz(c.tz);
        EXPECT_EQ(tiny::timezoneOffset(c.t), c.expected) << c.tz << " at " << c.t;
    }
}

} // namespace
