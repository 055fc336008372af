/*
 * Checks ZDateTime's calendar arithmetic and binding rules against outside references and
 * hand-made tables. The field tests run Python's datetime and GNU date as child processes on many
 * random instants, write one line of fields per instant, and compare each line with the same
 * fields read back through gmTime and the ZDateTime getters. The seed is printed and traced so a
 * failing run can be repeated. Other tests use fixed cases for range clamping, leap years, week
 * numbers, setItem, fixed offsets, overflow, intervals, an injected clock source and the machine's
 * local time under a zone set by GlibcZone.
 */
#include "timezone/date_time.h"

#include "test_support.h"
#include "timezone/zone_test_support.h"
#include "utils/thread/zclock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <sstream>

namespace zanto::timezone {
namespace {

using test::GlibcZone;
using test::lines;
using zt::test::runCommand;

// year1601 is the lowest supported instant; year10000 is used as an exclusive upper limit where
// Python is the reference, because Python's datetime stops at the year 9999.
constexpr int64_t year1601 = ZDateTime::minValue;
constexpr int64_t year10000 = 253402300800LL; // 10000-01-01T00:00:00Z

// A fresh nondeterministic seed on every run; it is printed to stdout and also added to the
// failure trace by each caller, so a failing sequence can be replayed by fixing it.
unsigned testSeed()
{
    const unsigned seed = std::random_device{}();
    std::printf("seed %u\n", seed);
    return seed;
}

// Builds the line that the Python script and the date format both print, so the two can be
// compared as strings. The calendar fields come from gmTime, while the weekday, day of year and
// week come from a ZDateTime made with from64, so both paths are checked against UTC.
std::string fieldsText(int64_t t)
{
    struct tm f;
    ZDateTime::gmTime(t, &f);
    const ZDateTime d = ZDateTime::from64(t);
    std::ostringstream out;
    // tm_year counts from 1900 and tm_mon from 0, while the references print the full year and a
    // 1-based month. DayOfWeek runs Monday 1 to Sunday 7, like isoweekday and %u, and getDayOfYear
    // is 0-based, so it gets 1 added to match tm_yday in Python and %j.
    out << f.tm_year + 1900 << ' ' << f.tm_mon + 1 << ' ' << f.tm_mday << ' ' << f.tm_hour << ' ' << f.tm_min
        << ' ' << f.tm_sec << ' ' << d.getDayOfWeek() << ' ' << d.getDayOfYear() + 1 << ' '
        << d.getWeekNumber(ZDateTime::MONDAY);
    return out.str();
}

// Python's datetime: fields, ISO weekday, day of year and ISO week of each instant.
TEST(ZDateTimeCalendarTest, FieldsMatchPythonDatetime)
{
    const unsigned seed = testSeed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    std::uniform_int_distribution<int64_t> any(year1601, year10000 - 1);
    // Fixed instants at both ends of the compared range and at -1, one second before the epoch,
    // where a negative count must fall back into the previous day rather than round toward zero.
    std::vector<int64_t> instants = {year1601, 0, -1, 951782400, 951868800, 4107456000LL, year10000 - 1};
    for (int i = 0; i < 3000; ++i)
        instants.push_back(any(rng));
    std::string input;
    for (int64_t t : instants)
        input += std::to_string(t) + "\n";

    // Adding a timedelta to a naive 1970 epoch makes Python compute plain proleptic Gregorian UTC
    // fields with no zone involved. timetuple().tm_yday is 1-based and isocalendar()[1] is the ISO
    // week.
    const char* script = "import sys, datetime\n"
                         "e = datetime.datetime(1970, 1, 1)\n"
                         "for line in sys.stdin:\n"
                         "    d = e + datetime.timedelta(seconds=int(line))\n"
                         "    print(d.year, d.month, d.day, d.hour, d.minute, d.second, d.isoweekday(),\n"
                         "          d.timetuple().tm_yday, d.isocalendar()[1])\n";
    // The instants go to the script on stdin, one per line, and it prints exactly one line per
    // instant.
    const auto result = runCommand({"/usr/bin/python3", "-c", script}, input);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const auto expected = lines(result.out);
    // The counts must agree before the lines are compared index by index.
    ASSERT_EQ(expected.size(), instants.size());
    for (size_t i = 0; i < instants.size(); ++i) {
        ASSERT_EQ(fieldsText(instants[i]), expected[i]) << "instant " << instants[i];
        // Back through mkTime, and with fields pushed out of range by whole days and months.
        struct tm f;
        // Round trip: feeding the fields that gmTime gives back into mkTime must return the same
        // instant.
        ZDateTime::gmTime(instants[i], &f);
        struct tm same = f;
        ASSERT_EQ(ZDateTime::mkTime(&same), instants[i]);
        // Pushes three fields out of range at once: 1000 days added, 100000 seconds taken away and
        // 30 hours added. mkTime must carry each of them across fields, for a net shift of
        // 86400000 - 100000 + 108000 = 86408000 seconds.
        struct tm shifted = f;
        shifted.tm_mday += 1000;
        shifted.tm_sec -= 100000;
        shifted.tm_hour += 30;
        // Applied only to instants at least 2000 days below year10000, so the shifted instant,
        // about 1000 days later, stays below that limit.
        if (instants[i] < year10000 - 2000LL * 86400) {
            ASSERT_EQ(ZDateTime::mkTime(&shifted), instants[i] + 1000 * 86400 - 100000 + 30 * 3600);
        }
    }
}

// GNU date reaches past the year 9999, up to the end of the supported range.
TEST(ZDateTimeCalendarTest, FieldsMatchGnuDateToTheYear30000)
{
    // Without a date program on the path the test is skipped rather than failed.
    if (!zt::test::haveProgram("date")) GTEST_SKIP() << "no date program";
    const unsigned seed = testSeed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    // Random instants from the epoch up to the top of the supported range; GNU date reaches beyond
    // the year 9999, where Python cannot.
    std::uniform_int_distribution<int64_t> any(0, ZDateTime::maxValue - 1);
    // Among the fixed instants are 2147483647 and 2147483648, on either side of the largest 32-bit
    // signed count.
    std::vector<int64_t> instants = {
        ZDateTime::maxValue - 1, 32535215999LL, 32535216000LL, 2147483647LL, 2147483648LL, 4102444800LL,
        884541254400LL};
    for (int i = 0; i < 1000; ++i)
        instants.push_back(any(rng));
    std::string input;
    for (int64_t t : instants) {
        // "@seconds" is GNU date's form for a count of seconds since the epoch, and "-f -" makes
        // it read one such date per line from stdin.
        input += '@';
        input += std::to_string(t);
        input += '\n';
    }
    // %u is the ISO weekday, %j the 1-based day of year and %V the ISO week. The "-" flag drops
    // zero padding, so the output matches the unpadded integers written by fieldsText.
    const auto result = runCommand({"date", "-u", "-f", "-", "+%Y %-m %-d %-H %-M %-S %u %-j %-V"}, input);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const auto expected = lines(result.out);
    ASSERT_EQ(expected.size(), instants.size());
    for (size_t i = 0; i < instants.size(); ++i)
        ASSERT_EQ(fieldsText(instants[i]), expected[i]) << "instant " << instants[i];
}

TEST(ZDateTimeCalendarTest, RangeBoundsAndSpecialValues)
{
    // The epoch reads as 0, and the year 30000 maps to maxValue, as the header states.
    EXPECT_EQ(ZDateTime(1, 1, 1970, 0, 0, 0).value(), 0);
    EXPECT_EQ(ZDateTime(1, 1, 30000, 0, 0, 0).value(), 884541340800LL);
    EXPECT_EQ(ZDateTime(31, 12, 29999, 23, 59, 59).value(), 884541340799LL);
    // A day 0 of March normalises to the last day of February, which is the 29th in the leap year
    // 2024.
    EXPECT_EQ(ZDateTime(0, 3, 2024, 0, 0, 0), ZDateTime(29, 2, 2024, 0, 0, 0)); // day 0
    EXPECT_EQ(ZDateTime(1, 13, 2020, 0, 0, 0), ZDateTime(1, 1, 2021, 0, 0, 0)); // month 13

    // Both a second below minValue and INT64_MIN clamp to 1601-01-01 00:00:00. tm_wday counts from
    // Sunday as 0, so 1 means Monday.
    for (int64_t t : {int64_t(-11644473601LL), INT64_MIN}) {
        struct tm f;
        ZDateTime::gmTime(t, &f);
        EXPECT_EQ(f.tm_year, 1601 - 1900);
        EXPECT_EQ(f.tm_mon, 0);
        EXPECT_EQ(f.tm_mday, 1);
        EXPECT_EQ(f.tm_hour + f.tm_min + f.tm_sec, 0);
        EXPECT_EQ(f.tm_wday, 1); // Monday
        EXPECT_EQ(f.tm_isdst, -1);
    }
    struct tm f;
    ZDateTime::gmTime(0, &f);
    // The epoch day is a Thursday (tm_wday 4) and the first day of its year (tm_yday 0).
    EXPECT_EQ(f.tm_wday, 4);
    EXPECT_EQ(f.tm_yday, 0);
    // An instant far past maxValue clamps to the first day of 30000 rather than producing a later
    // year.
    ZDateTime::gmTime(1000000000000000LL, &f);
    EXPECT_EQ(f.tm_year + 1900, 30000);
    EXPECT_EQ(f.tm_mon, 0);
    EXPECT_EQ(f.tm_mday, 1);

    // The null value reads as 1601 through the clamp, and infinity as 30000. toUnixTime maps
    // negative values, null among them, to 0, but it passes infinity through unchanged.
    EXPECT_EQ(ZDateTime::null.getYear(), 1601);
    EXPECT_EQ(ZDateTime::infinity().getYear(), 30000);
    EXPECT_EQ(ZDateTime::null.toUnixTime(), 0);
    EXPECT_EQ(ZDateTime::infinity().toUnixTime(), ZDateTime::infinityValue);
    EXPECT_TRUE(ZDateTime::fromUnixTime(-1).isNull());
    EXPECT_EQ(ZDateTime::fromUnixTime(5).value(), 5);
    EXPECT_EQ(ZDateTime::minTime.getYear(), 1601);
    EXPECT_EQ(ZDateTime::maxTime.getYear(), 30000);
    // Null is INT64_MIN, so it orders below every other value, minTime included.
    EXPECT_TRUE(ZDateTime::null < ZDateTime::minTime);
}

// mkTime takes any int field values: extreme ones clamp the year instead of overflowing.
TEST(ZDateTimeCalendarTest, MkTimeTakesAnyFieldValues)
{
    // Every pairing of these extremes is written into all six fields, so each field meets the
    // smallest and largest int, 0 and ±1.
    const int extremes[] = {INT_MIN, INT_MIN + 1, -1, 0, 1, INT_MAX - 1, INT_MAX};
    for (int a : extremes) {
        for (int b : extremes) {
            struct tm t = {};
            t.tm_year = a;
            t.tm_mon = b;
            t.tm_mday = a;
            t.tm_hour = b;
            t.tm_min = a;
            t.tm_sec = b;
            const int64_t seconds = ZDateTime::mkTime(&t);
            // Whatever the input, the normalised year written back into t stays within the clamp
            // of 1601..30000.
            EXPECT_GE(t.tm_year + 1900, 1601);
            EXPECT_LE(t.tm_year + 1900, 30000);
            // Stays well inside 64 bits: at most a few thousand years beyond the clamp.
            EXPECT_LT(seconds, int64_t(1) << 50);
            EXPECT_GT(seconds, -(int64_t(1) << 50));
        }
    }
}

TEST(ZDateTimeCalendarTest, LeapYears)
{
    struct Case {
        int year;
        int days;
    };
    // The cases cover the century rule: 1700, 1900 and 2100 are common years, 2000 and 2400 are
    // leap years, and 29996 is a leap year close to the top of the range.
    const Case cases[] = {{1604, 366}, {1700, 365}, {1900, 365}, {2000, 366}, {2023, 365},
                          {2024, 366}, {2100, 365}, {2400, 366}, {29996, 366}};
    for (const Case& c : cases) {
        const ZDateTime feb(15, 2, c.year, 12, 0, 0);
        EXPECT_EQ(feb.getItemCount(CT_YEAR, TM_DAY), c.days) << c.year;
        // February is the year's length less 337 days: 365 - 337 = 28 and 366 - 337 = 29.
        EXPECT_EQ(feb.getItemCount(CT_MONTH, TM_DAY), c.days - 337) << c.year;
        EXPECT_EQ(ZDateTime(31, 12, c.year, 0, 0, 0).getDayOfYear(), c.days - 1) << c.year;
        // From 28 February to 1 March is two days in a leap year and one in a common year, hence
        // 86400 * (days - 364).
        EXPECT_EQ(ZDateTime(1, 3, c.year, 0, 0, 0) - ZDateTime(28, 2, c.year, 0, 0, 0),
                  ZTimeSpan::fromSecondCount(86400LL * (c.days - 364)))
            << c.year;
    }
}

TEST(ZDateTimeCalendarTest, WeekNumbersAndItemCounts)
{
    struct Week {
        int day, month, year;
        ZDateTime::DayOfWeek start;
        int week;
    };
    // 1 January 2021 is a Friday and falls in ISO week 53 of 2020, and 30 December 2019 begins
    // week 1 of 2020. 1 January 2017 is a Sunday: in weeks that start on Sunday it is week 1, but
    // under ISO it is week 52 of 2016.
    const Week weeks[] = {
        {1, 1, 2021, ZDateTime::MONDAY, 53},  {31, 12, 2020, ZDateTime::MONDAY, 53},
        {30, 12, 2019, ZDateTime::MONDAY, 1}, {4, 1, 2021, ZDateTime::MONDAY, 1},
        {1, 1, 2017, ZDateTime::SUNDAY, 1},   {1, 1, 2017, ZDateTime::MONDAY, 52},
        {31, 12, 2024, ZDateTime::MONDAY, 1}, {3, 1, 1601, ZDateTime::SUNDAY, 1},
    };
    for (const Week& w : weeks)
        EXPECT_EQ(ZDateTime(w.day, w.month, w.year, 9, 0, 0).getWeekNumber(w.start), w.week)
            << w.day << "." << w.month << "." << w.year << " start " << w.start;

    struct Count {
        ZDateTime at;
        CalendarTypes period;
        TimeMeasures unit;
        int count;
    };
    // Whole units only: February 1900 holds 4 weeks, and a unit larger than its period, such as
    // years in a month or months in a week, counts 0. The year count in weeks is the ISO figure,
    // 52 or 53, and a week holds 7 * 1440 = 10080 minutes.
    const Count counts[] = {
        {ZDateTime(10, 2, 2000, 0, 0, 0), CT_MONTH, TM_DAY, 29},
        {ZDateTime(10, 2, 1900, 0, 0, 0), CT_MONTH, TM_DAY, 28},
        {ZDateTime(10, 2, 1900, 0, 0, 0), CT_MONTH, TM_WEEK, 4},
        {ZDateTime(10, 1, 1900, 0, 0, 0), CT_MONTH, TM_HOUR, 744},
        {ZDateTime(10, 1, 1900, 0, 0, 0), CT_MONTH, TM_YEAR, 0},
        {ZDateTime(10, 2, 2000, 0, 0, 0), CT_HOUR, TM_SECOND, 3600},
        {ZDateTime(10, 2, 2021, 0, 0, 0), CT_YEAR, TM_DAY, 365},
        {ZDateTime(10, 2, 2000, 0, 0, 0), CT_YEAR, TM_DAY, 366},
        {ZDateTime(10, 2, 2000, 0, 0, 0), CT_YEAR, TM_SECOND, 31622400},
        {ZDateTime(10, 2, 2019, 0, 0, 0), CT_YEAR, TM_WEEK, 52},
        {ZDateTime(10, 2, 2020, 0, 0, 0), CT_YEAR, TM_WEEK, 53},
        {ZDateTime(10, 2, 2020, 0, 0, 0), CT_YEAR, TM_MONTH, 12},
        {ZDateTime(10, 2, 2020, 0, 0, 0), CT_WEEKNO, TM_MINUTE, 10080},
        {ZDateTime(10, 2, 2020, 0, 0, 0), CT_WEEKNO, TM_MONTH, 0},
        {ZDateTime(10, 2, 2020, 0, 0, 0), CT_MONTHDAY, TM_HOUR, 24},
        {ZDateTime(10, 2, 2020, 0, 0, 0), CT_YEARDAY, TM_WEEK, 0},
        {ZDateTime(10, 2, 2020, 0, 0, 0), CT_MINUTE, TM_SECOND, 60},
        {ZDateTime(10, 2, 2020, 0, 0, 0), CT_MINUTE, TM_HOUR, 0},
        {ZDateTime(10, 2, 2020, 0, 0, 0), CT_SECOND, TM_SECOND, 1},
        {ZDateTime(10, 2, 2020, 0, 0, 0), static_cast<CalendarTypes>(9), TM_SECOND, 0},
    };
    for (const Count& c : counts)
        EXPECT_EQ(c.at.getItemCount(c.period, c.unit), c.count)
            << c.at.getYear() << " " << c.period << " " << c.unit;
}

// Weeks per year against Python's ISO calendar, for every year of the range.
TEST(ZDateTimeCalendarTest, IsoWeeksPerYearMatchPython)
{
    // 28 December always lies in the last ISO week of its year, so its week number is the number
    // of ISO weeks in that year.
    const char* script = "import datetime\n"
                         "for y in range(1602, 10000):\n"
                         "    print(datetime.date(y, 12, 28).isocalendar()[1])\n";
    const auto result = runCommand({"/usr/bin/python3", "-c", script});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const auto expected = lines(result.out);
    ASSERT_EQ(expected.size(), 10000u - 1602u);
    for (int y = 1602; y < 10000; ++y)
        ASSERT_EQ(std::to_string(ZDateTime(1, 6, y, 0, 0, 0).getItemCount(CT_YEAR, TM_WEEK)),
                  expected[y - 1602])
            << y;
}

// Moving into an ISO week and onto a weekday, as rule expansion does, against Python's
// date.fromisocalendar.
TEST(ZDateTimeCalendarTest, WeekAndWeekdayMatchPythonIsoCalendar)
{
    const unsigned seed = testSeed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    auto pick = [&rng](int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng); };
    struct Case {
        ZDateTime from;
        int week, weekday;
    };
    std::vector<Case> cases;
    std::string input;
    for (int i = 0; i < 2000; ++i) {
        // The years keep a margin inside Python's range, so a week 1 or last week that spills into
        // the neighbouring calendar year still stays within the range.
        const int year = pick(1602, 9998);
        // A day of 31 in a shorter month is normalised by the constructor into the next month, so
        // the value is still a valid instant and its year may move.
        const ZDateTime from(pick(1, 31), pick(1, 12), year, pick(0, 23), pick(0, 59), pick(0, 59));
        // The week is drawn from the year's own ISO week count, so date.fromisocalendar accepts
        // every case.
        cases.push_back({from, pick(1, from.getItemCount(CT_YEAR, TM_WEEK)), pick(1, 7)});
        input += std::to_string(from.getYear()) + " " + std::to_string(cases.back().week) + " " +
                 std::to_string(cases.back().weekday) + "\n";
    }
    const char* script = "import sys, datetime\n"
                         "for line in sys.stdin:\n"
                         "    y, w, d = map(int, line.split())\n"
                         "    print(datetime.date.fromisocalendar(y, w, d).isoformat())\n";
    const auto result = runCommand({"/usr/bin/python3", "-c", script}, input);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const auto expected = lines(result.out);
    ASSERT_EQ(expected.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        ZDateTime d = cases[i].from;
        // The week is set first and then the weekday within it, the same order as Python's (year,
        // week, weekday).
        d.setItem(CT_WEEKNO, cases[i].week);
        d.setItem(CT_WEEKDAY, cases[i].weekday);
        char date[32];
        std::snprintf(date, sizeof date, "%04d-%02d-%02d", d.getYear(), d.getMonth(), d.getDay());
        ASSERT_EQ(date, expected[i]) << cases[i].from.value() << " week " << cases[i].week << " day "
                                     << cases[i].weekday;
        // Moving by week and weekday must leave the time of day unchanged and land in the
        // requested ISO week.
        ASSERT_EQ(d.getHour(), cases[i].from.getHour());
        ASSERT_EQ(d.getWeekNumber(), cases[i].week);
    }
}

TEST(ZDateTimeCalendarTest, SetItemChangesOneField)
{
    using D = ZDateTime;
    struct Case {
        ZDateTime from;
        CalendarTypes type;
        int value;
        ZDateTime::DayOfWeek start;
        ZDateTime to;
    };
    // Setting the month keeps the day only up to the end of the target month: 31 Jan becomes 28
    // Feb, or 29 Feb in 2024. Month 14 carries into the next year and month 0 into December of the
    // previous one. Setting the year from 29 Feb 2024 instead carries over, to 1 Mar 2025.
    // CT_YEARDAY 60 gives 1 March, so the day set here is 1-based, whereas getDayOfYear is
    // 0-based.
    const Case cases[] = {
        {D(31, 1, 2021, 10, 0, 0), CT_MONTH, 2, D::MONDAY, D(28, 2, 2021, 10, 0, 0)},
        {D(31, 1, 2024, 10, 0, 0), CT_MONTH, 2, D::MONDAY, D(29, 2, 2024, 10, 0, 0)},
        {D(31, 1, 2021, 10, 0, 0), CT_MONTH, 14, D::MONDAY, D(28, 2, 2022, 10, 0, 0)},
        {D(31, 3, 2021, 10, 0, 0), CT_MONTH, 0, D::MONDAY, D(31, 12, 2020, 10, 0, 0)},
        {D(7, 1, 2021, 10, 0, 0), CT_WEEKDAY, D::MONDAY, D::WEDNESDAY, D(11, 1, 2021, 10, 0, 0)},
        {D(7, 1, 2021, 10, 0, 0), CT_WEEKDAY, D::SUNDAY, D::MONDAY, D(10, 1, 2021, 10, 0, 0)},
        {D(7, 1, 2021, 10, 0, 0), CT_WEEKDAY, D::SUNDAY, D::SUNDAY, D(3, 1, 2021, 10, 0, 0)},
        {D(7, 1, 2021, 10, 0, 0), CT_WEEKNO, 10, D::MONDAY, D(11, 3, 2021, 10, 0, 0)},
        {D(7, 1, 2021, 10, 0, 0), CT_WEEKNO, 53, D::MONDAY, D(6, 1, 2022, 10, 0, 0)},
        {D(1, 1, 2021, 10, 0, 0), CT_WEEKNO, 0, D::MONDAY, D(1, 1, 2021, 10, 0, 0)},
        {D(7, 6, 2020, 10, 0, 0), CT_WEEKNO, 1, D::MONDAY, D(5, 1, 2020, 10, 0, 0)},
        {D(7, 6, 2021, 10, 0, 0), CT_YEARDAY, 60, D::MONDAY, D(1, 3, 2021, 10, 0, 0)},
        {D(7, 6, 2021, 10, 0, 0), CT_MONTHDAY, 31, D::MONDAY, D(1, 7, 2021, 10, 0, 0)},
        {D(29, 2, 2024, 10, 0, 0), CT_YEAR, 2025, D::MONDAY, D(1, 3, 2025, 10, 0, 0)},
        {D(7, 6, 2021, 10, 0, 0), CT_HOUR, 25, D::MONDAY, D(8, 6, 2021, 1, 0, 0)},
        {D(7, 6, 2021, 10, 0, 0), CT_MINUTE, -1, D::MONDAY, D(7, 6, 2021, 9, 59, 0)},
        {D(7, 6, 2021, 10, 0, 0), CT_SECOND, 3600, D::MONDAY, D(7, 6, 2021, 11, 0, 0)},
    };
    for (const Case& c : cases) {
        ZDateTime d = c.from;
        d.setItem(c.type, c.value, c.start);
        EXPECT_EQ(d, c.to) << c.from.toIsoString(1) << " type " << c.type << " = " << c.value << " gives "
                           << d.toIsoString(1);
    }

    // Beyond the calendar the value becomes null rather than sticking at a bound.
    for (int year : {INT_MIN, -5, 1500, 30001, INT_MAX}) {
        ZDateTime d(1, 6, 2000, 0, 0, 0);
        d.setItem(CT_YEAR, year);
        EXPECT_TRUE(d.isNull()) << year;
    }
    ZDateTime far(1, 6, 2000, 0, 0, 0);
    far.setItem(CT_WEEKNO, INT_MAX);
    EXPECT_TRUE(far.isNull());
}

TEST(ZDateTimeTest, FixedOffsetsKeepWallTimes)
{
    // One hour east: a wall time of 21:23:29 is the instant 20:23:29Z.
    const ZDateTime east(11, 12, 2026, 21, 23, 29, ZTimeSpan(0, 1, 0, 0, false));
    EXPECT_EQ(east.value(), ZDateTime(11, 12, 2026, 20, 23, 29).value());
    EXPECT_EQ(east.getHour(), 21);
    EXPECT_EQ(east.gmtOffset().toSecondCount64(), 3600);

    ZDateTime moved = east;
    moved.setGmtOffset(ZTimeSpan(0, 5, 30, 0, true)); // wall time stays 21:23:29
    EXPECT_EQ(moved.getHour(), 21);
    EXPECT_EQ(moved.getMinute(), 23);
    // At -5:30 the wall time 21:23:29 is 02:53:29Z the next day. Take away 20:23:29Z and the
    // difference is 6 h 30 min.
    EXPECT_EQ(moved - east, ZTimeSpan(0, 6, 30, 0, false));

    ZDateTime date(11, 12, 2026);
    EXPECT_TRUE(date.isDateOnly());
    // The date-only mark survives an offset change only when the instant moves by whole days.
    date.setGmtOffset(ZTimeSpan(1, 0, 0, 0, false)); // a whole day keeps it date-only
    EXPECT_TRUE(date.isDateOnly());
    date.setGmtOffset(ZTimeSpan(0, 2, 0, 0, false));
    EXPECT_FALSE(date.isDateOnly());

    // A null offset gives the local binding, yet the fields are still read as UTC.
    const ZDateTime noOffset(11, 12, 2026, 21, 0, 0, ZTimeSpan::null);
    EXPECT_EQ(noOffset.binding(), ZDateTime::BIND_LOCAL);
    EXPECT_EQ(noOffset.value(), ZDateTime(11, 12, 2026, 21, 0, 0).value());

    // clearTimeZone only acts on zone-bound values.
    ZDateTime plain = east;
    // east has a fixed-offset binding, so clearTimeZone leaves its one-hour offset in place.
    plain.clearTimeZone();
    EXPECT_EQ(plain.gmtOffset().toSecondCount64(), 3600);
}

TEST(ZDateTimeTest, ArithmeticAndOverflow)
{
    const ZDateTime base(11, 12, 2026, 20, 0, 0);
    // Adding a null span leaves the instant unchanged rather than making it null.
    EXPECT_EQ((base + ZTimeSpan::null).value(), base.value());
    EXPECT_EQ((base + ZTimeSpan(0, 1, 0, 0, false)).getHour(), 21);
    EXPECT_EQ((base - ZTimeSpan(1, 0, 0, 0, false)).getDay(), 10);
    EXPECT_TRUE((base - ZDateTime::infinity()).isNull());
    EXPECT_TRUE((ZDateTime::null - base).isNull());
    EXPECT_TRUE((ZDateTime::null + ZTimeSpan(1, 0, 0, 0, false)).isNull());
    EXPECT_TRUE((ZDateTime::infinity() + ZTimeSpan(1, 0, 0, 0, false)).isInfinity());

    ZDateTime date(11, 12, 2026);
    // Two whole days keep the value date-only; a single added second clears the mark.
    date += ZTimeSpan(2, 0, 0, 0, false);
    EXPECT_TRUE(date.isDateOnly());
    date += ZTimeSpan(0, 0, 0, 1, false);
    EXPECT_FALSE(date.isDateOnly());

    // Instants and spans that would pass the 64-bit range give null, never a wrapped value.
    const ZTimeSpan huge = ZTimeSpan::fromSecondCount(INT64_MAX);
    // INT64_MAX - 10 plus 11 seconds would pass INT64_MAX, so the result is null.
    EXPECT_TRUE((ZDateTime::from64(INT64_MAX - 10) + ZTimeSpan(0, 0, 0, 11, false)).isNull());
    EXPECT_TRUE((base + huge).isNull());
    EXPECT_TRUE((ZDateTime::from64(-10) - huge).isNull());
    EXPECT_TRUE((base - ZTimeSpan::fromSecondCount(INT64_MIN + 1)).isNull());
    // INT64_MAX - 1 minus -5 does not fit in 64 bits, while 5 minus -5 gives 10 as usual.
    EXPECT_TRUE((ZDateTime::from64(INT64_MAX - 1) - ZDateTime::from64(-5)).isNull());
    EXPECT_EQ((ZDateTime::from64(5) - ZDateTime::from64(-5)).toSecondCount64(), 10);
    // An offset span too large for the instant makes the constructed value null.
    const ZDateTime offsetAtEdge(1, 1, 1700, 0, 0, 0, huge);
    EXPECT_TRUE(offsetAtEdge.isNull());
}

TEST(ZDateTimeTest, DaysAndDates)
{
    const ZDateTime t(11, 12, 2026, 20, 23, 29, ZTimeSpan(0, 5, 0, 0, false)); // 15:23:29Z
    // The wall date at +5 is 11 Dec. toDate(false) gives its midnight UTC, a date-only value.
    const ZDateTime date = t.toDate(false);
    EXPECT_TRUE(date.isDateOnly());
    EXPECT_EQ(date.value(), ZDateTime(11, 12, 2026).value());
    EXPECT_EQ(t.dayBegin().getHour(), 0);
    // dayBegin is the wall time 00:00 at +5, which is 19:00Z on 10 Dec, five hours before midnight
    // UTC.
    EXPECT_EQ(t.dayBegin().value(), ZDateTime(11, 12, 2026, 0, 0, 0).value() - 5 * 3600);
    EXPECT_EQ(t.dayEnd().getSecond(), 59);
    EXPECT_EQ(t.dayEnd().value(), ZDateTime(11, 12, 2026, 23, 59, 59).value() - 5 * 3600);
    // dayBegin returns an ordinary date-time even when it starts from a date-only value.
    EXPECT_FALSE(date.dayBegin().isDateOnly());
    EXPECT_TRUE(ZDateTime::null.toDate(true).isNull());
}

TEST(ZDateTimeTest, IntervalsIntersectAndMerge)
{
    auto at = [](int hour, int minute) { return ZDateTime(1, 6, 2021, hour, minute, 0); };
    struct Case {
        ZDateTime start, end;
        bool overlaps;
        ZDateTime newStart, newEnd;
    };
    // The base interval runs 10:00–12:00. An interval starting exactly at 12:00 touches it and
    // leaves a zero-length overlap, while one starting at 12:01 misses it, and both ends become
    // null.
    const Case cases[] = {
        {at(11, 0), at(13, 0), true, at(11, 0), at(12, 0)},
        {at(12, 0), at(13, 0), true, at(12, 0), at(12, 0)},
        {at(12, 1), at(13, 0), false, ZDateTime::null, ZDateTime::null},
        {at(9, 0), at(11, 0), true, at(10, 0), at(11, 0)},
        {at(10, 30), at(11, 0), true, at(10, 30), at(11, 0)},
    };
    for (const Case& c : cases) {
        ZTimeInterval interval{at(10, 0), at(12, 0)};
        EXPECT_EQ(interval.intersect({c.start, c.end}), c.overlaps);
        EXPECT_EQ(interval.start, c.newStart);
        EXPECT_EQ(interval.end, c.newEnd);
    }

    auto h = [](int hour) { return ZDateTime(1, 6, 2021, hour, 0, 0); };
    // The pair {1,2} appears in both lists and comes out once. For the equal starts the test
    // expects {1,3} before {1,2}.
    std::list<ZTimeInterval> a = {{h(5), h(6)}, {h(1), h(2)}};
    std::list<ZTimeInterval> b = {{h(3), h(4)}, {h(1), h(2)}, {h(1), h(3)}};
    const std::list<ZTimeInterval> merged = a + b;
    const std::vector<std::pair<int, int>> expected = {{1, 3}, {1, 2}, {3, 4}, {5, 6}};
    ASSERT_EQ(merged.size(), expected.size());
    size_t i = 0;
    for (const ZTimeInterval& interval : merged) {
        EXPECT_EQ(interval.start.getHour(), expected[i].first) << i;
        EXPECT_EQ(interval.end.getHour(), expected[i].second) << i;
        ++i;
    }
    // operator+ takes non-const references and sorts a itself.
    EXPECT_EQ(a.front().start.getHour(), 1); // sorted in place
    // operator+= appends at the back without sorting, so the 00:00 interval ends up last.
    a += ZTimeInterval{h(0), h(1)};
    EXPECT_EQ(a.back().start.getHour(), 0);
}

// A ClockSource that always returns the same wall clock, so now() becomes predictable.
class FixedClock : public zanto::tiny::ClockSource {
public:
    explicit FixedClock(time_t seconds) : seconds_(seconds) {}
    timespec wallClock() const override { return {seconds_, 0}; }
    timespec monotonicClock() const override { return {1, 0}; }

private:
    time_t seconds_;
};

TEST(ZDateTimeTest, NowReadsTheClockSource)
{
    const FixedClock clock(1781209409);
    // The clock source is held by pointer to this local object, so it is reset to nullptr before
    // the object goes out of scope.
    zanto::tiny::setClockSource(&clock);
    EXPECT_EQ(ZDateTime::now().value(), 1781209409);
    // With this clock today() has the same instant as now(), and now() carries a zero offset.
    EXPECT_EQ(ZDateTime::today(), ZDateTime::now());
    EXPECT_EQ(ZDateTime::now().gmtOffset().toSecondCount64(), 0);
    const FixedClock before1970(-5);
    zanto::tiny::setClockSource(&before1970);
    // A wall clock before 1970 makes now() null.
    EXPECT_TRUE(ZDateTime::now().isNull());
    zanto::tiny::setClockSource(nullptr);
}

TEST(ZDateTimeTest, LocalMachineOffsetsComeFromTheCLibrary)
{
    // The expected offsets are New York's, taken from the C library while this GlibcZone object is
    // alive.
    const GlibcZone tz(":America/New_York");
    struct Case {
        ZDateTime utc;
        int64_t offset;
    };
    // The cases reach outside the 1970..2038 span of 32-bit time, both before and after it.
    const Case cases[] = {
        {ZDateTime(1, 7, 2021, 12, 0, 0), -4 * 3600},
        {ZDateTime(1, 1, 2021, 12, 0, 0), -5 * 3600},
        {ZDateTime(1, 7, 1969, 12, 0, 0), -4 * 3600}, // before 1970 too
        {ZDateTime(15, 1, 1960, 12, 0, 0), -5 * 3600},
        {ZDateTime(1, 7, 3500, 12, 0, 0), -4 * 3600}, // and after 3000
    };
    for (const Case& c : cases) {
        ZDateTime local = c.utc;
        EXPECT_EQ(local.gmLocalOffset(true).toSecondCount64(), c.offset) << c.utc.toIsoString(1);
        local.setAsLocalMachine(); // wall time stays, so the instant moves by the offset
        // The wall time 12:00 in New York summer time (-4 h) is 16:00Z, so the instant grows by
        // the negated offset.
        EXPECT_EQ(local.value(), c.utc.value() - c.offset) << c.utc.toIsoString(1);
        EXPECT_EQ(local.getHour(), 12);
        EXPECT_EQ(local.binding(), ZDateTime::BIND_LOCAL);
    }
    // A wall time read as local: 2021-03-14 01:30 is still winter time.
    const ZDateTime wall = ZDateTime(14, 3, 2021, 1, 30, 0);
    EXPECT_EQ(wall.gmLocalOffset(false).toSecondCount64(), -5 * 3600);
}

// Changing a field of a value in the machine's local time keeps the other wall fields and
// takes the offset of the new date; a wall time in the spring gap ends after it.
TEST(ZDateTimeTest, LocalMachineValuesChangeFieldsInWallTime)
{
    // Prague is one hour east in January, so a local 12:00 is 11:00Z. Moving the month to July
    // keeps 12:00 and takes summer time's two hours, giving 10:00Z.
    const GlibcZone tz(":Europe/Prague");
    ZDateTime value(15, 1, 2024, 12, 0, 0);
    value.setAsLocalMachine();
    EXPECT_EQ(value.value(), ZDateTime(15, 1, 2024, 11, 0, 0).value());
    value.setItem(CT_MONTH, 7);
    EXPECT_EQ(value.getHour(), 12);
    EXPECT_EQ(value.value(), ZDateTime(15, 7, 2024, 10, 0, 0).value());
    EXPECT_EQ(value.toIsoString(1), "2024-07-15T12:00:00"); // local values carry no suffix

    // 31 March 2024 jumps in Prague from 02:00 to 03:00, so a local 02:30 does not exist on that
    // day.
    ZDateTime gap(30, 3, 2024, 2, 30, 0);
    gap.setAsLocalMachine();
    gap.setItem(CT_MONTHDAY, 31);
    // The missing 02:30 becomes the instant 01:30Z, which reads as 03:30 in summer time.
    EXPECT_EQ(gap.value(), ZDateTime(31, 3, 2024, 1, 30, 0).value());
    EXPECT_EQ(gap.getHour(), 3);
}

} // namespace
} // namespace zanto::timezone
