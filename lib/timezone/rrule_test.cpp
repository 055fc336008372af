/*
 * Tests RRule's text reading and writing in both forms, the values it stores, and the occurrences
 * its iterator yields. Pinned tables check chosen rules and starts against exact expected texts.
 * Other checks compare against independent sources: a week-year model built on std::chrono that is
 * itself checked against Python's isocalendar, a day-by-day model of yearly week-number rules over
 * 400 seeded rules, and python3-dateutil's rrulestr over random rules and the built-in zone
 * tables. Each external check runs a python3 script through runCommand, passing data on stdin and
 * reading one output line per input.
 */
#include "timezone/rrule.h"

#include "test_support.h"
#include "timezone/zone_tables.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <set>
#include <sstream>

namespace zanto::timezone {
namespace {

using zt::test::runCommand;

// Each case reads a text, then checks validity and both written forms; valid rules must also read
// back their own iCalendar text unchanged.
TEST(RRuleTextTest, ReadsAndWritesBothForms)
{
    // The expected outputs are empty for an invalid rule; vcal is also empty for HOURLY and
    // SECONDLY rules, which have no vCalendar form.
    struct Case {
        const char* text;
        bool valid;
        const char* ical;
        const char* vcal;
    };
    // The outputs show the writing rules: INTERVAL=1 is left out, COUNT is dropped when UNTIL is
    // set, and the vCalendar "#n" is replaced by the UNTIL value or written as #0 when there is no
    // count. An unknown BYDAY entry is skipped, an empty list item reads as 0, and a trailing
    // comma adds nothing. Overflowing numbers are clamped: COUNT to 2147483647, and a BYDAY
    // ordinal to 8388607, the largest whose ordinal·256 still fits in int32_t (8388607·256 =
    // 2147483392).
    const Case cases[] = {
        {"FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU", true, "FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU", "YM1 3 1- SU #0"},
        {"FREQ=MONTHLY;INTERVAL=2;COUNT=10;BYMONTHDAY=1,15", true,
         "FREQ=MONTHLY;COUNT=10;INTERVAL=2;BYMONTHDAY=1,15", "MD2 1 15 #10"},
        {"FREQ=WEEKLY;UNTIL=20211231T235959Z;WKST=SU", true, "FREQ=WEEKLY;UNTIL=20211231T235959Z;WKST=SU",
         "W1 20211231T235959Z"},
        {"FREQ=WEEKLY;COUNT=4;UNTIL=20211231T235959Z", true, "FREQ=WEEKLY;UNTIL=20211231T235959Z",
         "W1 20211231T235959Z"},
        {"FREQ=DAILY;X-UNTIL=20210101T000000Z", true, "FREQ=DAILY;X-UNTIL=20210101T000000Z", "D1 #0"},
        {"FREQ=DAILY;UNTIL=20210101", true, "FREQ=DAILY;UNTIL=20210101", "D1 20210101"},
        {"freq=hourly;byminute=5,-5;bysecond=0", true, "FREQ=HOURLY;BYMINUTE=5,-5;BYSECOND=0", ""},
        {"FREQ=SECONDLY;INTERVAL=1", true, "FREQ=SECONDLY", ""},
        {"FREQ=MINUTELY;INTERVAL=15;BYHOUR=9", true, "FREQ=MINUTELY;INTERVAL=15;BYHOUR=9", "M15 #0"},
        {"FREQ=YEARLY;BYWEEKNO=20,-1;BYYEARDAY=100;BYDAY=MO", true,
         "FREQ=YEARLY;BYWEEKNO=20,-1;BYYEARDAY=100;BYDAY=MO", "YD1 20 -1 100 MO #0"},
        {"FREQ=MONTHLY;BYDAY=MO;BYSETPOS=-1", true, "FREQ=MONTHLY;BYDAY=MO;BYSETPOS=-1", "MP1 MO #0"},
        {"FREQ=MONTHLY;BYSETPOS=-1", false, "", ""},
        {"FREQ=MONTHLY;BYDAY=XX;BYSETPOS=-1", false, "", ""},
        {"FREQ=FORTNIGHTLY", false, "", ""},
        {"FREQ=FORTNIGHTLY;FREQ=DAILY", false, "", ""}, // reading stops at the bad part
        {"FREQ=DAILY;FREQ=FORTNIGHTLY;COUNT=5", true, "FREQ=DAILY", "D1 #0"},
        {"COUNT=5", false, "", ""},
        {"", false, "", ""},
        {"FREQ=DAILY;;COUNT=3;X-NAME=1;JUNK", true, "FREQ=DAILY;COUNT=3", "D1 #3"},
        {"FREQ=WEEKLY;BYDAY=+2MO,XX,FR", true, "FREQ=WEEKLY;BYDAY=2MO,FR", "W1 2+ MO FR #0"},
        {"FREQ=YEARLY;BYMONTH=1,,2", true, "FREQ=YEARLY;BYMONTH=1,0,2", "YM1 1 0 2 #0"},
        {"FREQ=YEARLY;BYMONTH=1,2,", true, "FREQ=YEARLY;BYMONTH=1,2", "YM1 1 2 #0"},
        {"FREQ=DAILY;WKST=XX", true, "FREQ=DAILY;WKST=", "D1 #0"},
        {"FREQ=DAILY;COUNT=99999999999999999999", true, "FREQ=DAILY;COUNT=2147483647", "D1 #2147483647"},
        {"FREQ=MONTHLY;BYDAY=99999999999MO", true, "FREQ=MONTHLY;BYDAY=8388607MO", "MP1 8388607+ MO #0"},
        // vCalendar texts.
        {"MP1 1+ MO TU #0", true, "FREQ=MONTHLY;BYDAY=1MO,1TU", "MP1 1+ MO 1+ TU #0"},
        {"D1 #10", true, "FREQ=DAILY;COUNT=10", "D1 #10"},
        {"MD1 LD #5", true, "FREQ=MONTHLY;COUNT=5;BYMONTHDAY=-1", "MD1 -1 #5"},
        {"MD1 1- 3 #5", true, "FREQ=MONTHLY;COUNT=5;BYMONTHDAY=-1,3", "MD1 -1 3 #5"},
        {"W2 MO WE 20211231T000000Z", true, "FREQ=WEEKLY;UNTIL=20211231T000000Z;INTERVAL=2;BYDAY=MO,WE",
         "W2 MO WE 20211231T000000Z"},
        {"MD1 20211231T000000Z #3", true, "FREQ=MONTHLY;UNTIL=20211231T000000Z", "MD1 20211231T000000Z"},
        {"YM1 6 7 #0", true, "FREQ=YEARLY;BYMONTH=6,7", "YM1 6 7 #0"},
        {"YD2 1 100 #4", true, "FREQ=YEARLY;COUNT=4;INTERVAL=2;BYYEARDAY=1,100", "YD2 1 100 #4"},
        {"M30 #2", true, "FREQ=MINUTELY;COUNT=2;INTERVAL=30", "M30 #2"},
        {"X1 #2", false, "", ""},
        {"D #2", false, "", ""},
        {"d1 #2", false, "", ""},
        {"D1 #2;FREQ=DAILY", true, "FREQ=DAILY", "D1 #0"}, // not the whole text: ignored
    };
    // A fresh rule for each case, so no field carries over from the previous text.
    for (const Case& c : cases) {
        RRule rule;
        rule.setRRule(c.text);
        EXPECT_EQ(rule.isValid(), c.valid) << c.text;
        EXPECT_EQ(rule.getRRule(), c.ical) << c.text;
        EXPECT_EQ(rule.getSimpleRRule(), c.vcal) << c.text;
        // Invalid rules write empty text, so there is nothing to read back.
        if (!c.valid) continue;
        // What was written reads back the same.
        RRule again;
        // Only the iCalendar form is compared on the round trip.
        again.setRRule(rule.getRRule());
        EXPECT_EQ(again.getRRule(), rule.getRRule()) << c.text;
    }
}

TEST(RRuleTextTest, StoredValues)
{
    RRule rule;
    rule.setRRule("FREQ=YEARLY;BYDAY=-1SU,2MO;WKST=XX;UNTIL=20211231T235959Z");
    // Entries pack ordinal·256 | weekday: -1SU is -256 | 7 = -249 and 2MO is 512 | 1 = 513. The
    // iterator unpacks them with >> 8 and & 0xFF.
    EXPECT_EQ(rule.byLists[CT_WEEKDAY], (std::vector<int32_t>{-249, 513}));
    // An unknown week start name is stored as 0, not as the Monday default.
    EXPECT_EQ(rule.wkst, 0);
    EXPECT_EQ(rule.until.value(), ZDateTime(31, 12, 2021, 23, 59, 59).value());
    EXPECT_EQ(rule.until.gmtOffset().toSecondCount64(), 0);

    rule.setRRule("D1 #0");
    // "#0" means unlimited, so count becomes -1 rather than 0.
    EXPECT_EQ(rule.count, -1);
    EXPECT_EQ(rule.freq, TM_DAY);
    EXPECT_TRUE(rule.until.isNull());

    // clear resets the rule to its defaults; wkst 1 is Monday.
    rule.clear();
    EXPECT_FALSE(rule.isValid());
    EXPECT_EQ(rule.interval, 1);
    EXPECT_EQ(rule.wkst, 1);

    // Day names match in any letter case but must be exact, so a trailing space gives 0.
    EXPECT_EQ(RRule::fromDayName("su"), 7);
    EXPECT_EQ(RRule::fromDayName("MO "), 0);
    EXPECT_EQ(RRule::fromDayName(nullptr), 0);

    // A writable buffer is needed because setByVal cuts items in place; the non-numeric "x"
    // becomes 0 and the trailing empty item is skipped.
    char list[] = "4,x,-2,";
    rule.setByVal(list, CT_HOUR);
    EXPECT_EQ(rule.byLists[CT_HOUR], (std::vector<int32_t>{4, 0, -2}));
    char other[] = "1";
    rule.setByVal(other, 12); // no such list: nothing happens
}

// Stops at the rule's end or after most values, so an unbounded rule still returns.
std::vector<ZDateTime> occurrences(const RRule& rule, const ZDateTime& start, bool includeStart, size_t most)
{
    std::vector<ZDateTime> result;
    for (RRule::iterator it = rule.begin(start, includeStart); it != rule.end() && result.size() < most; ++it)
        result.push_back(*it);
    return result;
}

// ISO texts make a failing comparison print readable times rather than raw values.
std::vector<std::string> isoTexts(const std::vector<ZDateTime>& values)
{
    std::vector<std::string> texts;
    for (const ZDateTime& v : values)
        texts.push_back(v.toIsoString(1));
    return texts;
}

TEST(RRuleIteratorTest, PinnedCases)
{
    using Texts = std::vector<std::string>;
    struct Case {
        const char* rule;
        ZDateTime start;
        bool includeStart;
        Texts expected;
    };
    // 28 March 2021 is itself the last Sunday of March, so the first case yields the start even
    // without includeStart.
    const ZDateTime d2021(28, 3, 2021, 1, 0, 0);
    // The BYMONTHDAY=-1 case maps -1 to the month's day count: -1 + 29 + 1 = 29 in February 2024.
    // The UNTIL cases show the limit is inclusive: 08:00:00 keeps the third day, 07:59:59 drops
    // it. INTERVAL=1024 is the largest accepted; 1024 days after 1 January 2024 is 21 October
    // 2026. INTERVAL=0 and INTERVAL=2000 lie outside 1..1024 and end the rule at once.
    const Case cases[] = {
        {"FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU",
         d2021,
         false,
         {"2021-03-28T01:00:00Z", "2022-03-27T01:00:00Z", "2023-03-26T01:00:00Z", "2024-03-31T01:00:00Z",
          "2025-03-30T01:00:00Z"}},
        {"FREQ=YEARLY;BYMONTH=10;BYDAY=1SU",
         d2021,
         false,
         {"2021-10-03T01:00:00Z", "2022-10-02T01:00:00Z", "2023-10-01T01:00:00Z", "2024-10-06T01:00:00Z",
          "2025-10-05T01:00:00Z"}},
        {"FREQ=MONTHLY",
         ZDateTime(31, 1, 2021, 8, 0, 0),
         false,
         {"2021-01-31T08:00:00Z", "2021-03-31T08:00:00Z", "2021-05-31T08:00:00Z", "2021-07-31T08:00:00Z",
          "2021-08-31T08:00:00Z"}},
        {"FREQ=MONTHLY;BYMONTHDAY=-1",
         ZDateTime(1, 1, 2024, 8, 0, 0),
         false,
         {"2024-01-31T08:00:00Z", "2024-02-29T08:00:00Z", "2024-03-31T08:00:00Z", "2024-04-30T08:00:00Z",
          "2024-05-31T08:00:00Z"}},
        {"FREQ=DAILY;COUNT=3",
         ZDateTime(1, 1, 2024, 8, 0, 0),
         true,
         {"2024-01-01T08:00:00Z", "2024-01-02T08:00:00Z", "2024-01-03T08:00:00Z"}},
        {"FREQ=DAILY;UNTIL=20240103T080000Z",
         ZDateTime(1, 1, 2024, 8, 0, 0),
         false,
         {"2024-01-01T08:00:00Z", "2024-01-02T08:00:00Z", "2024-01-03T08:00:00Z"}},
        {"FREQ=DAILY;UNTIL=20240103T075959Z",
         ZDateTime(1, 1, 2024, 8, 0, 0),
         false,
         {"2024-01-01T08:00:00Z", "2024-01-02T08:00:00Z"}},
        // A list its parent search cannot place ends the rule.
        {"FREQ=YEARLY;BYHOUR=10", ZDateTime(1, 1, 2024, 8, 0, 0), true, {"2024-01-01T08:00:00Z"}},
        {"FREQ=YEARLY;BYHOUR=10", ZDateTime(1, 1, 2024, 8, 0, 0), false, {}},
        {"FREQ=DAILY;INTERVAL=0", ZDateTime(1, 1, 2024, 8, 0, 0), false, {}},
        {"FREQ=DAILY;INTERVAL=2000", ZDateTime(1, 1, 2024, 8, 0, 0), false, {}},
        {"FREQ=DAILY;INTERVAL=1024;COUNT=2",
         ZDateTime(1, 1, 2024, 8, 0, 0),
         false,
         {"2024-01-01T08:00:00Z", "2026-10-21T08:00:00Z"}},
        {"FREQ=MONTHLY;BYSETPOS=1", ZDateTime(1, 1, 2024, 8, 0, 0), false, {}},
        // Ordinal weekdays never match in a filter.
        {"FREQ=DAILY;BYDAY=1MO", ZDateTime(1, 1, 2024, 8, 0, 0), false, {}},
        // Includes the start even when the rule does not.
        {"FREQ=MONTHLY;BYMONTHDAY=15;COUNT=2",
         ZDateTime(1, 1, 2024, 8, 0, 0),
         true,
         {"2024-01-01T08:00:00Z", "2024-01-15T08:00:00Z"}}, // the start counts
        {"FREQ=MONTHLY;BYMONTHDAY=15;COUNT=2",
         ZDateTime(1, 1, 2024, 8, 0, 0),
         false,
         {"2024-01-15T08:00:00Z", "2024-02-15T08:00:00Z"}},
        // Yearly from 29 February: only leap years have the day.
        {"FREQ=YEARLY;COUNT=3",
         ZDateTime(29, 2, 2024, 8, 0, 0),
         false,
         {"2024-02-29T08:00:00Z", "2025-03-01T08:00:00Z", "2026-03-01T08:00:00Z"}},
        // Weeks across the turn of the year.
        {"FREQ=WEEKLY;BYDAY=SU;COUNT=3",
         ZDateTime(20, 12, 2026, 8, 0, 0),
         false,
         {"2026-12-20T08:00:00Z", "2026-12-27T08:00:00Z", "2027-01-03T08:00:00Z"}},
        {"FREQ=WEEKLY;BYDAY=WE;COUNT=2",
         ZDateTime(24, 12, 2014, 8, 0, 0),
         false,
         {"2014-12-24T08:00:00Z", "2014-12-31T08:00:00Z"}},
        {"FREQ=YEARLY;BYDAY=1FR;COUNT=2",
         ZDateTime(1, 1, 2021, 8, 0, 0),
         false,
         {"2021-01-01T08:00:00Z", "2022-01-07T08:00:00Z"}},
        {"FREQ=YEARLY;BYDAY=-1TU;COUNT=1", ZDateTime(1, 1, 2024, 8, 0, 0), false, {"2024-12-31T08:00:00Z"}},
        {"FREQ=YEARLY;BYWEEKNO=45;BYDAY=WE;COUNT=1",
         ZDateTime(29, 12, 2013, 20, 0, 0),
         false,
         {"2014-11-05T20:00:00Z"}},
        // Two list values naming one day give one occurrence.
        {"FREQ=MONTHLY;BYMONTHDAY=15,15,-17;COUNT=3",
         ZDateTime(1, 1, 2024, 8, 0, 0),
         false,
         {"2024-01-15T08:00:00Z", "2024-02-13T08:00:00Z", "2024-02-15T08:00:00Z"}},
        // Days of the year count from 1 when they filter, too.
        {"FREQ=DAILY;BYYEARDAY=1,-1;COUNT=3",
         ZDateTime(1, 6, 2023, 0, 0, 0),
         false,
         {"2023-12-31T00:00:00Z", "2024-01-01T00:00:00Z", "2024-12-31T00:00:00Z"}},
        // Nothing for eight years: the search gives up.
        {"FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=30", ZDateTime(1, 1, 2024, 8, 0, 0), false, {}},
    };
    for (const Case& c : cases) {
        RRule rule;
        rule.setRRule(c.rule);
        // Rules with fewer than five occurrences must end after them.
        const size_t most = c.expected.size() < 5 ? 10 : 5;
        EXPECT_EQ(isoTexts(occurrences(rule, c.start, c.includeStart, most)), c.expected) << c.rule;
    }
}

TEST(RRuleIteratorTest, IteratorOperationsAndWholeRuleQueries)
{
    RRule rule;
    rule.setRRule("FREQ=DAILY;COUNT=5");
    const ZDateTime start(1, 1, 2024, 8, 0, 0);
    RRule::iterator it = rule.begin(start, false);
    // Postfix ++ returns the old position; a daily rule's first occurrence is the start itself.
    RRule::iterator copy = it++;
    EXPECT_EQ(*copy, start);
    EXPECT_EQ(it->getDay(), 2);
    // += n steps n times, from day 2 to day 5.
    it += 3;
    EXPECT_EQ(it->getDay(), 5);
    EXPECT_NE(it, rule.end());
    // A sixth step passes COUNT=5 and reaches the end.
    ++it;
    EXPECT_EQ(it, rule.end());
    // Dereferencing at the end gives the null value.
    EXPECT_TRUE(it->isNull());
    ++it; // stays at the end
    EXPECT_EQ(it, rule.end());
    // A negative n runs the step loop zero times, so the iterator stays at the end.
    it += -4;
    EXPECT_EQ(it, rule.end());
    // Two default iterators have no rule, equal positions and empty batches, so they compare
    // equal.
    EXPECT_EQ(RRule::iterator(), RRule::iterator());

    // With COUNT set, getCount returns it without iterating.
    EXPECT_EQ(rule.getCount(start, false, ZDateTime::null), 5);
    // computeCount counts only occurrences before the end: 1 and 2 January, so 2.
    EXPECT_EQ(rule.computeCount(start, ZDateTime(3, 1, 2024, 8, 0, 0), false), 2);
    // n is -1, so getUntil takes COUNT=5 and returns the fifth occurrence, on 5 January.
    EXPECT_EQ(rule.getUntil(start, false, -1).getDay(), 5);

    RRule open;
    open.setRRule("FREQ=DAILY");
    // No count, no UNTIL and no end: unbounded, so -1.
    EXPECT_EQ(open.getCount(start, false, ZDateTime::null), -1);
    // getCount includes an occurrence equal to the end (1..10 January gives 10); computeCount
    // below excludes it and gives 9.
    EXPECT_EQ(open.getCount(start, false, ZDateTime(10, 1, 2024, 8, 0, 0)), 10);
    EXPECT_EQ(open.computeCount(start, ZDateTime::null, false), -1);
    EXPECT_EQ(open.computeCount(start, ZDateTime(10, 1, 2024, 8, 0, 0), false), 9);
    // Far-off ends are capped at 10000 occurrences.
    EXPECT_EQ(open.computeCount(start, ZDateTime(1, 1, 2100, 8, 0, 0), false), 10000);
    EXPECT_TRUE(open.getUntil(start, false, -1).isNull());
    // Neither COUNT nor UNTIL is set, so n=3 picks the third occurrence, on 3 January.
    EXPECT_EQ(open.getUntil(start, false, 3).getDay(), 3);

    RRule until;
    until.setRRule("FREQ=WEEKLY;UNTIL=20240201T000000Z");
    // Weekly from Monday 1 January 2024 to 1 February: the 1st, 8th, 15th, 22nd and 29th.
    EXPECT_EQ(until.getCount(start, false, ZDateTime::null), 5);
    // A set UNTIL is returned whatever n asks for.
    EXPECT_EQ(until.getUntil(start, false, 1), until.until);

    RRule ended;
    ended.setRRule("FREQ=YEARLY;BYHOUR=10");
    RRule::iterator e = ended.begin(start, false);
    // The parent search for BYHOUR in a yearly rule stops at index 0; this is the case where
    // nextBatch ends the rule.
    EXPECT_EQ(e.emptyRange(CT_HOUR), 0);
    RRule monthly;
    monthly.setRRule("FREQ=MONTHLY;BYDAY=MO");
    RRule::iterator m = monthly.begin(start, false);
    // A monthly BYDAY expands within the month.
    EXPECT_EQ(m.emptyRange(CT_WEEKDAY), CT_MONTH);
    EXPECT_EQ(m.emptyRange(CT_MONTH), -1); // BYMONTH would filter a monthly rule
    // Without a rule the answer is -1 for any field.
    EXPECT_EQ(RRule::iterator().emptyRange(CT_MONTH), -1);
}

// RFC 5545 weeks, computed on their own: weeks begin on the week start (1 MO .. 7 SU), week 1
// is the first with at least four days in the year, and a week's days in the neighbouring
// calendar years still belong to it.
struct RfcWeek {
    // The week-year, which can differ from the calendar year near 1 January.
    int year;
    // Counted from 1 at the first day of week 1.
    int week;
    // 52 or 53, the distance to the next year's week 1 divided by 7.
    int weeksInYear;
};

// before is how many days 1 January lies after the week start (0..6). Below 4, the week holding 1
// January has at least four days in the year and is week 1; otherwise week 1 begins the next week.
// Example: in 2021 with Monday weeks, 1 January is a Friday, so before = (5 + 7 - 1) % 7 = 4 and
// week 1 begins on 4 January.
std::chrono::sys_days firstDayOfWeekOne(int year, unsigned weekStart)
{
    using namespace std::chrono;
    const sys_days january1 = std::chrono::year{year} / January / 1;
    const int before = static_cast<int>((weekday{january1}.iso_encoding() + 7 - weekStart) % 7);
    return before < 4 ? january1 - days{before} : january1 + days{7 - before};
}

// Moves the year back or forward when the day lies before this year's week 1 or on or after next
// year's. Example: 1 January 2021 lies before 4 January, so its week-year is 2020, whose week 1
// began on 30 December 2019; the 368 days between them give week 368/7 + 1 = 53.
RfcWeek rfcWeekOf(std::chrono::sys_days day, unsigned weekStart)
{
    int year = static_cast<int>(std::chrono::year_month_day{day}.year());
    if (day >= firstDayOfWeekOne(year + 1, weekStart))
        ++year;
    else if (day < firstDayOfWeekOne(year, weekStart))
        --year;
    const auto first = firstDayOfWeekOne(year, weekStart);
    return {year, static_cast<int>((day - first).count() / 7) + 1,
            static_cast<int>((firstDayOfWeekOne(year + 1, weekStart) - first).count() / 7)};
}

// A yearly rule of week numbers, weekdays (the start's when none), a week start and an end.
struct YearlyWeekRule {
    std::vector<int> weeks;
    std::vector<unsigned> weekdays; // 1 MO .. 7 SU
    // 1 MO .. 7 SU; the WKST part is written only when this is not Monday.
    unsigned weekStart = 1;
    int count = -1;
    std::chrono::sys_seconds until{}; // none when count is set or when zero
    bool hasUntil = false;

    // Builds the text the iterator reads; UNTIL is written in UTC with a trailing Z.
    std::string text() const
    {
        static const char* names[] = {"", "MO", "TU", "WE", "TH", "FR", "SA", "SU"};
        std::string t = "FREQ=YEARLY;BYWEEKNO=";
        for (size_t i = 0; i < weeks.size(); ++i)
            t.append(i ? "," : "").append(std::to_string(weeks[i]));
        if (!weekdays.empty()) {
            t += ";BYDAY=";
            for (size_t i = 0; i < weekdays.size(); ++i)
                t += std::string(i ? "," : "") + names[weekdays[i]];
        }
        if (weekStart != 1) t += std::string(";WKST=") + names[weekStart];
        if (count >= 0) t += ";COUNT=" + std::to_string(count);
        if (hasUntil) {
            // Splits until into its day and its time of day so each can be formatted on its own.
            const auto day = std::chrono::floor<std::chrono::days>(until);
            const std::chrono::year_month_day ymd{day};
            const std::chrono::hh_mm_ss time{until - day};
            char buffer[32];
            std::snprintf(buffer, sizeof buffer, "%04d%02u%02uT%02d%02d%02dZ", int(ymd.year()),
                          unsigned(ymd.month()), unsigned(ymd.day()), int(time.hours().count()),
                          int(time.minutes().count()), int(time.seconds().count()));
            t += std::string(";UNTIL=") + buffer;
        }
        return t;
    }
};

// Every day from the start on whose RFC week and weekday the rule names, at the start's time.
std::vector<std::string> rfcOccurrences(const YearlyWeekRule& rule, std::chrono::sys_seconds start, size_t most)
{
    using namespace std::chrono;
    const sys_days startDay = floor<days>(start);
    const auto timeOfDay = start - startDay;
    const unsigned startWeekday = weekday{startDay}.iso_encoding();
    std::vector<std::string> result;
    // Checks each day for up to 150·366 days, enough to reach any bounded rule's end or the cap.
    for (sys_days day = startDay; day < startDay + days{366 * 150} && result.size() < most; day += days{1}) {
        // Stops before going past COUNT.
        if (rule.count >= 0 && result.size() >= size_t(rule.count)) break;
        const unsigned wd = weekday{day}.iso_encoding();
        // Without BYDAY only the start's weekday is named.
        const bool dayNamed = rule.weekdays.empty()
                                  ? wd == startWeekday
                                  : std::find(rule.weekdays.begin(), rule.weekdays.end(), wd) != rule.weekdays.end();
        if (!dayNamed) continue;
        const RfcWeek week = rfcWeekOf(day, rule.weekStart);
        const bool weekNamed = std::any_of(rule.weeks.begin(), rule.weeks.end(), [&](int v) {
            // A negative week counts from the year's end: with 53 weeks, -1 is week 53 and -53 is
            // week 1.
            return v > 0 ? week.week == v : week.week == week.weeksInYear + v + 1;
        });
        if (!weekNamed) continue;
        const sys_seconds occurrence = day + timeOfDay;
        // UNTIL is inclusive, and later days only give later occurrences, so the scan ends here.
        if (rule.hasUntil && occurrence > rule.until) break;
        result.push_back(ZDateTime::from64(occurrence.time_since_epoch().count()).toIsoString(1));
    }
    return result;
}

// The week model above agrees with ISO 8601 weeks (Python's isocalendar) for weeks from Monday.
TEST(RRuleIteratorTest, RfcWeekModelMatchesIsoCalendar)
{
    using namespace std::chrono;
    const sys_days first = 1990y / January / 1;
    const sys_days last = 2040y / December / 31;
    // Each line holds the week-year and week separated by a space, the same text Python's print
    // produces for two values.
    std::string expected;
    for (sys_days day = first; day <= last; day += days{1}) {
        const RfcWeek week = rfcWeekOf(day, 1);
        expected += std::to_string(week.year) + " " + std::to_string(week.week) + "\n";
    }
    const char* script = "import datetime\n"
                         "d = datetime.date(1990, 1, 1)\n"
                         "while d <= datetime.date(2040, 12, 31):\n"
                         "    c = d.isocalendar()\n"
                         "    print(c[0], c[1])\n"
                         "    d += datetime.timedelta(days=1)\n";
    // python3 runs the script given by -c; the exit code and stderr are kept for the assertion
    // message.
    const auto result = runCommand({"/usr/bin/python3", "-c", script});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // Compares the whole output at once; on failure only the message is reported, not both texts.
    EXPECT_TRUE(result.out == expected) << "the RFC week model differs from isocalendar()";
}

// Yearly week-number rules keep every year, also where week 1 begins in December or the
// last week ends in January; checked against the week model over a seeded table of rules.
TEST(RRuleIteratorTest, YearlyWeekNumbersFollowRfcWeeks)
{
    using Texts = std::vector<std::string>;
    struct Pinned {
        const char* rule;
        ZDateTime start;
        Texts expected;
    };
    // The first case spans week-years that begin in December: week 1 of 2002 begins on 31 December
    // 2001 and week 1 of 2004 on 29 December 2003, so calendar year 2004 has no occurrence, yet
    // every week-year still has one. In the second case, week 1 of 1990 began on 1 January, before
    // the start, so the first occurrence is in week 1 of 1991 on 31 December 1990.
    const Pinned pinned[] = {
        {"FREQ=YEARLY;BYWEEKNO=1;BYDAY=MO;COUNT=7",
         ZDateTime(15, 9, 1999, 9, 0, 0),
         {"2000-01-03T09:00:00Z", "2001-01-01T09:00:00Z", "2001-12-31T09:00:00Z", "2002-12-30T09:00:00Z",
          "2003-12-29T09:00:00Z", "2005-01-03T09:00:00Z", "2006-01-02T09:00:00Z"}},
        {"FREQ=YEARLY;BYWEEKNO=1;BYDAY=MO;COUNT=3",
         ZDateTime(7, 2, 1990, 9, 0, 0),
         {"1990-12-31T09:00:00Z", "1991-12-30T09:00:00Z", "1993-01-04T09:00:00Z"}},
        // RFC 5545's own example: Monday of week 20.
        {"FREQ=YEARLY;BYWEEKNO=20;BYDAY=MO;COUNT=3",
         ZDateTime(12, 5, 1997, 9, 0, 0),
         {"1997-05-12T09:00:00Z", "1998-05-11T09:00:00Z", "1999-05-17T09:00:00Z"}},
        // Without BYDAY the start's weekday: week 53's Saturday is 1 January 2005.
        {"FREQ=YEARLY;BYWEEKNO=53;COUNT=2",
         ZDateTime(1, 1, 2005, 9, 0, 0),
         {"2005-01-01T09:00:00Z", "2010-01-02T09:00:00Z"}},
    };
    for (const Pinned& p : pinned) {
        RRule rule;
        rule.setRRule(p.rule);
        // The cap of 20 is above every pinned count, so an extra occurrence would fail the
        // comparison.
        EXPECT_EQ(isoTexts(occurrences(rule, p.start, false, 20)), p.expected) << p.rule;
    }

    // A fixed seed: the same 400 rules on every run.
    std::mt19937 rng(20261213);
    // Both bounds are inclusive.
    auto pick = [&rng](int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng); };
    // 53 and -53 name a week that exists only in 53-week years; 1, -1 and 52 sit at the turn of
    // the year.
    const int weekChoices[] = {1, 2, 26, 52, 53, -1, -53};
    using namespace std::chrono;
    for (int i = 0; i < 400; ++i) {
        YearlyWeekRule r;
        // One week number, and with chance 1 in 3 a second one, which may repeat the first.
        r.weeks.push_back(weekChoices[pick(0, 6)]);
        if (pick(0, 2) == 0) r.weeks.push_back(weekChoices[pick(0, 6)]);
        // Zero to two weekdays, possibly the same one twice.
        for (int n = pick(0, 2); n > 0; --n)
            r.weekdays.push_back(static_cast<unsigned>(pick(1, 7)));
        r.weekStart = pick(0, 1) ? 1 : 7;
        // Late December or early January, at some time of day.
        const int year = pick(1995, 2035);
        // Starts fall near the turn of the year, where week-years and calendar years differ.
        const sys_days day = pick(0, 1) ? sys_days(std::chrono::year{year} / December / pick(22, 31))
                                        : sys_days(std::chrono::year{year} / January / pick(1, 10));
        const sys_seconds start = day + hours{pick(0, 23)} + minutes{pick(0, 59)};
        // A third of the rules get COUNT 1..10, a third get UNTIL 300..4000 days after the start
        // give or take 12 hours, and the rest stay open.
        switch (pick(0, 2)) {
        case 0:
            r.count = pick(1, 10);
            break;
        case 1:
            r.hasUntil = true;
            r.until = start + days{pick(300, 4000)} + hours{pick(-12, 12)};
            break;
        default:
            break;
        }
        const std::string text = r.text();
        RRule rule;
        rule.setRRule(text);
        // Every generated text uses only FREQ, BYWEEKNO, BYDAY, WKST, COUNT and UNTIL, so each
        // must read as valid.
        ASSERT_TRUE(rule.isValid()) << text;
        // The same second count as the model's start, so both sides begin at the same instant.
        const ZDateTime zStart = ZDateTime::from64(start.time_since_epoch().count());
        // Bounded rules must end where the model ends; open ones are compared on their start.
        const size_t most = r.count >= 0 || r.hasUntil ? 60 : 8;
        EXPECT_EQ(isoTexts(occurrences(rule, zStart, false, most)), rfcOccurrences(r, start, most))
            << text << " from " << zStart.toIsoString(1);
    }
}

// Occurrences against python3-dateutil's rrulestr, on rules where both follow RFC 5545.
TEST(RRuleIteratorTest, MatchesDateutil)
{
    // A new seed on each run; it is printed and attached to every failure so a failing run can be
    // repeated.
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::printf("seed %u\n", seed);
    std::mt19937 rng(seed);
    auto pick = [&rng](int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng); };
    const char* days[] = {"MO", "TU", "WE", "TH", "FR", "SA", "SU"};
    auto day = [&] { return std::string(days[pick(0, 6)]); };
    // Gives ±1..magnitude and never 0.
    auto nonZero = [&](int magnitude) {
        const int v = pick(1, magnitude);
        return std::to_string(pick(0, 1) ? v : -v);
    };

    // The shapes of the built-in zone rules, each ordinal weekday of a month.
    std::vector<std::string> rules;
    // 12 months times 5 ordinals gives 60 rules, each with a random weekday.
    for (int month = 1; month <= 12; ++month)
        for (const char* ordinal : {"1", "2", "3", "4", "-1"})
            rules.push_back("FREQ=YEARLY;BYMONTH=" + std::to_string(month) + ";BYDAY=" + ordinal + day());
    // Every rule text of the built-in zone tables.
    std::set<std::string> tableRules;
    // The set removes texts shared by several zones, so each rule is checked once.
    for (const auto* table : {&TimeZoneKeeper::timeZones_default, &TimeZoneKeeper::unixTimeZones_default})
        for (const TimeZone& row : *table)
            for (const std::string& text : {row.stdRule, row.dstRule})
                if (!text.empty()) tableRules.insert(text);
    // Guards against the tables being empty, which would leave this part of the check with nothing
    // to test.
    EXPECT_GE(tableRules.size(), 20u);
    rules.insert(rules.end(), tableRules.begin(), tableRules.end());
    // pick(0, 15) chooses among 16 shapes, and 15 falls to the default weekly rule. Case 1 keeps
    // month days within 28, so every month has them; case 2's second value reaches 31 and can name
    // days that some months lack. Case 9 keeps to weeks 2..51, away from the turn of the year.
    for (int i = 0; i < 120; ++i) {
        std::string rule;
        switch (pick(0, 15)) {
        case 0:
            rule = "FREQ=YEARLY;BYMONTH=" + std::to_string(pick(1, 12)) + ";BYDAY=" + nonZero(4) + day();
            break;
        case 1:
            rule = "FREQ=YEARLY;BYMONTH=" + std::to_string(pick(1, 12)) + ";BYMONTHDAY=" + nonZero(28);
            break;
        case 2:
            rule = "FREQ=MONTHLY;BYMONTHDAY=" + nonZero(28) + "," + nonZero(31);
            break;
        case 3:
            rule = "FREQ=MONTHLY;BYDAY=" + nonZero(4) + day();
            break;
        case 4:
            rule = "FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=" + nonZero(3);
            break;
        case 5:
            rule = "FREQ=WEEKLY;INTERVAL=" + std::to_string(pick(1, 3)) + ";BYDAY=" + day() + "," + day();
            break;
        case 6:
            rule = "FREQ=DAILY;INTERVAL=" + std::to_string(pick(1, 40));
            break;
        case 7:
            rule = "FREQ=DAILY;BYMONTH=" + std::to_string(pick(1, 12)) + ";BYDAY=" + day();
            break;
        case 8:
            rule = "FREQ=YEARLY;BYYEARDAY=" + nonZero(365);
            break;
        case 9:
            rule = "FREQ=YEARLY;BYWEEKNO=" + std::to_string(pick(2, 51)) + ";BYDAY=" + day();
            break;
        case 10:
            rule = "FREQ=YEARLY;BYDAY=" + nonZero(52) + day();
            break;
        case 11:
            rule = "FREQ=DAILY;BYHOUR=" + std::to_string(pick(0, 11)) + "," + std::to_string(pick(12, 23)) +
                   ";BYMINUTE=" + std::to_string(pick(0, 59));
            break;
        case 12:
            rule = "FREQ=HOURLY;INTERVAL=" + std::to_string(pick(1, 30)) +
                   ";BYHOUR=" + std::to_string(pick(0, 23)) + "," + std::to_string(pick(0, 23));
            break;
        case 13:
            rule = "FREQ=MONTHLY;INTERVAL=" + std::to_string(pick(2, 5)) +
                   ";BYMONTHDAY=" + std::to_string(pick(1, 28));
            break;
        case 14:
            rule = "FREQ=YEARLY;INTERVAL=" + std::to_string(pick(1, 4)) +
                   ";BYMONTH=" + std::to_string(pick(1, 6)) + "," + std::to_string(pick(7, 12)) +
                   ";BYDAY=" + nonZero(2) + day();
            break;
        default:
            rule = "FREQ=WEEKLY;BYDAY=" + day();
            break;
        }
        // COUNT with chance 1/4, otherwise UNTIL with chance 3/4 · 1/4 = 3/16; the remaining 9/16
        // stay open.
        if (pick(0, 3) == 0)
            rule += ";COUNT=" + std::to_string(pick(1, 12));
        else if (pick(0, 3) == 0)
            rule += ";UNTIL=" + std::to_string(pick(2020, 2030)) + "0615T120000Z";
        rules.push_back(rule);
    }

    std::vector<ZDateTime> starts;
    std::string input;
    // One random start per rule between 1990 and 2030; each input line holds the rule, a tab and
    // the start's value(), which the script reads as a Unix timestamp.
    std::uniform_int_distribution<int64_t> instant(ZDateTime(1, 1, 1990, 0, 0, 0).value(),
                                                   ZDateTime(1, 1, 2030, 0, 0, 0).value());
    for (const std::string& rule : rules) {
        starts.push_back(ZDateTime::from64(instant(rng)));
        input += rule + "\t" + std::to_string(starts.back().value()) + "\n";
    }
    // Prints the first 25 occurrences of each rule as comma-joined timestamps, or "refused" when
    // rrulestr raises ValueError, so the output keeps one line per input line.
    const char* script = "import sys, datetime, itertools\n"
                         "from dateutil.rrule import rrulestr\n"
                         "utc = datetime.timezone.utc\n"
                         "for line in sys.stdin:\n"
                         "    rule, start = line.rstrip('\\n').split('\\t')\n"
                         "    dt = datetime.datetime.fromtimestamp(int(start), utc)\n"
                         "    try:\n"
                         "        got = list(itertools.islice(rrulestr(rule, dtstart=dt), 25))\n"
                         "    except ValueError:\n"
                         "        print('refused')\n"
                         "        continue\n"
                         "    print(','.join(str(int(d.timestamp())) for d in got))\n";
    // The whole input goes to the script's stdin.
    const auto result = runCommand({"/usr/bin/python3", "-c", script}, input);
    if (result.err.find("No module named 'dateutil'") != std::string::npos)
        GTEST_SKIP() << "python3-dateutil is not installed";
    // stderr is cut to 2000 characters to keep the failure message short.
    ASSERT_EQ(result.exitCode, 0) << result.err.substr(0, 2000);
    std::istringstream out(result.out);
    for (size_t i = 0; i < rules.size(); ++i) {
        std::string line;
        // Lines come back in input order, so line i belongs to rule i.
        ASSERT_TRUE(std::getline(out, line)) << i;
        if (line == "refused") continue; // dateutil declines rules whose lists can never match
        RRule rule;
        rule.setRRule(rules[i]);
        std::string ours;
        // Uses the same cap of 25 and the same comma joining as the script, so the two strings can
        // be compared directly.
        for (const ZDateTime& d : occurrences(rule, starts[i], false, 25))
            ours += (ours.empty() ? "" : ",") + std::to_string(d.value());
        EXPECT_EQ(ours, line) << rules[i] << " from " << starts[i].toIsoString(1);
    }
}

} // namespace
} // namespace zanto::timezone
