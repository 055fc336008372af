/*
 * Checks Time's schedule helpers against tables of expected instants, each built by at() as a
 * local time under the UTC zone that SetUp installs and TearDown undoes. The cases sit on the
 * edges the helpers must handle: the scheduled minute itself, which counts as passed, one second
 * before it, a year end and a leap day. ZeroMeansNow checks a time of 0 against the clock instead
 * of a table.
 */
#include "utils/thread/ztime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace {

using zanto::utils::Time;

// The calendar tables below are written in UTC.
class TimeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // nextHour counts whole hours of the epoch without the zone, so in a zone whose offset is
        // not whole hours at() would not match it; tzset makes mktime read the new TZ at once.
        setenv("TZ", "UTC0", 1);
        tzset();
    }
    void TearDown() override
    {
        // An unset TZ is put back as unset, not given a value, so later tests see the zone as the
        // process had it.
        if (hadTz_)
            setenv("TZ", oldTz_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

    // Local time in the zone in force.
    static time_t at(int year, int month, int day, int hour, int minute, int second = 0)
    {
        // Zero-filled, then normalised by mktime, which ignores tm_wday and tm_yday; tm_isdst -1
        // lets mktime decide on daylight saving itself.
        struct tm t {};
        t.tm_year = year - 1900;
        t.tm_mon = month - 1;
        t.tm_mday = day;
        t.tm_hour = hour;
        t.tm_min = minute;
        t.tm_sec = second;
        t.tm_isdst = -1;
        return mktime(&t);
    }

private:
    // Read when the fixture is built, before SetUp changes TZ. oldTz_ copies the text because
    // setenv may invalidate getenv's pointer, and the three fields depend on this declaration
    // order.
    const char* tzAtStart_ = getenv("TZ");
    bool hadTz_ = tzAtStart_ != nullptr;
    std::string oldTz_ = tzAtStart_ ? tzAtStart_ : "";
};

TEST_F(TimeTest, LeapYears)
{
    struct Case {
        int year;
        bool leap;
    };
    // Below 1500 a year counts from 1900, so 100 is 2000 and 0 is 1900: 2000 and 1600 divide by
    // 400 and are leap, while 1900 and 2100 divide by 100 only.
    const Case cases[] = {
        {100, true}, // 2000, counted from 1900
        {124, true}, // 2024
        {0, false},  // 1900
        {1900, false}, {2000, true}, {2024, true}, {2023, false}, {2100, false}, {1600, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Time::leapYear(c.year), c.leap) << c.year;
}

TEST_F(TimeTest, NextDay)
{
    struct Case {
        time_t now;
        unsigned minute, hour;
        time_t expected;
    };
    // 14:30:10 is inside the scheduled 14:30 minute, so that minute counts as passed and tomorrow
    // is chosen; 14:29:59 still gets today.
    const Case cases[] = {
        {at(2024, 5, 15, 14, 30, 10), 30, 14, at(2024, 5, 16, 14, 30)}, // within the minute: tomorrow
        {at(2024, 5, 15, 14, 29, 59), 30, 14, at(2024, 5, 15, 14, 30)},
        {at(2024, 5, 15, 15, 0), 30, 14, at(2024, 5, 16, 14, 30)},
        {at(2024, 5, 15, 13, 45), 30, 14, at(2024, 5, 15, 14, 30)},
        {at(2024, 12, 31, 23, 0), 0, 1, at(2025, 1, 1, 1, 0)}, // across the year
        {at(2024, 2, 28, 12, 0), 0, 6, at(2024, 2, 29, 6, 0)}, // leap day
    };
    for (const Case& c : cases)
        EXPECT_EQ(Time::nextDay(c.now, c.minute, c.hour), c.expected) << c.now;
}

TEST_F(TimeTest, NextWeek)
{
    // 2024-05-15 is a Wednesday (weekday 3); 2024-05-19 a Sunday (weekday 7).
    struct Case {
        time_t now;
        unsigned minute, hour, weekday;
        time_t expected;
    };
    // 2024-12-30 is a Monday, so the next Wednesday midnight is 2025-01-01.
    const Case cases[] = {
        {at(2024, 5, 15, 10, 0), 0, 9, 5, at(2024, 5, 17, 9, 0)},   // later this week
        {at(2024, 5, 15, 10, 0), 0, 11, 3, at(2024, 5, 15, 11, 0)}, // today, later
        {at(2024, 5, 15, 10, 0), 0, 10, 3, at(2024, 5, 22, 10, 0)}, // today, this minute: next week
        {at(2024, 5, 15, 10, 0), 0, 9, 3, at(2024, 5, 22, 9, 0)},   // today, earlier
        {at(2024, 5, 15, 10, 0), 15, 8, 1, at(2024, 5, 20, 8, 15)}, // Monday is behind us
        {at(2024, 5, 19, 10, 0), 0, 12, 7, at(2024, 5, 19, 12, 0)}, // Sunday counts as 7
        {at(2024, 5, 19, 10, 0), 0, 12, 1, at(2024, 5, 20, 12, 0)},
        {at(2024, 12, 30, 10, 0), 0, 0, 3, at(2025, 1, 1, 0, 0)}, // across the year
    };
    for (const Case& c : cases)
        EXPECT_EQ(Time::nextWeek(c.now, c.minute, c.hour, c.weekday), c.expected) << c.now;
}

TEST_F(TimeTest, NextMonth)
{
    struct Case {
        time_t now;
        unsigned minute, hour, day;
        time_t expected;
    };
    const Case cases[] = {
        {at(2024, 5, 15, 10, 0), 0, 9, 20, at(2024, 5, 20, 9, 0)},
        {at(2024, 5, 15, 10, 0), 0, 9, 10, at(2024, 6, 10, 9, 0)},
        {at(2024, 5, 15, 10, 0), 0, 11, 15, at(2024, 5, 15, 11, 0)},
        {at(2024, 5, 15, 10, 0), 0, 10, 15, at(2024, 6, 15, 10, 0)},
        {at(2024, 5, 15, 10, 0), 59, 9, 15, at(2024, 6, 15, 9, 59)},
        {at(2024, 12, 20, 10, 0), 0, 0, 1, at(2025, 1, 1, 0, 0)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Time::nextMonth(c.now, c.minute, c.hour, c.day), c.expected) << c.now;
}

TEST_F(TimeTest, NextHourAndNextYear)
{
    // On the hour with minute 0, the current hour counts as passed; 10:30 against minute 30
    // likewise gives 11:30.
    EXPECT_EQ(Time::nextHour(at(2024, 5, 15, 10, 0), 0), at(2024, 5, 15, 11, 0)) << "exactly on the hour";
    EXPECT_EQ(Time::nextHour(at(2024, 5, 15, 10, 15), 30), at(2024, 5, 15, 10, 30));
    EXPECT_EQ(Time::nextHour(at(2024, 5, 15, 10, 45), 30), at(2024, 5, 15, 11, 30));
    EXPECT_EQ(Time::nextHour(at(2024, 5, 15, 10, 30), 30), at(2024, 5, 15, 11, 30));
    EXPECT_EQ(Time::nextYear(at(2024, 5, 15, 10, 45)), at(2025, 1, 1, 0, 0));
    EXPECT_EQ(Time::nextYear(at(2024, 12, 31, 23, 59, 59)), at(2025, 1, 1, 0, 0));
}

TEST_F(TimeTest, ZeroMeansNow)
{
    // before is read ahead of the call, so the helper's own now is never earlier than it.
    const time_t before = time(nullptr);
    const time_t next = Time::nextHour(0, 0);
    EXPECT_GT(next, before);
    EXPECT_LE(next, before + 3600);
    int64_t stored = 0;
    EXPECT_GE(Time::time(&stored), before);
    EXPECT_GE(stored, before);
}

} // namespace
