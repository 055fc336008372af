// Zone definitions: offset texts, zones built from table rows, lookups by name, number and
// CDO id, IANA names of zones, observance lists and the fingerprint.
#include "timezone/time_zone.h"

#include "test_support.h"
#include "timezone/zone_test_support.h"
#include "utils/base/exception.h"

#include <gtest/gtest.h>

namespace zanto::timezone {
namespace {

// Compares spans as signed second counts, so test failures print plain numbers.
int64_t secondsOf(ZTimeSpan s)
{
    return s.toSecondCount64();
}

// "?0100" starts with neither a sign nor a digit, so it is read as an abbreviation with no letters
// and matches nothing. "ChST" shows that mixed case matches too.
TEST(OffsetTexts, LenientReader)
{
    struct Case {
        const char* text;
        int64_t seconds;
    } cases[] = {
        {"-0330", -(3 * 3600 + 1800)}, {"+05:30", 5 * 3600 + 1800}, {"+0530", 5 * 3600 + 1800},
        {"+5:30", 5 * 3600 + 1800},    {"7", 7 * 3600},             {"0100", 3600},
        {"-013000", -5400},            {"+1:02:03", 3723},          {"cest", 7200},
        {"EST5EDT", -5 * 3600},        {"ChST", 10 * 3600},         {"NPT", 5 * 3600 + 2700},
    };
    for (const Case& c : cases)
        EXPECT_EQ(secondsOf(offsetFromString(c.text)), c.seconds) << c.text;
    for (const char* bad : {"", "+", "-x", "+A1", "XYZ", "?0100"})
        EXPECT_TRUE(offsetFromString(bad).isNull()) << bad;
}

// The writer pads hours and minutes to two digits and adds seconds only when nonzero. The strict
// reader accepts unsigned texts such as "0100" but rejects other lengths, such as "+1" or nine
// digits, with zero.
TEST(OffsetTexts, WriterAndStrictReader)
{
    EXPECT_EQ(ZTimeZone::offset2String(ZTimeSpan(0, 5, 0, 0, true)), "-0500");
    EXPECT_EQ(ZTimeZone::offset2String(ZTimeSpan(0, 5, 45, 0, false)), "+0545");
    EXPECT_EQ(ZTimeZone::offset2String(ZTimeSpan(0, 3, 7, 30, false)), "+030730");
    EXPECT_EQ(ZTimeZone::offset2String(ZTimeSpan::null), "+0000");

    struct Case {
        const char* text;
        int64_t seconds;
    } cases[] = {
        {"+0100", 3600}, {"0100", 3600}, {"-0330", -12600}, {"-013000", -5400}, {"+1", 0}, {"123456789", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(secondsOf(ZTimeZone::string2Offset(c.text)), c.seconds) << c.text;
}

// Rows without usable start data fall back to one STANDARD observance with no rule, whose start
// value is 1. Bogota and Montevideo have a standard start, so they use it. Montevideo gets its
// rule but no daylight observance.
TEST(ZoneFromRow, FixedRowsThroughNumbersAndAbbreviations)
{
    for (const char* name : {"Hawaii", "Tahiti, Johnston Atoll"}) {
        const ZTimeZone z = ZTimeZone::fillTZ(*test::displayRow(name));
        ASSERT_EQ(z.getTZProps().size(), 1u) << name;
        const TZProp& p = z.getTZProps()[0];
        EXPECT_TRUE(p.present);
        EXPECT_EQ(p.kind, TZProp::STANDARD);
        EXPECT_EQ(p.start.value(), 1);
        EXPECT_EQ(secondsOf(p.offsetFrom), -10 * 3600);
        EXPECT_EQ(secondsOf(p.offsetTo), -10 * 3600);
        EXPECT_FALSE(p.rule.isValid());
    }
    const ZTimeZone bogota = ZTimeZone::fillTZ(*test::displayRow("Bogota, Lima, Quito, Navassa Is."));
    ASSERT_EQ(bogota.getTZProps().size(), 1u);
    EXPECT_EQ(bogota.getTZProps()[0].start.toIsoString(12), "19930404T000000");
    EXPECT_EQ(secondsOf(bogota.getTZProps()[0].offsetTo), -5 * 3600);

    const ZTimeZone montevideo = ZTimeZone::fillTZ(*test::displayRow("Montevideo"));
    ASSERT_EQ(montevideo.getTZProps().size(), 1u);
    EXPECT_EQ(montevideo.getTZProps()[0].rule.getRRule(), "FREQ=YEARLY;BYMONTH=3;BYDAY=2SU");
    EXPECT_FALSE(montevideo.getDstProp().present);
}

// fillTZ appends the standard observance before the daylight one. Each observance's offsetFrom is
// the other one's offsetTo.
TEST(ZoneFromRow, DaylightRowGivesStandardThenDaylight)
{
    const ZTimeZone prague = ZTimeZone::fillTZ(*test::ianaRow("Europe/Prague"));
    EXPECT_EQ(prague.getTZId(), "Europe/Prague");
    EXPECT_EQ(prague.getCdoTimeZoneIds(), (std::vector<int>{3, 4, 6}));
    ASSERT_EQ(prague.getTZProps().size(), 2u);
    const TZProp& standard = prague.getTZProps()[0];
    const TZProp& daylight = prague.getTZProps()[1];
    EXPECT_EQ(standard.kind, TZProp::STANDARD);
    EXPECT_EQ(standard.start.toIsoString(12), "19961027T030000");
    EXPECT_EQ(secondsOf(standard.offsetFrom), 7200);
    EXPECT_EQ(secondsOf(standard.offsetTo), 3600);
    EXPECT_EQ(daylight.kind, TZProp::DAYLIGHT);
    EXPECT_EQ(daylight.start.toIsoString(12), "19810329T020000");
    EXPECT_EQ(secondsOf(daylight.offsetFrom), 3600);
    EXPECT_EQ(secondsOf(daylight.offsetTo), 7200);
    EXPECT_EQ(prague.getStdOffsetString(), "+0100");
}

// "Prague" does not contain the long display row name, so the search reaches the IANA table. There
// the city part "Prague" of "Europe/Prague" matches in the second pass.
TEST(ZoneLookup, ByTzidNumberAndName)
{
    struct Case {
        const char* text;
        const char* tzid;
    } cases[] = {
        {"3600", "Amsterdam, Belgrade, Berlin, Brussels, Budapest, Madrid, Paris, Prague, Stockholm"},
        {"0", "(UTC) Universal Coordinated Time"},
        {"no such zone", "(UTC) Universal Coordinated Time"},
        {"Prague", "Europe/Prague"},
        {"America/Argentina/Buenos_Aires", "America/Argentina/Buenos_Aires"},
        {"Eastern Time (US & Canada)", "Eastern Time (US & Canada)"},
        // Display names are searched first, also inside IANA names.
        {"America/Caracas", "Caracas"},
        {"-18000", "Bogota, Lima, Quito, Navassa Is."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ZTimeZone::fromTZID(c.text).getTZId(), c.tzid) << c.text;
    // "server" is recognised in any case.
    EXPECT_EQ(ZTimeZone::fromTZID("SERVER").getTZId(), ZTimeZone::getLocalMachineZone().getTZId());
    // An IANA text that matches nothing gives an empty zone.
    EXPECT_EQ(ZTimeZone::fromUnixTZID("Nowhere/Else").getTZId(), "");
    EXPECT_EQ(ZTimeZone::GetTimeZoneFromUTC("America/Argentina/Cordoba"), "Argentina/Cordoba");
    for (const char* none : {"", "a", "Europe/", "Europe"})
        EXPECT_EQ(ZTimeZone::GetTimeZoneFromUTC(none), "") << none;
}

TEST(ZoneLookup, LongestContainedNameWins)
{
    const std::vector<TimeZone> rows = {
        TimeZone("Paris", "+0100", "", "", "", "", "", 1),
        TimeZone("Paris, Berlin", "+0100", "", "", "", "", "", 2),
        TimeZone("Europe/Rome", "+0100", "", "", "", "", "", 3),
    };
    // "Paris" alone does not contain "Paris, Berlin", so row 0 wins. "ROME" only matches through
    // the city part of "Europe/Rome".
    EXPECT_EQ(ZTimeZone::findTimeZoneIndexByTZID("x paris, berlin y", rows), 1);
    EXPECT_EQ(ZTimeZone::findTimeZoneIndexByTZID("Paris", rows), 0);
    EXPECT_EQ(ZTimeZone::findTimeZoneIndexByTZID("ROME", rows), 2);
    EXPECT_EQ(ZTimeZone::findTimeZoneIndexByTZID("Madrid", rows), -1);
    EXPECT_EQ(ZTimeZone::findTimeZoneIndexByTZID("Paris", {}), -1);
}

TEST(ZoneLookup, CdoIds)
{
    // Returns the exception text, or "no exception" when the call succeeds.
    auto messageOf = [](int id) {
        try {
            ZTimeZone::fromCdoTimeZoneId(id);
        } catch (const utils::Exception& e) {
            return std::string(e.what());
        }
        return std::string("no exception");
    };
    EXPECT_EQ(messageOf(-1), "Requested CDO time zone id cannot be negative number.");
    EXPECT_EQ(messageOf(1000), "Requested CDO time zone id was not found.");
    EXPECT_EQ(ZTimeZone::fromCdoTimeZoneId(4).getTZId(),
              "Amsterdam, Belgrade, Berlin, Brussels, Budapest, Madrid, Paris, Prague, Stockholm");
    // Rows 0 and 27 both list 60: the first wins.
    EXPECT_EQ(ZTimeZone::fromCdoTimeZoneId(60).getTZId(), "Montevideo");
    // These two go through the keeper's CDO-to-IANA mapping before the IANA text search.
    EXPECT_EQ(ZTimeZone::fromCdoIdUnixTimeZone(10).getTZId(), "America/New_York");
    EXPECT_EQ(ZTimeZone::fromCdoIdUnixTimeZone(52).getTZId(), "Etc/GMT");
}

TEST(ZoneLookup, IanaNameOfAZone)
{
    ZTimeZone eastern = ZTimeZone::fillTZ(*test::displayRow("Eastern Time (US & Canada)"));
    // The renamed TZID contains "New York", which is the city part of "America/New_York" with its
    // underscore read as a blank, so the name point counts.
    eastern.setTZId("Eastern Time, New York");
    EXPECT_EQ(eastern.getUnixTZID(), "America/New_York");
    EXPECT_EQ(ZTimeZone::fillTZ(*test::ianaRow("Europe/Prague")).getUnixTZID(), "Europe/Prague");
    ZTimeZone kolkata = ZTimeZone::fillTZ(*test::displayRow("Chennai, Kolkata, Mumbai, New Delhi"));
    EXPECT_EQ(kolkata.getUnixTZID(), "Asia/Kolkata");
    ZTimeZone odd;
    odd.setTZId("odd");
    TZProp p;
    p.present = true;
    // A 17-minute offset, written "+0017", matches no row's standard offset, so the result is
    // "Etc/GMT".
    p.offsetTo = p.offsetFrom = ZTimeSpan(0, 0, 17, 0, false);
    odd.addTZProp(p);
    EXPECT_EQ(odd.getUnixTZID(), "Etc/GMT");
}

TEST(ZoneObservances, KindsRemovalAndLookup)
{
    ZTimeZone prague = ZTimeZone::fillTZ(*test::ianaRow("Europe/Prague"));
    prague.computeMD5Hash();
    // Bits 0 remove nothing, but the fingerprint is still emptied.
    prague.clearTZProps(0);
    EXPECT_EQ(prague.getTZProps().size(), 2u);
    EXPECT_TRUE(prague.getMD5Hash().empty());

    ZTimeZone daylightOnly = prague;
    daylightOnly.clearTZProps(1);
    ASSERT_EQ(daylightOnly.getTZProps().size(), 1u);
    // Once the standard observance is gone, the remaining daylight one comes back marked absent.
    // The standard offset text then falls back to its offsetFrom.
    const TZProp standard = daylightOnly.getStdProp();
    EXPECT_FALSE(standard.present);
    EXPECT_EQ(standard.kind, TZProp::DAYLIGHT);
    EXPECT_EQ(daylightOnly.getStdOffsetString(), "+0100");

    prague.clearTZProps(3);
    EXPECT_TRUE(prague.getTZProps().empty());
    EXPECT_FALSE(prague.isValid());
    EXPECT_FALSE(prague.getDstProp().present);
}

TEST(ZoneFingerprint, SortedTextsOfTheObservancesThroughMd5)
{
    ZTimeZone ny = ZTimeZone::fillTZ(*test::ianaRow("America/New_York"));
    ny.computeMD5Hash();
    const std::string script =
        "import hashlib,sys; print(hashlib.md5(''.join(sorted(sys.argv[1:])).encode()).hexdigest())";
    // The expected digest comes from python3's hashlib over the same six texts, sorted and joined.
    // print adds a newline, hence the "\n" added to the left side.
    const std::string expected = zt::test::runOrFail(
        {"python3", "-c", script, "DST:-0400", "DST:20070311T020000", "DST:FREQ=YEARLY;BYMONTH=3;BYDAY=2SU",
         "STD:-0500", "STD:20071104T020000", "STD:FREQ=YEARLY;BYMONTH=11;BYDAY=1SU"});
    EXPECT_EQ(ny.getMD5Hash() + "\n", expected);

    ZTimeZone reversed;
    reversed.setTZId("other");
    reversed.addTZProp(ny.getTZProps()[1]);
    reversed.addTZProp(ny.getTZProps()[0]);
    reversed.computeMD5Hash();
    // Reversing the observance order leaves the digest unchanged, because the texts are sorted
    // before hashing.
    EXPECT_EQ(reversed.getMD5Hash(), ny.getMD5Hash());

    // The overload with false keeps the old fingerprint, while the default overload empties it.
    reversed.addTZProp(ny.getTZProps()[0], false);
    EXPECT_FALSE(reversed.getMD5Hash().empty());
    reversed.addTZProp(ny.getTZProps()[0]);
    EXPECT_TRUE(reversed.getMD5Hash().empty());
}

// Counts live clones: cloneCounter adds one and returns the same pointer, and freeCounter removes
// one.
int liveUserData = 0;

void* cloneCounter(void* p)
{
    ++liveUserData;
    return p;
}

void freeCounter(void*)
{
    --liveUserData;
}

TEST(ZoneUserData, CopiesCloneAndDestructionFrees)
{
    int marker = 0;
    {
        ZTimeZone zone;
        zone.setOverlappedFunctions(freeCounter, cloneCounter);
        zone.setOverlapped(&marker);
        // Stands for the zone's own copy of the data. The copy construction adds 2. Assigning zone
        // adds 3. Assigning copy clones to 4, then frees the previous clone back to 3. The three
        // destructors bring the count to 0.
        ++liveUserData;
        ZTimeZone copy(zone);
        EXPECT_EQ(copy.getOverlapped(), &marker);
        ZTimeZone assigned;
        assigned = zone;
        assigned = copy;    // the previous clone is released
        EXPECT_EQ(liveUserData, 3);
    }
    EXPECT_EQ(liveUserData, 0);
}

TEST(ZoneLookup, SystemZoneNamesAreNotAvailable)
{
    std::string standard = "s";
    std::string daylight = "d";
    EXPECT_FALSE(ZTimeZone::getSystemCurrentTimeZone(standard, daylight));
    // Both strings come back unchanged.
    EXPECT_EQ(standard + daylight, "sd");
}

} // namespace
} // namespace zanto::timezone
