/*
 * Tests DateTime parsing, printing, conversion, comparison and normalization, and date_checkmask.
 * The HTTP-form and Unix-time tests take their expected values from the system date command, run
 * through runOrFail with a fixed locale and zones, so the parser is checked against texts it did
 * not produce. Table tests pin the accepted and refused texts, the reversed sense of the member
 * compare and the one-step carries of normalize.
 */
#include "utils/stream/date_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace zanto::utils {
namespace {

using zt::test::runOrFail;

// A plain bundle of fields compared with the defaulted operator==, so a mismatch prints through
// operator<< below.
struct Fields {
    int day, month, year, hour, min, sec;
    bool operator==(const Fields&) const = default;
};

// Lets gtest print Fields in failure messages as year-month-day hour:min:sec.
std::ostream& operator<<(std::ostream& os, const Fields& f)
{
    return os << f.year << "-" << f.month << "-" << f.day << " " << f.hour << ":" << f.min << ":" << f.sec;
}

Fields fieldsOf(const DateTime& d)
{
    return {d.getDay(), d.getMonth(), d.getYear(), d.getHour(), d.getMin(), d.getSec()};
}

// What reset leaves: date fields 0, time fields -1.
const Fields EMPTY{0, 0, 0, -1, -1, -1};

// `date` in the C locale and UTC.
std::string dateText(long long epoch, const std::string& format)
{
    std::string out =
        runOrFail({"env", "LC_ALL=C", "TZ=UTC", "date", "-d", std::string("@").append(std::to_string(epoch)),
                   std::string("+").append(format)});
    // date ends its output with a newline, which is dropped so the text can be parsed as it is.
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// Sets TZ for one test and restores it afterwards.
class ScopedTimeZone {
public:
    // Saves any current TZ, sets the new one and calls tzset so the C library reads it before
    // mktime and localtime run.
    explicit ScopedTimeZone(const char* zone)
    {
        // The old value is copied because the pointer returned by getenv may be overwritten by
        // setenv.
        const char* old = std::getenv("TZ");
        hadOld_ = old != nullptr;
        if (hadOld_) old_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ScopedTimeZone()
    {
        // A TZ that was unset before is unset again rather than set to an empty value.
        if (hadOld_)
            ::setenv("TZ", old_.c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    bool hadOld_ = false;
    std::string old_;
};

TEST(DateTimeParse, HttpFormsAgreeWithDate)
{
    // The upper bound keeps every year within 1970 to 2068, all of which survive the two-digit
    // year of RFC 850.
    std::vector<long long> epochs = {784111777 /* Sun, 06 Nov 1994 08:49:37 */, 0, 946684799, 951782400,
                                     3124137599 /* 2068-12-31 23:59:59 */};
    // A fixed seed gives the same random epochs on every run.
    std::mt19937_64 rng(20261213);
    std::uniform_int_distribution<long long> anyTime(0, 3124137599);
    for (int i = 0; i < 12; ++i)
        epochs.push_back(anyTime(rng));

    struct Form {
        DateTime::DateTimeFormat format;
        const char* dateFormat;
    };
    // %e gives asctime's blank-padded day and %-d the unpadded day of the short RFC 1123 form.
    const Form forms[] = {
        {DateTime::FormatAsctime, "%a %b %e %H:%M:%S %Y"},
        {DateTime::FormatRfc1123, "%a, %d %b %Y %H:%M:%S GMT"},
        {DateTime::FormatRfc1123, "%a, %-d %b %Y %H:%M:%S GMT"},
        {DateTime::FormatRfc850, "%A, %d-%b-%y %H:%M:%S GMT"},
    };
    for (long long epoch : epochs) {
        // The expected fields come from date in numeric form, apart from the text being parsed.
        std::istringstream expected(dateText(epoch, "%d %m %Y %H %M %S"));
        Fields want{};
        expected >> want.day >> want.month >> want.year >> want.hour >> want.min >> want.sec;
        for (const Form& form : forms) {
            const std::string text = dateText(epoch, form.dateFormat);
            // Each text must parse both under FormatAny and under its own format.
            for (auto format : {DateTime::FormatAny, form.format}) {
                DateTime d;
                EXPECT_TRUE(d.set(text.c_str(), format)) << text << " format " << format;
                EXPECT_EQ(fieldsOf(d), want) << text << " format " << format;
            }
        }
    }
}

TEST(DateTimeParse, AcceptedAndRefusedTexts)
{
    struct Case {
        const char* text;
        DateTime::DateTimeFormat format;
        bool ok;
        Fields fields;
    };
    const Fields nov6{6, 11, 1994, 8, 49, 37};
    // The rows pin trailing text (accepted after the log stamp and asctime, refused by the RFC
    // 1123 and plain log masks), range limits, the case of month names, zone names other than GMT
    // and the two-digit year window.
    const Case cases[] = {
        {"[06/Nov/1994 08:49:37]", DateTime::FormatLogStamp, true, nov6},
        {"[06/Nov/1994 08:49:37] trailing", DateTime::FormatAny, true, nov6},
        {"[06/Nov/1994 99:49:37]", DateTime::FormatAny, true, {6, 11, 1994, 99, 49, 37}}, // no range check
        {"[06/Nov/1994 08:49:37", DateTime::FormatLogStamp, false, EMPTY},
        {"[06/nov/1994 08:49:37]", DateTime::FormatLogStamp, false, EMPTY},
        {"06/Nov/1994 08:49:37", DateTime::FormatLogPlain, true, nov6},
        {"06/Nov/1994 08:49:37", DateTime::FormatAny, true, nov6},
        {"06/Nov/1994 08:49:37x", DateTime::FormatLogPlain, false, EMPTY},
        {"  \t Sun, 06 Nov 1994 08:49:37 GMT", DateTime::FormatAny, true, nov6},
        {"Sun, 06 Nov 1994 24:00:00 GMT", DateTime::FormatAny, false, EMPTY},
        {"Sun, 00 Nov 1994 08:49:37 GMT", DateTime::FormatRfc1123, false, EMPTY},
        {"Sun, 32 Nov 1994 08:49:37 GMT", DateTime::FormatRfc1123, false, EMPTY},
        {"Sun, 06 Nov 1994 08:60:00 GMT", DateTime::FormatRfc1123, false, EMPTY},
        {"Sun, 06 Nov 1994 08:49:61 GMT", DateTime::FormatRfc1123, true, {6, 11, 1994, 8, 49, 61}},
        {"Sun, 06 Nov 1994 08:49:62 GMT", DateTime::FormatRfc1123, false, EMPTY},
        {"Sun, 06 Nov 1994 08:49:37 GMT extra", DateTime::FormatRfc1123, false, EMPTY},
        {"Sun, 06 Nov 1994 08:49:37 UTC", DateTime::FormatAny, false, EMPTY},
        {"Sun, 06 Nov 1994 08:49:37 GMT", DateTime::FormatRfc850, false, EMPTY},
        {"Sun, 06 Foo 1994 08:49:37 GMT", DateTime::FormatAny, false, EMPTY},
        {"Sunday, 06-Nov-94 08:49:37 GMT", DateTime::FormatRfc850, true, nov6},
        {"Wednesday, 06-Nov-69 08:49:37 GMT", DateTime::FormatAny, true, {6, 11, 2069, 8, 49, 37}},
        {"Thursday, 01-Jan-70 00:00:00 GMT", DateTime::FormatAny, true, {1, 1, 1970, 0, 0, 0}},
        {"Sun Nov  6 08:49:37 1994", DateTime::FormatAsctime, true, nov6},
        {"Sun Nov  6 08:49:37 1994 and more", DateTime::FormatAsctime, true, nov6},
        {"Sun Nov  6 24:49:37 1994", DateTime::FormatAsctime, false, EMPTY},
        {"Sun Nov  6 08:49:37 1994", DateTime::FormatRfc1123, false, EMPTY},
        {"Sun Nov  6 08:49:37 1994", DateTime::FormatUnused, false, EMPTY},
        {"NoBlankHere", DateTime::FormatAny, false, EMPTY},
        {"", DateTime::FormatAny, false, EMPTY},
        {"   ", DateTime::FormatAny, false, EMPTY},
        {"Sun, 6 Nov 1994 08:49:37 GMT\xff", DateTime::FormatAny, false, EMPTY},
    };
    for (const Case& c : cases) {
        DateTime d;
        // Setting a field first shows that a refused parse resets the value instead of leaving it
        // as it was.
        d.setYear(2000); // a failed parse leaves the value empty
        EXPECT_EQ(d.set(c.text, c.format), c.ok) << c.text;
        EXPECT_EQ(fieldsOf(d), c.fields) << c.text;
        // The constructor must end in the same state as set.
        EXPECT_EQ(fieldsOf(DateTime(c.text, c.format)), c.fields) << c.text;
    }
    DateTime d;
    // A null text is refused before anything is read.
    EXPECT_FALSE(d.set(nullptr, DateTime::FormatAny));
}

TEST(DateTimeText, LogStampRoundTrip)
{
    DateTime d("Sun, 06 Nov 1994 08:49:37 GMT", DateTime::FormatAny);
    // An RFC 1123 text prints in both log forms with the day zero-padded.
    EXPECT_EQ(d.get(DateTime::FormatLogStamp), "[06/Nov/1994 08:49:37]");
    EXPECT_EQ(d.get(DateTime::FormatLogPlain), "06/Nov/1994 08:49:37");
    // Every other format prints as an empty text.
    for (auto f : {DateTime::FormatAny, DateTime::FormatAsctime, DateTime::FormatUnused,
                   DateTime::FormatRfc1123, DateTime::FormatRfc850})
        EXPECT_EQ(d.get(f), "");

    DateTime back;
    // Each log form parses back to the same fields.
    EXPECT_TRUE(back.set(d.get(DateTime::FormatLogStamp).c_str(), DateTime::FormatLogStamp));
    EXPECT_EQ(fieldsOf(back), fieldsOf(d));
    EXPECT_TRUE(back.set(d.get(DateTime::FormatLogPlain).c_str(), DateTime::FormatLogPlain));
    EXPECT_EQ(fieldsOf(back), fieldsOf(d));

    DateTime odd;
    odd.setMonth(13);
    // Unset fields print as they are: day 0 as "00", year 0 padded to four places, the time fields
    // as -1.
    EXPECT_EQ(odd.get(DateTime::FormatLogPlain), "00/Jan/   0 -1:-1:-1");
}

TEST(DateTimeConvert, UnixTimeInTheLocalZoneAgreesWithDate)
{
    // Each iteration sets TZ through ScopedTimeZone, which restores it at the end of the
    // iteration.
    for (const char* zone : {"UTC", "Europe/Berlin", "America/New_York"}) {
        ScopedTimeZone tz(zone);
        for (const char* local : {"1994-11-06 08:49:37", "2026-07-01 12:00:00", "2000-02-29 23:59:59"}) {
            // The epoch of the local wall time, computed by date in the same zone.
            const long long want =
                std::stoll(runOrFail({"env", std::string("TZ=") + zone, "date", "-d", local, "+%s"}));
            std::tm t{};
            // set(tm) keeps only the six fields, so getUnixTime decides daylight saving itself.
            ASSERT_NE(strptime(local, "%Y-%m-%d %H:%M:%S", &t), nullptr);
            DateTime d;
            EXPECT_TRUE(d.set(t));
            EXPECT_EQ(d.getUnixTime(), want) << zone << " " << local;

            DateTime fromEpoch;
            EXPECT_TRUE(fromEpoch.set(static_cast<time_t>(want)));
            // set(time_t) converts in the local zone and must give back the fields that produced
            // the epoch.
            EXPECT_EQ(fieldsOf(fromEpoch), fieldsOf(d)) << zone << " " << local;

            const std::string at = std::string("@").append(std::to_string(want));
            const long long offsetSeconds =
                std::stoll(runOrFail({"env", std::string("TZ=") + zone, "date", "-d", at, "+%z"}));
            // %z prints ±hhmm, read here as one number: -0500 gives -500, so -5 * 3600 + 0 =
            // -18000; +0530 gives 530, so 5 * 3600 + 30 * 60 = 19800. Truncating division keeps
            // the minutes negative for negative offsets.
            const long long offset = (offsetSeconds / 100) * 3600 + (offsetSeconds % 100) * 60;
            // getLocalTime adds the zone's offset at that instant to the epoch.
            EXPECT_EQ(d.getLocalTime(), want + offset) << zone << " " << local;
        }
    }
}

TEST(DateTimeCompare, FieldByFieldWithUnsetStopping)
{
    const DateTime early("[06/Nov/1994 08:49:37]", DateTime::FormatAny);
    const DateTime later("[06/Nov/1994 08:49:38]", DateTime::FormatAny);
    const DateTime nextYear("[01/Jan/1995 00:00:00]", DateTime::FormatAny);
    // Copies with one field unset: year 0, or second or hour -1.
    DateTime noYear = later;
    noYear.setYear(0);
    DateTime noSeconds = later;
    noSeconds.setSec(-1);
    DateTime otherDayNoHour = nextYear;
    otherDayNoHour.setHour(-1);
    const DateTime empty;

    struct Case {
        const DateTime& a;
        const DateTime& b;
        int result;
    };
    // Unset fields end the comparison as equal unless an earlier field already differs:
    // otherDayNoHour lacks the hour, but its year is later.
    const Case cases[] = {
        {early, later, -1},    {later, early, 1},          {early, early, 0},
        {nextYear, later, 1},  {noYear, early, 0},         {early, noYear, 0},
        {noSeconds, early, 0}, {otherDayNoHour, early, 1}, {empty, early, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DateTime::compare(c.a, c.b), c.result)
            << c.a.get(DateTime::FormatLogPlain) << " vs " << c.b.get(DateTime::FormatLogPlain);
        // The member form has the reversed sense: positive when the argument is later.
        EXPECT_EQ(c.a.compare(c.b), -c.result);
        EXPECT_EQ(c.a == c.b, c.result == 0);
        // operator< and operator> follow the static compare, so a < b when a is earlier.
        EXPECT_EQ(c.a < c.b, c.result < 0);
        EXPECT_EQ(c.a > c.b, c.result > 0);
    }
}

TEST(DateTimeNormalize, CarriesEachUnitOnce)
{
    DateTime d;
    d.setYear(1994);
    d.setMonth(13);
    d.setDay(31);
    d.setHour(23);
    d.setMin(59);
    // Month 13, day 31, 23:59:60 in 1994 carries once per unit: seconds to 0 and minute 60, minute
    // to 0 and hour 24, hour to 0 and day 32, month to 1 and year 1995; the day is not carried
    // further.
    d.setSec(60);
    d.normalize();
    EXPECT_EQ(fieldsOf(d), (Fields{32, 1, 1995, 0, 0, 0}));

    DateTime unset;
    // Unset fields are below every limit and stay unset.
    unset.normalize();
    EXPECT_EQ(fieldsOf(unset), EMPTY);
}

TEST(DateTimeFields, MonthNamesAndUnusedParts)
{
    EXPECT_EQ(DateTime::monthFromString("Jan"), 1);
    EXPECT_EQ(DateTime::monthFromString("Dec"), 12);
    // Month names match case-sensitively and with their exact length.
    EXPECT_EQ(DateTime::monthFromString("jan"), 0);
    EXPECT_EQ(DateTime::monthFromString("Janu"), 0);
    EXPECT_EQ(DateTime::monthFromString(nullptr), 0);

    DateTime d("Sun, 06 Nov 1994 08:49:37 GMT", DateTime::FormatAny);
    // getWeekDay returns 0 even after a successful parse.
    EXPECT_EQ(d.getWeekDay(), 0);
    d.reset();
    EXPECT_EQ(fieldsOf(d), EMPTY);
}

TEST(DateCheckMask, CharacterClasses)
{
    struct Case {
        const char* text;
        const char* mask;
        bool match;
    };
    // Each mask class in turn, then the end rule and the effect of '*'.
    const Case cases[] = {
        {"06/Nov/1994 08:49:37", "##/@$$/#### ##:##:##", true},
        {"06/NOV/1994 08:49:37", "##/@$$/#### ##:##:##", false},
        {"Nov  6", "@$$ ~#", true},
        {"Nov 16", "@$$ ~#", true},
        {"Nov x6", "@$$ ~#", false},
        {"aF09", "&&&&", true},
        {"aG09", "&&&&", false},
        {"abc", "ab", false}, // longer text needs the asterisk
        {"abc", "ab*", true},
        {"ab", "ab*", true},
        {"ab", "abc", false},
        {"", "", true},
        {"\xc4", "@", false}, // bytes above 127 are no letters in the C locale
    };
    for (const Case& c : cases)
        EXPECT_EQ(date_checkmask(c.text, c.mask), c.match) << c.text << " / " << c.mask;

    // Only the first 256 characters are compared, so two equal 300-character texts match even
    // without a '*'.
    const std::string longText(300, 'x');
    EXPECT_TRUE(date_checkmask(longText.c_str(), longText.c_str())); // only 256 characters compared
}

} // namespace
} // namespace zanto::utils
