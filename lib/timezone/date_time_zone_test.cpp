/*
 * Tests how ZDateTime binds to a ZTimeZone. overwriteTimeZone keeps the instant and re-reads the
 * wall fields, setTimeZone keeps the wall fields and moves the instant, and clearing the zone
 * keeps both with a fixed offset. The gap and overlap cases check that binding, changing one field
 * and reading ISO text without an offset all settle a missing or repeated wall time the same way.
 * Other tests cover CDO ids, and compare a hand-built zone of three observances with the C
 * library's Europe/Prague at every switch and at random instants.
 */
#include "timezone/date_time.h"
#include "timezone/time_zone.h"
#include "timezone/zone_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

namespace zanto::timezone {
namespace {

using test::GlibcZone;

// Builds a zone from an IANA name. A name that does not load records a non-fatal failure, and the
// zone is still returned so the test keeps running.
std::shared_ptr<ZTimeZone> unixZone(const char* name)
{
    auto zone = std::make_shared<ZTimeZone>(ZTimeZone::fromUnixTZID(name));
    EXPECT_TRUE(zone->isValid()) << name;
    return zone;
}

// Fields come in day, month, year order, unlike ISO. The value carries no zone, so in these tests
// it stands for the same fields in UTC.
ZDateTime utc(int day, int month, int year, int hour, int minute, int second = 0)
{
    return ZDateTime(day, month, year, hour, minute, second);
}

TEST(ZDateTimeZoneTest, BindingKeepsInstantOrWallTime)
{
    const auto prague = unixZone("Europe/Prague");

    ZDateTime summer = utc(1, 7, 2024, 10, 0);
    summer.overwriteTimeZone(prague); // the instant stays
    EXPECT_EQ(summer.toUnixTime(), utc(1, 7, 2024, 10, 0).toUnixTime());
    // Prague is UTC+2 in July, so the instant 10:00 UTC reads as 12:00.
    EXPECT_EQ(summer.getHour(), 12);
    EXPECT_EQ(summer.gmtOffset().toSecondCount64(), 7200);
    EXPECT_EQ(summer.toIsoString(1), "2024-07-01T12:00:00+02:00");
    EXPECT_EQ(summer.binding(), ZDateTime::BIND_ZONE);

    ZDateTime winter = utc(15, 1, 2024, 12, 0);
    winter.setTimeZone(prague); // the wall time stays
    EXPECT_EQ(winter.getHour(), 12);
    // Prague is UTC+1 in January, so keeping 12:00 on the wall moves the instant back to 11:00
    // UTC.
    EXPECT_EQ(winter.value(), utc(15, 1, 2024, 11, 0).value());
    // Flag 0 gives the basic form without separators and a four-digit offset, while flag 1 above
    // gives the extended form.
    EXPECT_EQ(winter.toIsoString(0), "20240115T120000+0100");

    // Moving the instant resets the cached offset.
    winter += ZTimeSpan(180, 0, 0, 0, false);
    // 180 days after 15 January is 13 July, so the offset must be recomputed as +2 h rather than
    // kept at +1 h.
    EXPECT_EQ(winter.gmtOffset().toSecondCount64(), 7200);

    // Empty and invalid zones change nothing.
    ZDateTime same = utc(15, 1, 2024, 12, 0);
    // Neither a null pointer nor a default-constructed, invalid zone binds: the value stays fixed
    // at its UTC fields.
    same.setTimeZone(nullptr);
    same.overwriteTimeZone(std::make_shared<ZTimeZone>());
    EXPECT_EQ(same.binding(), ZDateTime::BIND_FIXED);
    EXPECT_EQ(same.value(), utc(15, 1, 2024, 12, 0).value());

    // A date keeps being a date in its zone.
    ZDateTime date(15, 1, 2024);
    // A date-only value stays a date after binding: it writes with no time part, and toDate keeps
    // the zone.
    date.setTimeZone(prague);
    EXPECT_TRUE(date.isDateOnly());
    EXPECT_EQ(date.toIsoString(1), "2024-01-15");
    EXPECT_EQ(date.toDate(true).timeZone(), prague);

    ZDateTime released = summer;
    // Clearing keeps the last offset, +2 h from the summer binding, but drops the zone, and with
    // it the CDO id, which then reads -1.
    released.clearTimeZone();
    EXPECT_EQ(released.binding(), ZDateTime::BIND_FIXED);
    EXPECT_EQ(released.value(), summer.value());
    EXPECT_EQ(released.gmtOffset().toSecondCount64(), 7200);
    EXPECT_EQ(released.timeZone(), nullptr);
    EXPECT_EQ(released.getCdoTimeZoneId(), -1);

    // Text without an offset is read as Prague wall time, so 12:00 in July is 10:00 UTC.
    const ZDateTime read = ZDateTime::fromIsoString("2024-07-01T12:00:00", prague);
    EXPECT_EQ(read.value(), utc(1, 7, 2024, 10, 0).value());
    // When a zone is given, the +05:00 in the text has no effect and the wall time is still read
    // in Prague.
    const ZDateTime readWithOffset = ZDateTime::fromIsoString("2024-07-01T12:00:00+05:00", prague);
    EXPECT_EQ(readWithOffset.value(), utc(1, 7, 2024, 10, 0).value()); // wall time read in the zone

    // Day bounds are Prague midnights. 00:00 local on 1 July is 22:00 UTC the day before, and
    // 23:59:59 local is 21:59:59 UTC.
    EXPECT_EQ(summer.dayBegin().value(), utc(30, 6, 2024, 22, 0).value());
    EXPECT_EQ(summer.dayEnd().value(), utc(1, 7, 2024, 21, 59, 59).value());
}

// Wall times in a gap end after the transition, east and west of UTC. In an overlap the
// re-reading keeps the later instant east of UTC and the earlier one west of it.
TEST(ZDateTimeZoneTest, GapsAndOverlaps)
{
    // wall holds the local fields as a zone-free value, instant holds the expected UTC result
    // after binding, and hour holds the expected local hour.
    struct Case {
        const char* zone;
        ZDateTime wall; // as UTC fields
        ZDateTime instant;
        int hour;
    };
    // In Prague, 02:30 on 31 March does not exist and becomes 01:30 UTC, which reads as 03:30. On
    // 27 October 02:30 occurs at 00:30 and at 01:30 UTC, and the later one is kept. In New York,
    // 01:30 on 3 November occurs at 05:30 and at 06:30 UTC, and the earlier one is kept. The last
    // two rows fall just before and just after the Prague gap.
    const Case cases[] = {
        {"Europe/Prague", utc(31, 3, 2024, 2, 30), utc(31, 3, 2024, 1, 30), 3},
        {"America/New_York", utc(10, 3, 2024, 2, 30), utc(10, 3, 2024, 7, 30), 3},
        {"Australia/Sydney", utc(6, 10, 2024, 2, 30), utc(5, 10, 2024, 16, 30), 3},
        {"Europe/Prague", utc(27, 10, 2024, 2, 30), utc(27, 10, 2024, 1, 30), 2},
        {"America/New_York", utc(3, 11, 2024, 1, 30), utc(3, 11, 2024, 5, 30), 1},
        {"Europe/Prague", utc(31, 3, 2024, 1, 59, 59), utc(31, 3, 2024, 0, 59, 59), 1},
        {"Europe/Prague", utc(31, 3, 2024, 3, 0), utc(31, 3, 2024, 1, 0), 3},
    };
    for (const Case& c : cases) {
        const auto zone = unixZone(c.zone);
        ZDateTime viaZone = c.wall;
        viaZone.setTimeZone(zone);
        EXPECT_EQ(viaZone.value(), c.instant.value()) << c.zone << " " << c.wall.toIsoString(1);
        EXPECT_EQ(viaZone.getHour(), c.hour) << c.zone << " " << c.wall.toIsoString(1);

        // The same wall time reached by changing one field of a zone-bound value, and read
        // from a text without offset.
        ZDateTime viaItem = c.wall - ZTimeSpan(1, 0, 0, 0, false);
        viaItem.setTimeZone(zone);
        viaItem.setItem(CT_MONTHDAY, c.wall.getDay());
        EXPECT_EQ(viaItem.value(), c.instant.value()) << c.zone << " " << c.wall.toIsoString(1);
        // The wall fields are written as text with flags 1|4|8 and read back in the zone, so the
        // text path must make the same gap or overlap choice.
        const ZDateTime viaText = ZDateTime::fromIsoString(c.wall.toIsoString(1 | 4 | 8), zone);
        EXPECT_EQ(viaText.value(), c.instant.value()) << c.zone << " " << c.wall.toIsoString(1);
    }
}

TEST(ZDateTimeZoneTest, CdoIds)
{
    ZDateTime value = utc(15, 1, 2024, 12, 0);
    EXPECT_EQ(value.getCdoTimeZoneId(), -1);
    // A known id keeps the 12:00 wall fields, and the test expects it to bind a zone one hour east
    // of UTC in January.
    EXPECT_TRUE(value.setCdoTimeZoneId(4));
    EXPECT_EQ(value.getCdoTimeZoneId(), 4);
    EXPECT_EQ(value.getHour(), 12); // wall time kept
    EXPECT_EQ(value.gmtOffset().toSecondCount64(), 3600);

    ZDateTime unknown = utc(15, 1, 2024, 12, 0);
    // An unknown id is refused and leaves the value fixed at offset zero.
    EXPECT_FALSE(unknown.setCdoTimeZoneId(1000));
    EXPECT_EQ(unknown.getHour(), 12);
    EXPECT_EQ(unknown.gmtOffset().toSecondCount64(), 0);

    ZDateTime prague = utc(15, 1, 2024, 12, 0);
    prague.overwriteTimeZone(unixZone("Europe/Prague"));
    const auto ids = prague.timeZone()->getCdoTimeZoneIds();
    ASSERT_FALSE(ids.empty());
    // A zone loaded from an IANA name reports the first of its CDO ids.
    EXPECT_EQ(prague.getCdoTimeZoneId(), ids.front());
}

// Builds one observance from a basic ISO start, whole-hour offsets before and after it, and an
// RRULE text. A negative hour count becomes a span of its absolute value with the negative flag
// set, so -5 gives 5 h negative.
TZProp observance(TZProp::Kind kind, const char* start, int fromHours, int toHours, const char* rule)
{
    TZProp prop;
    prop.present = true;
    prop.kind = kind;
    int64_t first, last;
    bool isDate;
    // Only the first instant of the parsed range is kept, and the start text carries no offset.
    EXPECT_TRUE(ZDateTime::parseIsoString(start, first, last, isDate, nullptr));
    prop.start = ZDateTime::from64(first);
    prop.offsetFrom = ZTimeSpan(0, std::abs(fromHours), 0, 0, fromHours < 0);
    prop.offsetTo = ZTimeSpan(0, std::abs(toHours), 0, 0, toHours < 0);
    prop.rule.setRRule(rule);
    return prop;
}

// A zone of three observances takes the general computation, which walks each rule up to
// the value's year; it must agree with the C library's own rules for Central Europe.
TEST(ZDateTimeZoneTest, ThreeObservancesMatchTheCLibrary)
{
    auto zone = std::make_shared<ZTimeZone>();
    zone->setTZId("Central Europe, three observances");
    zone->addTZProp(
        observance(TZProp::STANDARD, "19961027T030000", 2, 1, "FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU"));
    zone->addTZProp(
        observance(TZProp::DAYLIGHT, "19810329T020000", 1, 2, "FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU"));
    // A fixed UTC+1 observance from 1970 with an empty rule sits under the two yearly rules, so
    // the zone has three observances rather than the usual two.
    zone->addTZProp(observance(TZProp::STANDARD, "19700101T000000", 1, 1, ""));
    ASSERT_EQ(zone->getTZProps().size(), 3u);

    const GlibcZone tz(":Europe/Prague");
    // Each run draws a fresh seed and shows it through SCOPED_TRACE, so a failing run can be
    // repeated.
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    std::uniform_int_distribution<int64_t> any(utc(1, 1, 1997, 0, 0).value(), utc(1, 1, 2038, 0, 0).value());
    std::vector<int64_t> instants;
    for (int year = 1997; year < 2038; ++year) {
        // 01:00 UTC on the last day of March and October; stepping back getDayOfWeek() % 7 days
        // reaches the month's last Sunday at that hour. In 2024, 31 March is a Sunday, so nothing
        // is subtracted.
        for (const ZDateTime& change : {utc(31, 3, year, 1, 0), utc(31, 10, year, 1, 0)}) {
            // Around each switch, found from the last Sunday of its month.
            ZDateTime sunday = change;
            sunday -= ZTimeSpan(change.getDayOfWeek() % 7, 0, 0, 0, false);
            // One second before, at and after each switch, to catch an off-by-one at the
            // transition.
            for (int64_t delta : {-1, 0, 1})
                instants.push_back(sunday.value() + delta);
        }
    }
    for (int i = 0; i < 2000; ++i)
        instants.push_back(any(rng));
    for (int64_t t : instants) {
        ZDateTime value = ZDateTime::from64(t);
        value.overwriteTimeZone(zone);
        const time_t instant = static_cast<time_t>(t);
        struct tm local;
        ASSERT_NE(localtime_r(&instant, &local), nullptr);
        // ASSERT stops at the first mismatch, so a wrong rule does not produce thousands of
        // failures.
        ASSERT_EQ(value.gmtOffset().toSecondCount64(), local.tm_gmtoff)
            << ZDateTime::from64(t).toIsoString(1);
        ASSERT_EQ(value.getHour(), local.tm_hour);
    }
}

} // namespace
} // namespace zanto::timezone
