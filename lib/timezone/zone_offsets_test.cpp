// Zone offsets against the C library: every table row with daylight rules written as a POSIX
// TZ rule, and zones whose rows still hold against the system's zoneinfo files; the offset
// cache's keys, rows and eviction; wall times in gaps and overlaps.
#include "timezone/zone_offsets.h"

#include "test_support.h"
#include "timezone/zone_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <sstream>
#include <latch>
#include <thread>

namespace zanto::timezone {
namespace {

using test::GlibcZone;

int64_t utc(int year, int month, int day, int hour = 0, int minute = 0, int second = 0)
{
    return ZDateTime(day, month, year, hour, minute, second).value();
}

// "+hh:mm:ss" with the POSIX sign (west positive).
std::string posixOffset(int64_t secondsEast)
{
    const int64_t west = -secondsEast;
    const int64_t a = west < 0 ? -west : west;
    char text[32];
    std::snprintf(text, sizeof text, "%c%lld:%02lld:%02lld", west < 0 ? '-' : '+', static_cast<long long>(a / 3600),
                  static_cast<long long>(a / 60 % 60), static_cast<long long>(a % 60));
    return text;
}

// The POSIX date of a yearly rule of the tables, and the hours it adds to the onset time.
std::string posixDate(const std::string& ruleText, int& extraHours)
{
    RRule rule;
    rule.setRRule(ruleText);
    extraHours = 0;
    const int month = rule.byLists[CT_MONTH].at(0);
    const auto& days = rule.byLists[CT_WEEKDAY];
    const auto& monthDays = rule.byLists[CT_MONTHDAY];
    if (!monthDays.empty() && days.empty()) {
        // A fixed day: Jn counts 1..365 and never counts 29 February.
        static const int before[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
        return "J" + std::to_string(before[month - 1] + monthDays.at(0));
    }
    const int entry = days.at(0);
    const int weekday = entry & 0x0f;   // 1 Monday .. 7 Sunday
    if (!monthDays.empty()) {
        // The first Friday from the 23rd: the fourth Thursday (22..28) a day later.
        extraHours = 24;
        return "M" + std::to_string(month) + ".4." + std::to_string((weekday + 6) % 7);
    }
    const int ordinal = entry >> 8;
    return "M" + std::to_string(month) + "." + std::to_string(ordinal < 0 ? 5 : ordinal) + "." +
           std::to_string(weekday % 7);
}

std::string posixTime(const std::string& start, int extraHours)
{
    const int h = std::stoi(start.substr(9, 2)) + extraHours;
    return "/" + std::to_string(h) + ":" + start.substr(11, 2) + ":" + start.substr(13, 2);
}

// The row as a POSIX TZ value; daylight part first, as POSIX orders it.
std::string posixRule(const TimeZone& row)
{
    const int64_t standard = offsetFromString(row.stdOffset).toSecondCount64();
    const int64_t daylight = offsetFromString(row.dstOffset).toSecondCount64();
    int dstExtra = 0;
    int stdExtra = 0;
    const std::string dstDate = posixDate(row.dstRule, dstExtra);
    const std::string stdDate = posixDate(row.stdRule, stdExtra);
    return "<STD>" + posixOffset(standard) + "<DST>" + posixOffset(daylight) + "," + dstDate +
           posixTime(row.dstStart, dstExtra) + "," + stdDate + posixTime(row.stdStart, stdExtra);
}

int startYear(const TimeZone& row)
{
    return std::max(std::stoi(row.stdStart.substr(0, 4)), std::stoi(row.dstStart.substr(0, 4)));
}

bool bothRulesSimple(const TimeZone& row)
{
    return row.stdRule.find("BYMONTHDAY") == std::string::npos &&
           row.dstRule.find("BYMONTHDAY") == std::string::npos;
}

std::vector<const TimeZone*> rowsWithDaylightRules()
{
    std::vector<const TimeZone*> rows;
    TimeZoneKeeper* keeper = TimeZoneKeeper::getInstance();
    for (const auto* table : {&keeper->getTimeZones(), &keeper->getUnixZones()})
        for (const TimeZone& row : *table)
            if (!row.dstRule.empty() && !row.stdRule.empty())
                rows.push_back(&row);
    return rows;
}

TEST(ZoneOffsets, EveryDaylightRowAgreesWithTheCLibraryRuleEngine)
{
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    const std::vector<const TimeZone*> rows = rowsWithDaylightRules();
    ASSERT_GT(rows.size(), 200u);
    for (const TimeZone* row : rows) {
        const std::string tz = posixRule(*row);
        SCOPED_TRACE(row->name + " as " + tz);
        const auto zone = std::make_shared<ZTimeZone>(ZTimeZone::fillTZ(*row));
        GlibcZone glibc(tz);
        const int first = startYear(*row);
        std::vector<int64_t> instants;
        std::uniform_int_distribution<int64_t> anyTime(utc(first, 1, 1), utc(2100, 12, 31));
        for (int i = 0; i < 40; ++i)
            instants.push_back(anyTime(rng));
        std::vector<int> years = {first, 2024, 2038, 2100};
        years.push_back(std::uniform_int_distribution<int>(first, 2100)(rng));
        // The arithmetic form ignores the starts, so it holds for any year of the range.
        if (bothRulesSimple(*row))
            for (int y : {1950, 1969, 29999})
                years.push_back(y);
        for (int y : years) {
            for (int64_t t : GlibcZone::transitionsIn(y)) {
                instants.push_back(t - 1);
                instants.push_back(t);
            }
        }
        for (int64_t t : instants)
            ASSERT_EQ(test::zoneOffsetAt(zone, t), GlibcZone::offsetAt(t)) << "at " << t;
    }
}

// Zones whose rows match the system's zoneinfo over these years.
struct ZoneinfoCase {
    const char* name;
    int from;
    int to;
};

const ZoneinfoCase zoneinfoCases[] = {
    {"Europe/Prague", 1997, 2025},     {"Europe/London", 1997, 2025},    {"Europe/Dublin", 1997, 2025},
    {"Europe/Paris", 1997, 2025},      {"Europe/Berlin", 1997, 2025},    {"Europe/Madrid", 1997, 2025},
    {"Europe/Rome", 1997, 2025},       {"Europe/Athens", 1997, 2025},    {"Europe/Helsinki", 1997, 2025},
    {"Europe/Lisbon", 1997, 2025},     {"Europe/Amsterdam", 1997, 2025}, {"Europe/Stockholm", 1997, 2025},
    {"Europe/Warsaw", 1997, 2025},     {"Europe/Vienna", 1997, 2025},    {"Europe/Zurich", 1997, 2025},
    {"Europe/Oslo", 1997, 2025},       {"Europe/Riga", 2002, 2025},      {"Europe/Tallinn", 2003, 2025},
    {"Europe/Vilnius", 2004, 2025},    {"Europe/Sofia", 1998, 2025},     {"Europe/Bucharest", 1998, 2025},
    {"Atlantic/Azores", 1997, 2025},   {"Atlantic/Canary", 1997, 2025},  {"Atlantic/Madeira", 1997, 2025},
    {"America/New_York", 2008, 2025},  {"America/Chicago", 2008, 2025},  {"America/Denver", 2008, 2025},
    {"America/Los_Angeles", 2008, 2025}, {"America/Anchorage", 2008, 2025}, {"America/Halifax", 2008, 2025},
    {"America/Toronto", 2008, 2025},   {"America/Winnipeg", 2008, 2025}, {"America/Havana", 2013, 2025},
    {"Australia/Sydney", 2009, 2025},  {"Australia/Adelaide", 2009, 2025}, {"Australia/Melbourne", 2009, 2025},
    {"Australia/Hobart", 2009, 2025},  {"Australia/Lord_Howe", 2009, 2025}, {"Pacific/Auckland", 2008, 2025},
    {"Pacific/Chatham", 2008, 2025},   {"Asia/Jerusalem", 2014, 2025},
};

TEST(ZoneOffsets, RowsAgreeWithZoneinfoWhileTheyHold)
{
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    for (const ZoneinfoCase& c : zoneinfoCases) {
        SCOPED_TRACE(c.name);
        const auto zone = test::ianaZone(c.name);
        ASSERT_TRUE(zone);
        GlibcZone glibc(std::string(":") + c.name);
        std::vector<int64_t> instants;
        std::uniform_int_distribution<int64_t> anyTime(utc(c.from, 1, 1), utc(c.to + 1, 1, 1) - 1);
        for (int i = 0; i < 50; ++i)
            instants.push_back(anyTime(rng));
        for (int y = c.from; y <= c.to; ++y) {
            for (int64_t t : GlibcZone::transitionsIn(y)) {
                instants.push_back(t - 1);
                instants.push_back(t);
            }
        }
        for (int64_t t : instants)
            ASSERT_EQ(test::zoneOffsetAt(zone, t), GlibcZone::offsetAt(t)) << "at " << t;
    }
}

// The generated daylight rows reproduce the half year on either side of the tables' reference
// (2016-11-01) as the system's zoneinfo has it. Rows fixed by hand, names tzdata no longer has, and
// zones that did not change exactly twice in that year (Haiti skipped 2016, Morocco paused for
// Ramadan) are left out: two yearly rules cannot describe those. Easter Island switched on the
// second Saturday of May, which none of the tables' rule texts names; its rows take the nearest one.
TEST(ZoneOffsets, GeneratedRowsReproduceTheirReferenceSeason)
{
    const std::vector<std::string> nearestRule = {"Pacific/Easter", "Chile/EasterIsland"};
    const std::string fixedRows = zt::test::readFile(std::string(ZT_TIMEZONE_SOURCE_DIR) + "/tools/zone_rows.txt");
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    const int64_t reference = utc(2016, 11, 1);
    const int64_t from = reference - 183 * 86400;
    const int64_t to = reference + 183 * 86400;
    std::uniform_int_distribution<int64_t> inSeason(from, to - 1);
    int checked = 0;
    for (const TimeZone& row : TimeZoneKeeper::getInstance()->getUnixZones()) {
        if (row.dstRule.empty() || fixedRows.find("\t" + row.name + "\t+") != std::string::npos ||
            fixedRows.find("\t" + row.name + "\t-") != std::string::npos ||
            !zt::test::pathExists("/usr/share/zoneinfo/" + row.name) ||
            std::find(nearestRule.begin(), nearestRule.end(), row.name) != nearestRule.end())
            continue;
        SCOPED_TRACE(row.name);
        GlibcZone glibc(":" + row.name);
        std::vector<int64_t> changes;
        for (int year : {2016, 2017})
            for (int64_t t : GlibcZone::transitionsIn(year))
                if (t >= from && t < to)
                    changes.push_back(t);
        if (changes.size() != 2)
            continue;
        const auto zone = std::make_shared<ZTimeZone>(ZTimeZone::fillTZ(row));
        std::vector<int64_t> instants;
        for (int64_t t : changes) {
            instants.push_back(t - 1);
            instants.push_back(t);
        }
        for (int i = 0; i < 20; ++i)
            instants.push_back(inSeason(rng));
        for (int64_t t : instants)
            ASSERT_EQ(test::zoneOffsetAt(zone, t), GlibcZone::offsetAt(t)) << "at " << t;
        ++checked;
    }
    EXPECT_GT(checked, 150);
}

// A day-of-month onset at local midnight east of UTC falls on the previous UTC date; the
// switch must still come on the local date every year after the start.
TEST(ZoneOffsets, DayOfMonthOnsetEastOfUtcSwitchesOnItsLocalDate)
{
    const auto tehran = test::ianaZone("Asia/Tehran");
    ASSERT_TRUE(tehran);
    for (int year : {2017, 2018, 2020, 2030}) {
        SCOPED_TRACE(year);
        // 22 March 00:00 at +03:30 is 20:30 UTC on the 21st.
        const int64_t onset = utc(year, 3, 21, 20, 30);
        EXPECT_EQ(test::zoneOffsetAt(tehran, onset - 1), 3 * 3600 + 1800);
        EXPECT_EQ(test::zoneOffsetAt(tehran, onset), 4 * 3600 + 1800);
    }
}

class OffsetCache : public ::testing::Test {
protected:
    static std::shared_ptr<ZTimeZone> zone(const char* name) { return test::ianaZone(name); }
};

TEST_F(OffsetCache, PragueRowOfAYear)
{
    ZTimeZoneCache cache(16);
    const auto prague = zone("Europe/Prague");
    const int64_t start = utc(2024, 3, 31, 1);
    const int64_t end = utc(2024, 10, 27, 1);
    struct Case {
        int64_t t;
        int64_t offset;
    } cases[] = {
        {utc(2024, 1, 1), 3600},  {start - 1, 3600}, {start, 7200},
        {end - 1, 7200},          {end, 3600},       {utc(2024, 12, 31, 23, 59, 59), 3600},
    };
    for (const Case& c : cases)
        EXPECT_EQ(cache.getOffset(c.t, prague).toSecondCount64(), c.offset) << c.t;
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_EQ(cache.stats().lookups, 6u);
    EXPECT_EQ(cache.stats().hits, 5u);
    EXPECT_EQ(ZTimeZoneCache::getCacheKey(2024, prague->getMD5Hash()), "2024" + prague->getMD5Hash());
    EXPECT_EQ(prague->getMD5Hash().size(), 32u);
    EXPECT_EQ(ZTimeZoneCache::getCacheKey(812, "x"), "0812x");
}

TEST_F(OffsetCache, SouthernZoneReadsInsideBetweenAprilAndOctober)
{
    ZTimeZoneCache cache(16);
    const auto sydney = zone("Australia/Sydney");
    EXPECT_EQ(cache.getOffset(utc(2024, 1, 15), sydney).toSecondCount64(), 11 * 3600);
    EXPECT_EQ(cache.getOffset(utc(2024, 7, 15), sydney).toSecondCount64(), 10 * 3600);
    EXPECT_EQ(cache.getOffset(utc(2024, 12, 15), sydney).toSecondCount64(), 11 * 3600);
}

TEST_F(OffsetCache, ZonesItCannotAnswerGetNullAndNoRow)
{
    ZTimeZoneCache cache(16);
    auto three = std::make_shared<ZTimeZone>(*zone("Europe/Prague"));
    three->addTZProp(three->getTZProps().front());
    auto noRule = std::make_shared<ZTimeZone>(*zone("Europe/Prague"));
    noRule->getTZProps()[1].rule = RRule();
    const std::shared_ptr<ZTimeZone> cases[] = {nullptr, zone("Asia/Kolkata"), three, noRule};
    for (const auto& z : cases)
        EXPECT_TRUE(cache.getOffset(utc(2024, 6, 1), z).isNull());
    // The rules of Tehran start in 2016 and 2017: 1990 has no occurrence.
    EXPECT_TRUE(cache.getOffset(utc(1990, 6, 1), zone("Asia/Tehran")).isNull());
    EXPECT_EQ(cache.size(), 0u);
}

TEST_F(OffsetCache, ArithmeticFormIgnoresTheStartYears)
{
    ZTimeZoneCache cache(16);
    const auto prague = zone("Europe/Prague");
    // Last Sunday of March 1970 was the 29th, of October the 25th.
    EXPECT_EQ(cache.getOffset(utc(1970, 3, 29, 1) - 1, prague).toSecondCount64(), 3600);
    EXPECT_EQ(cache.getOffset(utc(1970, 3, 29, 1), prague).toSecondCount64(), 7200);
    EXPECT_EQ(cache.getOffset(utc(1970, 10, 25, 1), prague).toSecondCount64(), 3600);
}

TEST_F(OffsetCache, EvictsTheOldestInsertedKeyFirst)
{
    ZTimeZoneCache cache(3);
    const auto prague = zone("Europe/Prague");
    const int64_t summer2020 = utc(2020, 7, 1);
    cache.getOffset(summer2020, prague);
    cache.getOffset(utc(2021, 7, 1), prague);
    cache.getOffset(utc(2022, 7, 1), prague);
    cache.getOffset(summer2020, prague);   // a lookup does not renew the key
    cache.getOffset(utc(2023, 7, 1), prague);
    EXPECT_EQ(cache.size(), 3u);
    // 2020 was evicted: asking again inserts it and evicts 2021.
    cache.getOffset(summer2020, prague);
    EXPECT_EQ(cache.size(), 3u);
    EXPECT_EQ(cache.getOffset(summer2020, prague).toSecondCount64(), 7200);
}

TEST_F(OffsetCache, ZonesWithEqualObservancesShareRows)
{
    ZTimeZoneCache cache(16);
    const auto prague = zone("Europe/Prague");
    auto renamed = std::make_shared<ZTimeZone>(*prague);
    renamed->setTZId("Somewhere else");
    renamed->clearMD5Hash();
    cache.getOffset(utc(2024, 7, 1), prague);
    cache.getOffset(utc(2024, 7, 1), renamed);
    EXPECT_EQ(renamed->getMD5Hash(), prague->getMD5Hash());
    EXPECT_EQ(cache.size(), 1u);
}

// Threads share the global cache and zones; each zone's fingerprint is computed under the cache's
// lock, so a shared zone is safe (ThreadSanitizer runs this too).
TEST(OffsetCacheThreads, SharedZonesFromManyThreads)
{
    const std::shared_ptr<ZTimeZone> zones[] = {test::ianaZone("Europe/Prague"), test::ianaZone("America/New_York"),
                                                test::ianaZone("Asia/Tehran"), test::ianaZone("Australia/Sydney")};
    std::vector<int64_t> expected;
    for (const auto& z : zones) {
        // A private copy gives the expected answers without touching the shared zone.
        const auto mine = std::make_shared<ZTimeZone>(*z);
        for (int y = 2017; y < 2060; ++y)
            expected.push_back(test::zoneOffsetAt(mine, utc(y, 3, 22, 12)));
    }
    std::vector<std::thread> threads;
    std::vector<int> mismatches(8, 0);
    std::latch start(8);
    for (int n = 0; n < 8; ++n)
        threads.emplace_back([&, n] {
            start.arrive_and_wait();
            size_t i = 0;
            for (const auto& z : zones)
                for (int y = 2017; y < 2060; ++y, ++i)
                    if (test::zoneOffsetAt(z, utc(y, 3, 22, 12)) != expected[i])
                        ++mismatches[static_cast<size_t>(n)];
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(mismatches, std::vector<int>(8, 0));
}

TEST(SimpleDate, NthWeekdayAtTheUtcTimeOfDay)
{
    RRule second;
    second.setRRule("FREQ=YEARLY;BYMONTH=3;BYDAY=2SU");
    RRule last;
    last.setRRule("FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU");
    const ZTimeSpan seven(0, 7, 0, 0, false);
    EXPECT_EQ(getSimpleDate(second, utc(2024, 6, 1), seven), utc(2024, 3, 10, 7));
    EXPECT_EQ(getSimpleDate(second, utc(2026, 1, 31), seven), utc(2026, 3, 8, 7));
    EXPECT_EQ(getSimpleDate(last, utc(2024, 1, 31), ZTimeSpan(0, 1, 0, 0, false)), utc(2024, 10, 27, 1));
    EXPECT_EQ(getSimpleDate(last, utc(2026, 2, 1), ZTimeSpan(0, 1, 0, 0, false)), utc(2026, 10, 25, 1));
}

// A wall time in a gap moves past the transition; one in an overlap reads as the rule gives.
struct WallCase {
    const char* zone;
    int year, month, day, hour, minute;
    int wantHour, wantMinute;
};

TEST(ZoneWallTimes, GapsAndOverlapsEastAndWest)
{
    const WallCase cases[] = {
        {"Europe/Prague", 2024, 3, 31, 2, 30, 3, 30},      // gap
        {"Europe/Prague", 2024, 10, 27, 2, 30, 2, 30},     // overlap
        {"America/New_York", 2024, 3, 10, 2, 30, 3, 30},   // gap
        {"America/New_York", 2024, 11, 3, 1, 30, 1, 30},   // overlap
        {"Australia/Sydney", 2024, 10, 6, 2, 30, 3, 30},   // gap
        {"Australia/Sydney", 2024, 4, 7, 2, 30, 2, 30},    // overlap
        {"Australia/Lord_Howe", 2024, 10, 6, 2, 15, 2, 45}, // half-hour gap
        {"Pacific/Chatham", 2024, 9, 29, 3, 0, 4, 0},      // gap at 02:45
    };
    for (const WallCase& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.month) + "/" + std::to_string(c.day));
        const auto zone = test::ianaZone(c.zone);
        ASSERT_TRUE(zone);
        GlibcZone glibc(std::string(":") + c.zone);
        char iso[32];
        std::snprintf(iso, sizeof iso, "%04d%02d%02dT%02d%02d00", c.year, c.month, c.day, c.hour, c.minute);

        ZDateTime viaZone(c.day, c.month, c.year, c.hour, c.minute, 0);
        viaZone.setTimeZone(zone);
        ZDateTime viaItem(c.day == 1 ? 2 : c.day - 1, c.month, c.year, c.hour, c.minute, 0);
        viaItem.setTimeZone(zone);
        viaItem.setItem(CT_MONTHDAY, c.day);
        const ZDateTime viaText = ZDateTime::fromIsoString(iso, zone);
        for (const ZDateTime* v : std::initializer_list<const ZDateTime*>{&viaZone, &viaItem, &viaText}) {
            EXPECT_EQ(v->getHour(), c.wantHour);
            EXPECT_EQ(v->getMinute(), c.wantMinute);
            EXPECT_EQ(v->gmtOffset().toSecondCount64(), GlibcZone::offsetAt(v->value()));
        }
    }
}

} // namespace
} // namespace zanto::timezone
