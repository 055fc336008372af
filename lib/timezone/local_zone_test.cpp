// Local zone detection, one probe process per machine setting (the result is fixed per
// process): TZ values, a zone file bind-mounted over /etc/localtime, winter and summer.
#include "timezone/local_zone.h"

#include "test_support.h"
#include "timezone/zone_test_support.h"

#include <gtest/gtest.h>

#include <sstream>

namespace zanto::timezone {
namespace {

const char* const centralEurope = "Amsterdam, Belgrade, Berlin, Brussels, Budapest, Madrid, Paris, Prague, Stockholm";
const char* const eastern = "Eastern Time (US & Canada)";
const char* const british = "Dublin, Edinburgh, Lisbon, London";
const char* const sydney = "Canberra, Melbourne, Sydney";

constexpr long winter = 1768478400;   // 2026-01-15T12:00:00Z
constexpr long summer = 1784116800;   // 2026-07-15T12:00:00Z

struct ProbeResult {
    std::string tzid;
    int clockReads = -1;
    bool sameEverywhere = false;
};

ProbeResult parse(const zt::test::CommandResult& run)
{
    EXPECT_EQ(run.exitCode, 0) << run.err;
    ProbeResult r;
    std::istringstream in(run.out);
    std::string reads;
    std::string same;
    std::getline(in, r.tzid);
    std::getline(in, reads);
    std::getline(in, same);
    r.clockReads = reads.empty() ? -1 : std::stoi(reads);
    r.sameEverywhere = same == "same";
    return r;
}

ProbeResult probeWithTz(const std::string& tz, long now, int threads = 1)
{
    return parse(zt::test::runCommand(
        {"env", "TZ=" + tz, ZT_LOCAL_ZONE_PROBE, std::to_string(now), std::to_string(threads)}));
}

struct TzCase {
    const char* tz;
    long now;
    const char* expected;
};

TEST(LocalZoneDetection, ZonesFromTzInWinterAndSummer)
{
    const TzCase cases[] = {
        {":Europe/Prague", winter, centralEurope},
        {":Europe/Prague", summer, centralEurope},
        {":America/New_York", winter, eastern},
        {":America/New_York", summer, eastern},
        {":Asia/Kolkata", summer, "Chennai, Kolkata, Mumbai, New Delhi"},
        {":Australia/Sydney", winter, sydney},
        {":Australia/Sydney", summer, sydney},
        // Winter is daylight time in the data of Dublin; the offsets still tell it.
        {":Europe/Dublin", winter, british},
        {":Europe/Dublin", summer, british},
        // An offset no row has as its standard offset.
        {"<-0230>2:30", summer, ""},
        // An empty TZ is UTC: the first display row that is UTC all year.
        {"", winter, "Greenland (Danmarkshavn)"},
    };
    for (const TzCase& c : cases) {
        SCOPED_TRACE(std::string("TZ=") + c.tz + " at " + std::to_string(c.now));
        const ProbeResult r = probeWithTz(c.tz, c.now);
        EXPECT_EQ(r.tzid, c.expected);
        EXPECT_EQ(r.clockReads, 1);
    }
}

TEST(LocalZoneDetection, ConcurrentFirstCallsDetectOnce)
{
    const ProbeResult r = probeWithTz(":Europe/Prague", summer, 8);
    EXPECT_EQ(r.tzid, centralEurope);
    EXPECT_EQ(r.clockReads, 1);
    EXPECT_TRUE(r.sameEverywhere);
}

TEST(LocalZoneDetection, LocaltimeFileWithoutTz)
{
    if (!zt::test::isRoot() || !zt::test::haveProgram("unshare"))
        GTEST_SKIP() << "needs root and unshare for a private mount namespace";
    // The zone file is bound over /etc/localtime in a mount namespace of the probe's own.
    const std::string script = "mount --bind \"$1\" /etc/localtime && exec \"$2\" \"$3\"";
    const TzCase cases[] = {
        {"/usr/share/zoneinfo/America/New_York", summer, eastern},
        {"/usr/share/zoneinfo/Europe/Prague", winter, centralEurope},
    };
    for (const TzCase& c : cases) {
        SCOPED_TRACE(c.tz);
        const ProbeResult r = parse(zt::test::runCommand({"env", "-u", "TZ", "unshare", "-m", "sh", "-c", script, "sh",
                                                          c.tz, ZT_LOCAL_ZONE_PROBE, std::to_string(c.now)}));
        EXPECT_EQ(r.tzid, c.expected);
    }
}

TEST(LocalZoneLocations, DisplayRowsFirstThenIanaRows)
{
    const std::vector<TZLocation>& display = getTZLocations();
    const std::vector<TZLocation>& all = getTZLocationsIncludeUnixZones();
    TimeZoneKeeper* keeper = TimeZoneKeeper::getInstance();
    ASSERT_EQ(display.size(), keeper->getTimeZones().size());
    ASSERT_EQ(all.size(), keeper->getTimeZones().size() + keeper->getUnixZones().size());
    EXPECT_EQ(all.front().name, display.front().name);
    EXPECT_EQ(all[display.size()].name, "Africa/Abidjan");

    // A daylight row: offsets crosswise, no fixed offset.
    const TZLocation& prague = all[display.size() + 299];
    ASSERT_EQ(prague.name, "Europe/Prague");
    EXPECT_TRUE(prague.offset.isNull());
    EXPECT_TRUE(prague.daylight.present);
    EXPECT_EQ(prague.standard.offsetFrom.toSecondCount64(), 7200);
    EXPECT_EQ(prague.standard.offsetTo.toSecondCount64(), 3600);
    EXPECT_EQ(prague.daylight.rule.getRRule(), "FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU");
    EXPECT_EQ(prague.mkTimeZone()->getTZProps().size(), 2u);

    // A row without daylight time ignores its start and rule texts.
    const TZLocation& montevideo = display[0];
    EXPECT_EQ(montevideo.offset.toSecondCount64(), -3 * 3600);
    EXPECT_FALSE(montevideo.daylight.present);
    EXPECT_FALSE(montevideo.standard.rule.isValid());
    EXPECT_EQ(montevideo.standard.start.value(), 1);
    EXPECT_EQ(montevideo.mkTimeZone()->getCdoTimeZoneIds(), (std::vector<int>{60, 8}));

    TZLocation absent = montevideo;
    absent.standard.present = false;
    EXPECT_FALSE(absent.mkTimeZone()->isValid());
    EXPECT_TRUE(absent.mkTimeZone()->getTZId().empty());
}

} // namespace
} // namespace zanto::timezone
