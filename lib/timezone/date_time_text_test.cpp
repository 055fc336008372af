/*
 * Tests the mail and ISO date texts against fixed tables and, when a date program is present,
 * against GNU date over random instants. The writer tests cover ZDateTime::toIsoString with its
 * flag bits and toRfc1123String. The reader tests cover parseIsoString and fromIsoString with the
 * bindings they give, then the RFC 822 zone and date readers and the IMAP INTERNALDATE readers.
 * Expected instants are built as ZDateTime(day, month, year, hour, minute, second) in UTC. Tests
 * that read local time set TZ to Europe/Prague and call tzset before the call, then unset TZ and
 * call tzset again so later tests see the machine zone.
 */
#include "timezone/date_time.h"
#include "timezone/date_time_text.h"

#include "test_support.h"
#include "timezone/zone_test_support.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

namespace zanto::timezone {
namespace {

using test::lines;
using zt::test::runCommand;

// The UTC instant shared by the writer tables; its weekday is what makes the RFC 1123 text start
// with "Fri".
const ZDateTime sample(11, 12, 2026, 20, 23, 29); // a Friday

TEST(IsoWriterTest, FlagsAndOffsets)
{
    // Both values are the instant of sample, 20:23:29 UTC, held as their own wall times: 21:23:29
    // at +01:00 and 16:53:29 at -03:30. The last ZTimeSpan argument marks the sign, false for east
    // and true for west, as the expected texts show.
    const ZDateTime plus(11, 12, 2026, 21, 23, 29, ZTimeSpan(0, 1, 0, 0, false));
    const ZDateTime minus(11, 12, 2026, 16, 53, 29, ZTimeSpan(0, 3, 30, 0, true));
    ZDateTime date(11, 12, 2026);
    struct Case {
        ZDateTime value;
        unsigned flags;
        const char* text;
    };
    // The tables show what the flag bits do. Bit 1 gives the extended form with dashes and colons.
    // Bit 2 adds ".000". Bit 4 writes a numeric offset instead of Z. Bit 8 drops the zone only in
    // the extended form, since with bit 1 unset it still writes Z. Bit 0x10 writes a date-only
    // value as midnight UTC. Years before 1900 or from 10000, null and infinity give an empty
    // text.
    const Case cases[] = {
        {sample, 1, "2026-12-11T20:23:29Z"},
        {sample, 0, "20261211T202329Z"},
        {sample, 1 | 2, "2026-12-11T20:23:29.000Z"},
        {sample, 1 | 4, "2026-12-11T20:23:29+00:00"},
        {sample, 1 | 4 | 8, "2026-12-11T20:23:29"},
        {sample, 4, "20261211T202329+0000"},
        {sample, 8, "20261211T202329Z"},
        {plus, 1, "2026-12-11T21:23:29+01:00"},
        {plus, 1 | 8, "2026-12-11T21:23:29"},
        {minus, 1, "2026-12-11T16:53:29-03:30"},
        {minus, 0, "20261211T165329-0330"},
        {date, 1, "2026-12-11"},
        {date, 0, "20261211"},
        {date, 1 | 0x10, "2026-12-11T00:00:00Z"},
        {ZDateTime(1, 1, 1900, 0, 0, 0), 1, "1900-01-01T00:00:00Z"},
        {ZDateTime(31, 12, 9999, 23, 59, 59), 0, "99991231T235959Z"},
        {ZDateTime(31, 12, 1899, 23, 59, 59), 1, ""},
        {ZDateTime(1, 1, 1601, 0, 0, 0), 1, ""},
        {ZDateTime(1, 1, 10000, 0, 0, 0), 1, ""},
        {ZDateTime(1, 1, 29999, 0, 0, 0), 1, ""},
        {ZDateTime::null, 1, ""},
        {ZDateTime::infinity(), 1, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.value.toIsoString(c.flags), c.text) << c.text << " flags " << c.flags;

    // The RFC 1123 day has no leading zero ("1 Dec") while the hour keeps one ("08"). For plus,
    // the text keeps its +01:00 wall time but is still labelled GMT.
    EXPECT_EQ(sample.toRfc1123String(), "Fri, 11 Dec 2026 20:23:29 GMT");
    EXPECT_EQ(ZDateTime(1, 12, 2026, 8, 0, 0).toRfc1123String(), "Tue, 1 Dec 2026 08:00:00 GMT");
    EXPECT_EQ(plus.toRfc1123String(), "Fri, 11 Dec 2026 21:23:29 GMT"); // its own wall time
}

// The writers against GNU date over random instants, in UTC and at a fixed offset.
TEST(IsoWriterTest, MatchesGnuDate)
{
    if (!zt::test::haveProgram("date")) GTEST_SKIP() << "no date program";
    // The seed is drawn at random for each run and traced, so a failing run can be repeated with
    // the same instants.
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    // The range is narrowed by one day (86400 seconds) at each end, so the +05:30 wall time of
    // every instant lies inside it too.
    std::uniform_int_distribution<int64_t> any(-2208988800LL + 86400, 253402300799LL - 86400);
    std::vector<int64_t> instants;
    std::string input;
    // Each instant becomes one "@seconds" line, so a single date run with "-f -" formats all 500
    // in order.
    for (int i = 0; i < 500; ++i) {
        instants.push_back(any(rng));
        input += '@';
        input += std::to_string(instants.back());
        input += '\n';
    }
    // Three formats joined by '|' in one run line up with toIsoString(0), toIsoString(3) and
    // toRfc1123String. LC_ALL=C keeps the English day and month names.
    const auto utc = runCommand({"env", "LC_ALL=C", "TZ=UTC0", "date", "-f", "-",
                                 "+%Y%m%dT%H%M%SZ|%Y-%m-%dT%H:%M:%S.000Z|%a, %-d %b %Y %H:%M:%S GMT"},
                                input);
    // TZ=<+0530>-5:30 is a POSIX fixed zone five and a half hours east. %:z writes the offset with
    // a colon, as flag 1 does.
    const auto india =
        runCommand({"env", "LC_ALL=C", "TZ=<+0530>-5:30", "date", "-f", "-", "+%Y-%m-%dT%H:%M:%S%:z"}, input);
    ASSERT_EQ(utc.exitCode, 0) << utc.err;
    ASSERT_EQ(india.exitCode, 0) << india.err;
    const auto utcLines = lines(utc.out);
    const auto indiaLines = lines(india.out);
    ASSERT_EQ(utcLines.size(), instants.size());
    ASSERT_EQ(indiaLines.size(), instants.size());
    for (size_t i = 0; i < instants.size(); ++i) {
        const ZDateTime d = ZDateTime::from64(instants[i]);
        ASSERT_EQ(d.toIsoString(0) + "|" + d.toIsoString(3) + "|" + d.toRfc1123String(), utcLines[i]);
        // The offset is set first and the value then moved by the same 5:30. The test expects this
        // to write the original instant at +05:30.
        ZDateTime shifted = d;
        shifted.setGmtOffset(ZTimeSpan(0, 5, 30, 0, false));
        shifted += ZTimeSpan(0, 5, 30, 0, false); // the same instant at +05:30
        ASSERT_EQ(shifted.toIsoString(1), indiaLines[i]);
        // And read back.
        ASSERT_EQ(ZDateTime::fromIsoString(indiaLines[i]).value(), instants[i]) << indiaLines[i];
        // The first 16 characters are the basic form "YYYYMMDDTHHMMSSZ", which must read back to
        // the same instant.
        ASSERT_EQ(ZDateTime::fromIsoString(utcLines[i].substr(0, 16)).value(), instants[i]);
    }
}

TEST(IsoReaderTest, GoodTexts)
{
    // This is 12:30 UTC. In the table, first and last bound the span that the text's precision
    // covers, and offset is in seconds east.
    const int64_t noon = ZDateTime(1, 6, 2021, 12, 30, 0).value();
    struct Case {
        const char* text;
        int64_t first;
        int64_t last;
        bool isDate;
        int64_t offset; // INT64_MIN: none
    };
    // Worked examples follow. "+02:00" gives first = noon - 7200. "12:30" covers one minute, so
    // last is noon + 59. "T12" covers 12:00:00 to 12:59:59, which is noon - 1800 to noon + 1799.
    // "+0" is too short and reads as no offset. " 0200" with a space reads as +02:00. Fractions
    // after '.' or ',' are dropped.
    const Case cases[] = {
        {"2021-06-01T12:30:00+02:00", noon - 7200, noon - 7200, false, 7200},
        {"2021-06-01T12:30:00+02", noon - 7200, noon - 7200, false, 7200},
        {"2021-06-01T12:30:00+0200", noon - 7200, noon - 7200, false, 7200},
        {"2021-06-01T12:30:00-05:00", noon + 18000, noon + 18000, false, -18000},
        {"2021-06-01T12:30:00 0200", noon - 7200, noon - 7200, false, 7200},
        {"20210601T123000Z", noon, noon, false, 0},
        {"2021-06-01T12:30:00.123 Z", noon, noon, false, 0},
        {"2021-06-01T12:30:00,5Z", noon, noon, false, 0},
        {"2021-06-01T12:30:00", noon, noon, false, INT64_MIN},
        {"2021-06-01T12:30:00+0", noon, noon, false, INT64_MIN},
        {"2021-06-01T12:30", noon, noon + 59, false, INT64_MIN},
        {"2021-06-01T12", noon - 1800, noon + 1799, false, INT64_MIN},
        {"2021-06-01T12Z", noon - 1800, noon + 1799, false, 0},
        {"2021-06-01", ZDateTime(1, 6, 2021, 0, 0, 0).value(), ZDateTime(1, 6, 2021, 23, 59, 59).value(),
         true, INT64_MIN},
        {"20210601", ZDateTime(1, 6, 2021, 0, 0, 0).value(), ZDateTime(1, 6, 2021, 23, 59, 59).value(), true,
         INT64_MIN},
        {"2021", ZDateTime(1, 1, 2021, 0, 0, 0).value(), ZDateTime(31, 12, 2021, 23, 59, 59).value(), false,
         INT64_MIN},
        // A month ends on its own last day.
        {"2021-04", ZDateTime(1, 4, 2021, 0, 0, 0).value(), ZDateTime(30, 4, 2021, 23, 59, 59).value(), false,
         INT64_MIN},
        {"2024-02", ZDateTime(1, 2, 2024, 0, 0, 0).value(), ZDateTime(29, 2, 2024, 23, 59, 59).value(), false,
         INT64_MIN},
        {"202102", ZDateTime(1, 2, 2021, 0, 0, 0).value(), ZDateTime(28, 2, 2021, 23, 59, 59).value(), false,
         INT64_MIN},
    };
    for (const Case& c : cases) {
        // The outputs start with values the reader must replace: isDate opposite to the expected
        // one and an offset of 12345 seconds. A field the reader failed to set would therefore
        // show up.
        int64_t first = -1, last = -1;
        bool isDate = !c.isDate;
        ZTimeSpan offset = ZTimeSpan::fromSecondCount(12345);
        ASSERT_TRUE(ZDateTime::parseIsoString(c.text, first, last, isDate, &offset)) << c.text;
        EXPECT_EQ(first, c.first) << c.text;
        EXPECT_EQ(last, c.last) << c.text;
        EXPECT_EQ(isDate, c.isDate) << c.text;
        if (c.offset == INT64_MIN)
            EXPECT_TRUE(offset.isNull()) << c.text;
        else
            EXPECT_EQ(offset, ZTimeSpan::fromSecondCount(c.offset)) << c.text;
    }
}

TEST(IsoReaderTest, BadTextsFailWithoutPartialResults)
{
    const char* const texts[] = {
        "",
        "abc",
        "202",
        "20a1-06-01",
        "2021-",
        "2021-6",
        "2021-6-01",
        "2021-06-",
        "2021-06-1",
        "2021-06-01T",
        "2021-06-01T1",
        "2021-06-01T1x:00",
        "2021-06-01T12:",
        "2021-06-01T12:3",
        "2021-06-01T12:30:",
        "2021-06-01T12:30:5",
        "2021-0x-01",
        "-2021-06-01",
    };
    // Every failure must zero first and last and clear isDate, while leaving the offset as it was.
    // fromIsoString must give a null value for the same texts.
    for (const char* text : texts) {
        int64_t first = 7, last = 7;
        bool isDate = true;
        ZTimeSpan offset = ZTimeSpan::fromSecondCount(12345);
        EXPECT_FALSE(ZDateTime::parseIsoString(text, first, last, isDate, &offset)) << text;
        EXPECT_EQ(first, 0) << text;
        EXPECT_EQ(last, 0) << text;
        EXPECT_FALSE(isDate) << text;
        EXPECT_EQ(offset.toSecondCount64(), 12345) << text; // untouched
        EXPECT_TRUE(ZDateTime::fromIsoString(text).isNull()) << text;
    }
    // A sized text is read only up to its size, whatever follows in memory.
    const char buffer[] = "2021-06-01T12:30:00Z";
    int64_t first, last;
    bool isDate;
    ZTimeSpan offset;
    // Fifteen characters end at "T12:3", an incomplete minute, so the read fails. Sixteen end at
    // "T12:30" and succeed with no offset, because the Z lies beyond the view.
    EXPECT_FALSE(ZDateTime::parseIsoString(std::string_view(buffer, 15), first, last, isDate, &offset));
    ASSERT_TRUE(ZDateTime::parseIsoString(std::string_view(buffer, 16), first, last, isDate, &offset));
    EXPECT_TRUE(offset.isNull());
    EXPECT_EQ(first, ZDateTime(1, 6, 2021, 12, 30, 0).value());
}

TEST(IsoReaderTest, FromIsoStringBindings)
{
    // A text with an offset gives a fixed binding that keeps the wall hour 12 and the +02:00
    // offset, and writes back unchanged.
    const ZDateTime fixed = ZDateTime::fromIsoString("2021-06-01T12:30:00+02:00");
    EXPECT_EQ(fixed.binding(), ZDateTime::BIND_FIXED);
    EXPECT_EQ(fixed.getHour(), 12);
    EXPECT_EQ(fixed.gmtOffset().toSecondCount64(), 7200);
    EXPECT_EQ(fixed.toIsoString(1), "2021-06-01T12:30:00+02:00");

    const ZDateTime date = ZDateTime::fromIsoString("2021-06-01Z");
    EXPECT_TRUE(date.isDateOnly());

    // A text without an offset is bound to the local zone while TZ is set. Prague is UTC+2 in July
    // and UTC+1 in January, so 12:00 local reads as 10:00 and 11:00 UTC.
    setenv("TZ", ":Europe/Prague", 1);
    tzset();
    const ZDateTime local = ZDateTime::fromIsoString("2021-07-01T12:00:00");
    const ZDateTime winter = ZDateTime::fromIsoString("2021-01-01T12:00:00");
    unsetenv("TZ");
    tzset();
    EXPECT_EQ(local.binding(), ZDateTime::BIND_LOCAL);
    EXPECT_EQ(local.value(), ZDateTime(1, 7, 2021, 10, 0, 0).value());
    EXPECT_EQ(winter.value(), ZDateTime(1, 1, 2021, 11, 0, 0).value());
}

TEST(Rfc822Test, ZoneNames)
{
    struct Case {
        const char* text;
        int minutes;
    };
    // A numeric zone needs a sign and one, two or four digits of hours and minutes: "-8" gives
    // -480 and "+1" gives 60, while "+053" and "+05300" give 0. Single letters give fixed hour
    // offsets, such as A = 60 and N = -60, in either case. Unknown names, a leading space and the
    // empty text give 0. "EST5EDT" reads as its leading EST.
    const Case cases[] = {
        {"+0530", 330}, {"-0800", -480}, {"-08", -480}, {"+08", 480},      {"-8", -480},  {"+1", 60},
        {"+053", 0},    {"+05300", 0},   {"+", 0},      {"-x", 0},         {"EDT", -240}, {"edt", -240},
        {"ADT", -180},  {"HST", -600},   {"BST", -660}, {"BDT", -600},     {"YST", -540}, {"PST", -480},
        {"GMT", 0},     {"A", 60},       {"M", 780},    {"j", 600},        {"N", -60},    {"Y", -720},
        {"Z", 0},       {"UT", 0},       {"CEST", 0},   {"XST", 0},        {"ESX", 0},    {"EXT", 0},
        {"1", 0},       {"", 0},         {" EST", 0},   {"EST5EDT", -300},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parseRFC822Timezone(c.text), c.minutes) << c.text;
    EXPECT_EQ(parseRFC822Timezone(nullptr), 0);

    // testForUSZones sets minutes to 0 whenever it returns false, including for a null name. It
    // does not know ADT, though parseRFC822Timezone does.
    int minutes = 99;
    EXPECT_TRUE(testForUSZones("CDT", minutes));
    EXPECT_EQ(minutes, -300);
    EXPECT_FALSE(testForUSZones("ADT", minutes));
    EXPECT_EQ(minutes, 0);
    minutes = 99;
    EXPECT_FALSE(testForUSZones(nullptr, minutes));
    EXPECT_EQ(minutes, 0);
}

TEST(Rfc822Test, Dates)
{
    struct Case {
        const char* text;
        int64_t instant; // -1: fails
    };
    // Two-digit years read as 20xx here ("26" is 2026, "70" is 1970), and a four-digit year must
    // start with 19 or 20. A second of 60 rolls into the next minute, while 61 fails. The time
    // must be followed by a space, and a missing zone reads as UTC. Spaces may repeat after the
    // comma but not after the day.
    const Case cases[] = {
        {"Fri, 11 Dec 2026 20:23:29 +0100", ZDateTime(11, 12, 2026, 19, 23, 29).value()},
        {"Fri,   11 Dec 2026 20:23:29 GMT", ZDateTime(11, 12, 2026, 20, 23, 29).value()},
        {"11 Dec 26 20:23:29 EST", ZDateTime(12, 12, 2026, 1, 23, 29).value()},
        {"11 Dec 70 20:23:29 EST", ZDateTime(12, 12, 1970, 1, 23, 29).value()},
        {"1 jan 2000 00:00:60 ", ZDateTime(1, 1, 2000, 0, 1, 0).value()},
        {" 1 Jan 2000 00:00:00 Z", ZDateTime(1, 1, 2000, 0, 0, 0).value()},
        {"11 Dec 2026 20:23:29 -08", ZDateTime(12, 12, 2026, 4, 23, 29).value()},
        {"11 Dec 2026 20:23:29", -1},     // the time must be followed by a space
        {"31 Dec 1969 23:59:59 GMT", -1}, // -1 itself counts as a failure
        {"11 Dec 1826 20:23:29 GMT", -1}, // four-digit years from 19..
        {"11 Dec 202 20:23:29 GMT", -1},
        {"11 Dex 2026 20:23:29 GMT", -1},
        {"11 Dec 2026 24:00:00 GMT", -1},
        {"11 Dec 2026 20:60:00 GMT", -1},
        {"11 Dec 2026 20:23:61 GMT", -1},
        {"11 Dec 2026 20:23 GMT", -1},
        {"11  Dec 2026 20:23:29 GMT", -1},
        {"", -1},
        {"Fri,", -1},
        {"11 De", -1},
    };
    for (const Case& c : cases) {
        // On failure the output keeps its 12345. The long variant is checked only for the same
        // success or failure.
        int64_t out = 12345;
        EXPECT_EQ(parseRFC822Date64(c.text, &out), c.instant != -1) << c.text;
        EXPECT_EQ(out, c.instant == -1 ? 12345 : c.instant) << c.text;
        long asLong = 12345;
        EXPECT_EQ(parseRFC822Date(c.text, &asLong), c.instant != -1) << c.text;
    }
    int64_t out;
    EXPECT_FALSE(parseRFC822Date64(nullptr, &out));
    EXPECT_FALSE(parseRFC822Date64("11 Dec 2026 20:23:29 GMT", nullptr));

    struct tm local;
    setenv("TZ", ":Europe/Prague", 1);
    tzset();
    // 20:23:29 +0100 is 19:23:29 UTC, which Prague shows in December as hour 20.
    EXPECT_TRUE(parseRFC822Date_tm("Fri, 11 Dec 2026 20:23:29 +0100", &local));
    unsetenv("TZ");
    tzset();
    EXPECT_EQ(local.tm_hour, 20);
    EXPECT_FALSE(parseRFC822Date_tm("bad", &local));
    EXPECT_FALSE(parseRFC822Date_tm("Fri, 11 Dec 2026 20:23:29 +0100", nullptr));
}

TEST(InternaldateTest, Dates)
{
    struct Case {
        const char* text;
        int64_t instant; // -1: fails
    };
    // The four-digit form needs a space and a signed four-digit offset, with nothing after it. The
    // two-digit form joins a zone name with '-' and reads "26" as 1926, unlike the RFC 822 reader.
    // A second of 99 is accepted: 20:23:99 rolls to 20:24:39, then +0100 subtracts 3600 seconds.
    const Case cases[] = {
        {"11-Dec-2026 20:23:29 +0100", ZDateTime(11, 12, 2026, 19, 23, 29).value()},
        {" 1-Dec-2026 20:23:29 -0130", ZDateTime(1, 12, 2026, 21, 53, 29).value()},
        {"11-Dec-26 20:23:29-EST", ZDateTime(12, 12, 1926, 1, 23, 29).value()},
        {"11-Dec-26 20:23:29-UT", ZDateTime(11, 12, 1926, 20, 23, 29).value()},
        {"11-Dec-26 20:23:29-ut", ZDateTime(11, 12, 1926, 20, 23, 29).value()},
        {"11-Dec-26 20:23:29-A", ZDateTime(11, 12, 1926, 19, 23, 29).value()},
        {"11-Dec-26 20:23:29-BDT", ZDateTime(12, 12, 1926, 6, 23, 29).value()},
        {"11-Dec-26 20:23:29-XY", -1},
        {"11-Dec-26 20:23:29-EXT", -1},
        {"11-Dec-26 20:23:29-ESX", -1},
        {"11-Dec-26 20:23:29-ESTX", -1},
        {"11-Dec-26 20:23:29-", -1},
        {"11-Dec-26 20:23:29", -1},
        {"11-Dec-2026 20:23:29 +010", -1},
        {"11-Dec-2026 20:23:29 +01000", -1},
        {"11-Dec-2026 20:23:29 0100", -1},
        {"11-Dec-2026 20:23:29 +0100 ", -1},
        {"11-Dec-1826 20:23:29 +0100", -1},
        {"11 Dec 2026 20:23:29 +0100", -1},
        {"11-Dec-2026 24:23:29 +0100", -1},
        {"11-Dec-2026 20:23:99 +0100", ZDateTime(11, 12, 2026, 20, 24, 39).value() - 3600},
        {"", -1},
    };
    for (const Case& c : cases) {
        long out = 12345;
        EXPECT_EQ(parseInternaldate(c.text, &out), c.instant != -1) << c.text;
        EXPECT_EQ(out, c.instant == -1 ? 12345 : c.instant) << c.text;
    }
    long out;
    EXPECT_FALSE(parseInternaldate(nullptr, &out));
    struct tm local;
    // The tm variant fails on an unknown zone name just as the instant variant does.
    EXPECT_FALSE(parseInternaldate_tm("11-Dec-26 20:23:29-XY", &local));
    setenv("TZ", ":Europe/Prague", 1);
    tzset();
    // 20:23:29 +0100 is 19:23:29 UTC, which Prague shows in July (UTC+2) as hour 21.
    EXPECT_TRUE(parseInternaldate_tm("11-Jul-2026 20:23:29 +0100", &local));
    unsetenv("TZ");
    tzset();
    EXPECT_EQ(local.tm_hour, 21);
}

} // namespace
} // namespace zanto::timezone
