// The built-in tables: their shape and fixed rows, CDO names, replacement before the first
// read and freezing (each in a fresh process), matching foreign zones; and the regeneration
// of the checked-in IANA rows from the machine's tzdata.
#include "timezone/zone_tables.h"

#include "test_support.h"
#include "timezone/zone_table_rows.h"
#include "timezone/zone_test_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace zanto::timezone {
namespace {

// These reads freeze this process's keeper, so any table replacement has to be tested in a
// ZoneTablesFresh child.
TEST(ZoneTables, ShapesAndFixedRows)
{
    TimeZoneKeeper* keeper = TimeZoneKeeper::getInstance();
    // The expected sizes equal the generated row counts, so regenerating the tables with other
    // counts breaks these assertions first.
    ASSERT_EQ(keeper->getTimeAbbrs().size(), 131u);
    ASSERT_EQ(keeper->getTimeZones().size(), 92u);
    ASSERT_EQ(keeper->getUnixZones().size(), 570u);
    ASSERT_EQ(keeper->getCdoToUnix().size(), 78u);
    // The display table ends with the Greenwich row, and its UTC row sits two places earlier at
    // index 90.
    EXPECT_EQ(keeper->getTimeZones().back().name, "(GMT) Greenwich Mean Time");
    EXPECT_EQ(keeper->getUnixZones()[569].name, "America/Tortola");
    EXPECT_EQ(keeper->getTzDefinitionVersion(), 2042);

    // Rows fixed by hand keep their texts whatever tzdata says.
    const TimeZone* tehran = test::ianaRow("Asia/Tehran");
    ASSERT_TRUE(tehran);
    EXPECT_EQ(tehran->stdStart, "20160921T000000");
    EXPECT_EQ(tehran->dstRule, "FREQ=YEARLY;BYMONTH=3;BYMONTHDAY=22");
    const TimeZone* apia = test::ianaRow("Pacific/Apia");
    EXPECT_EQ(apia->stdRule, "FREQ=YEARLY;BYMONTH=9;BYDAY=-1SU");
    EXPECT_TRUE(apia->dstOffset.empty());
    // Names tzdata dropped copy the rows they stand for.
    const TimeZone* pacificNew = test::ianaRow("US/Pacific-New");
    const TimeZone* losAngeles = test::ianaRow("America/Los_Angeles");
    EXPECT_EQ(pacificNew->dstRule, losAngeles->dstRule);
    EXPECT_EQ(pacificNew->stdStart, losAngeles->stdStart);
    EXPECT_EQ(test::ianaRow("Mideast/Riyadh89")->stdOffset, "+0307");

    size_t count = 0;
    // getDefault* calls do not freeze and write their size into count. Only the last call's count
    // is checked after each pair, here 570 and then 78.
    EXPECT_EQ(keeper->getDefaultUnixZones(&count)[102].name, "America/New_York");
    EXPECT_EQ(count, 570u);
    EXPECT_EQ(keeper->getDefaultTimeZones(&count)[90].name, "(UTC) Universal Coordinated Time");
    EXPECT_EQ(keeper->getDefaultCdoToUnix(&count)[77], "America/Chihuahua");
    EXPECT_EQ(count, 78u);
}

TEST(ZoneTables, RowsUseOnlyReadableTexts)
{
    TimeZoneKeeper* keeper = TimeZoneKeeper::getInstance();
    // Both zone tables must meet the same rules, and SCOPED_TRACE names the failing row.
    for (const auto* table : {&keeper->getTimeZones(), &keeper->getUnixZones()}) {
        for (const TimeZone& row : *table) {
            SCOPED_TRACE(row.name);
            EXPECT_FALSE(offsetFromString(row.stdOffset).isNull());
            // A row has a daylight offset exactly when it has a daylight rule.
            EXPECT_EQ(row.dstOffset.empty(), row.dstRule.empty());
            for (const std::string* rule : {&row.stdRule, &row.dstRule}) {
                if (rule->empty())
                    continue;
                RRule r;
                // Parsing and then printing a rule must give back the stored text, so rules must
                // be kept in the form getRRule writes.
                r.setRRule(*rule);
                EXPECT_TRUE(r.isValid());
                EXPECT_EQ(r.getRRule(), *rule);
            }
            // Every row carries one to three CDO ids, even though the constructor could keep four.
            EXPECT_GE(row.cdoIds.size(), 1u);
            EXPECT_LE(row.cdoIds.size(), 3u);
        }
    }
}

TEST(ZoneTables, CdoNames)
{
    TimeZoneKeeper* keeper = TimeZoneKeeper::getInstance();
    struct Case {
        int id;
        const char* name;
    } cases[] = {{0, "Etc/UTC"}, {77, "America/Chihuahua"}, {-1, "Etc/GMT"}, {52, "Etc/GMT"}, {78, "Etc/GMT"}};
    // Streaming the id names the failing case, since the expected name Etc/GMT is shared by three
    // of the cases.
    for (const Case& c : cases)
        EXPECT_EQ(keeper->getUnixTzidFromCdoId(c.id), c.name) << c.id;
}

TEST(ZoneTables, RowIdsSkipEmptySlots)
{
    // The -1 slots are dropped while 5 and 7 keep their order.
    EXPECT_EQ(TimeZone("x", "+0100", "", "", "", "", "", 5, -1, 7, -1).cdoIds, (std::vector<int>{5, 7}));
    // A lone first id is kept even though it is negative.
    EXPECT_EQ(TimeZone("x", "+0100", "", "", "", "", "", -3).cdoIds, (std::vector<int>{-3}));
}

TEST(ZoneTables, CompareZonesLooksAtOffsetsAndRulesOnly)
{
    // fillTZ builds a zone directly from a table row, without going through the keeper's match
    // structures.
    ZTimeZone prague = ZTimeZone::fillTZ(*test::ianaRow("Europe/Prague"));
    ZTimeZone renamed = ZTimeZone::fillTZ(*test::ianaRow("Europe/Andorra"));   // other starts, ids
    // Prague and Andorra have different start times and ids, but compareZones looks only at
    // offsets and rules, so they compare equal.
    EXPECT_TRUE(TimeZoneKeeper::compareZones(prague, renamed));
    EXPECT_FALSE(TimeZoneKeeper::compareZones(prague, ZTimeZone::fillTZ(*test::ianaRow("Europe/Athens"))));
    EXPECT_FALSE(TimeZoneKeeper::compareZones(prague, ZTimeZone::fillTZ(*test::ianaRow("Africa/Lagos"))));
    // With the built-in tables nothing is prepared for matching.
    EXPECT_EQ(TimeZoneKeeper::getInstance()->findCorrectZone(prague), nullptr);
}

// Replacement works only before the first read, so these run in processes of their own.
class ZoneTablesFresh : public ::testing::Test {
protected:
    // The threadsafe style re-runs the test binary for the death-test body instead of forking. The
    // child therefore starts with a keeper that no earlier test in this run has frozen.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ZoneTablesFresh, ReplacementBeforeFirstReadThenFrozen)
{
    // The body runs in the child and exits with 0 only if every check held; the empty pattern
    // accepts any stderr.
    EXPECT_EXIT(
        {
            TimeZoneKeeper* keeper = TimeZoneKeeper::getInstance();
            size_t nz = 0;
            size_t nu = 0;
            size_t nc = 0;
            const TimeZone* zoneRows = keeper->getDefaultTimeZones(&nz);
            const TimeZone* ianaRows = keeper->getDefaultUnixZones(&nu);
            const std::vector<TimeZone> zones(zoneRows, zoneRows + nz);
            const std::vector<TimeZone> unixRows(ianaRows, ianaRows + nu);
            const std::string* cdo = keeper->getDefaultCdoToUnix(&nc);
            const std::vector<std::string> cdoNames(cdo, cdo + nc);
            std::vector<TimeAbbr> abbrs = TimeZoneKeeper::timeAbbr_default;
            bool ok = keeper->setTimeArrays(abbrs, zones, unixRows, cdoNames);
            // Building the zones read the abbreviations: frozen now.
            ok = ok && !keeper->setTimeArrays(abbrs, {}, {}, cdoNames);

            ZTimeZone byName;
            byName.setTZId("US/Eastern");
            auto found = keeper->findCorrectZone(byName);
            ok = ok && found && found->getTZId() == "US/Eastern";

            ZTimeZone byRules = ZTimeZone::fillTZ(*test::ianaRow("America/New_York"));
            byRules.setTZId("Not a table name");
            found = keeper->findCorrectZone(byRules);
            ok = ok && found && found->getTZId() == "Eastern Time (US & Canada)";

            ZTimeZone odd;
            odd.setTZId("odd");
            TZProp p;
            p.present = true;
            p.offsetTo = p.offsetFrom = ZTimeSpan(0, 0, 17, 0, false);
            odd.addTZProp(p);
            ok = ok && keeper->findCorrectZone(odd) == nullptr;
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(ZoneTablesFresh, EmptyZoneTablesLeaveTheKeeperOpenUntilRead)
{
    // With empty zone tables, initZoneFixStructs reads no abbreviations, so the keeper stays open
    // and the second replacement succeeds. The getCdoToUnix read then freezes it. Afterwards "zzt"
    // resolves through the replaced abbreviation table to 3600 seconds, and id 1 resolves to the
    // replaced list's "Etc/GMT".
    EXPECT_EXIT(
        {
            TimeZoneKeeper* keeper = TimeZoneKeeper::getInstance();
            const std::vector<TimeAbbr> abbrs = {TimeAbbr("ZZT", "+PT01H00M", false)};
            bool ok = keeper->setTimeArrays(abbrs, {}, {}, {"Etc/UTC"});
            ok = ok && keeper->setTimeArrays(abbrs, {}, {}, {"Etc/UTC", "Etc/GMT"});
            ok = ok && keeper->getCdoToUnix().size() == 2;   // this read freezes
            ok = ok && !keeper->setTimeArrays({}, {}, {}, {});
            ok = ok && offsetFromString("zzt").toSecondCount64() == 3600;
            ok = ok && keeper->getUnixTzidFromCdoId(1) == "Etc/GMT" && keeper->getUnixTzidFromCdoId(0) == "Etc/UTC";
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// The checked-in rows against a fresh run of the generator on the machine's tzdata.
TEST(ZoneTablesGenerator, RegeneratesTheCheckedInFile)
{
    // The source directory comes from the macro, so this test reads the checked-in file in the
    // source tree, not a build copy.
    const std::string sources = ZT_TIMEZONE_SOURCE_DIR;
    zt::test::TempDir dir;
    const std::string output = dir.file("zone_tables_data.cpp");
    // The generator writes into a temporary directory, so the checked-in file is only read.
    const zt::test::CommandResult run = zt::test::runCommand(
        {"/usr/bin/python3", sources + "/tools/make_zone_tables.py", "--quiet", "--output", output});
    ASSERT_EQ(run.exitCode, 0) << run.err;

    auto linesOf = [](const std::string& text) {
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    };
    const std::vector<std::string> fresh = linesOf(zt::test::readFile(output));
    const std::vector<std::string> checkedIn = linesOf(zt::test::readFile(sources + "/zone_tables_data.cpp"));
    std::string differences;
    for (size_t i = 0; i < std::max(fresh.size(), checkedIn.size()); ++i) {
        const std::string a = i < checkedIn.size() ? checkedIn[i] : "";
        const std::string b = i < fresh.size() ? fresh[i] : "";
        if (a != b)
            differences += "- " + a + "\n+ " + b + "\n";
    }
    std::string machineVersion;
    std::ifstream zi("/usr/share/zoneinfo/tzdata.zi");
    std::string hash, word;
    // Skips the first two whitespace-separated words of tzdata.zi and keeps the third as the
    // machine's version.
    zi >> hash >> word >> machineVersion;
    // Differences are expected when the machine's tzdata differs from the version the tables were
    // generated from, so the test is skipped and the diff listed instead of failing.
    if (machineVersion != tables::tzdataVersion) {
        GTEST_SKIP() << "tables from tzdata " << tables::tzdataVersion << ", machine has " << machineVersion
                     << "; rows that would change:\n"
                     << differences;
    }
    // When the versions match, the regenerated file must match the checked-in one exactly.
    EXPECT_EQ(differences, "");
}

} // namespace
} // namespace zanto::timezone
