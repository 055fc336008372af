/*
 * Tests the ZTimeSpan ISO 8601 duration writer and reader, random text round trips, sign-free
 * components and arithmetic with null operands or overflow. It also tests the CalendarTypes shift
 * operators and getTimeMeasure. The tables give the expected results directly. In the reader
 * table, INT64_MIN is a marker that means the parse must return the null span.
 */
#include "timezone/calendar_types.h"
#include "timezone/time_span.h"

#include <gtest/gtest.h>

#include <random>

namespace zanto::timezone {
namespace {

// Days are written before "T". Hours always bring two-digit minutes with them. Seconds appear only
// when nonzero, or when everything is zero. For example, 36000000 s is 416 days (35942400 s) plus
// 57600 s, which gives "P416DT16H00M". A negative span gets a leading "-".
TEST(ZTimeSpanTest, WritesDurationTexts)
{
    struct Case {
        int64_t seconds;
        const char* text;
    };
    const Case cases[] = {
        {0, "PT00S"},
        {86400, "P1D"},
        {90000, "P1DT01H00M"},
        {3600, "PT01H00M"},
        {3605, "PT01H00M05S"},
        {90, "PT01M30S"},
        {86405, "P1DT05S"},
        {86460, "P1DT01M"},
        {-5400, "-PT01H30M"},
        {-1, "-PT01S"},
        {36000000, "P416DT16H00M"},
        {-90061, "-P1DT01H01M01S"},
        // Beyond 32-bit day counts the days are still written whole.
        {INT64_MAX, "P106751991167300DT15H30M07S"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ZTimeSpan::fromSecondCount(c.seconds).toIsoString(), c.text) << c.seconds;
    // The null span is written exactly like a zero span.
    EXPECT_EQ(ZTimeSpan::null.toIsoString(), "PT00S");
}

// The reader caps the total at 2^31-1 seconds. For example, 24856 days is 2147558400 s, which is
// over the cap and gives null. 3550 weeks is 2147040000 s, which is accepted. 3551 weeks is
// 2147644800 s, which gives null.
TEST(ZTimeSpanTest, ReadsDurationTexts)
{
    struct Case {
        const char* text;
        int64_t seconds; // INT64_MIN: the null span
    };
    const Case cases[] = {
        {"P1D", 86400},
        {"-PT1H30M", -5400},
        {"+P1D", 86400},
        {"P2W", 1209600},
        {"P1M", 60}, // M is always minutes
        {"PT5", 0},  // trailing digits without a unit are dropped
        {"P1Y", 0},  // years are not supported
        {"P1DT", 86400},
        {"P1DT2H3M4S", 93784},
        {"PT2147483647S", 2147483647},
        {"-PT2147483647S", -2147483647},
        {"P", 0},
        {"", INT64_MIN},
        {"1D", INT64_MIN},
        {"-", INT64_MIN},
        {"+", INT64_MIN},
        {"p1D", INT64_MIN},           // upper-case letters only
        {"PT2147483648S", INT64_MIN}, // beyond 32 bits: no wrapped value
        {"P24856D", INT64_MIN},
        {"P3550W", 2147040000},
        {"P3551W", INT64_MIN},
        {"PT99999999999999999999999S", INT64_MIN},
        {"P1000000000D1000000000D", INT64_MIN},
        {"P12345678901234567890", 0}, // dropped digits, however many
    };
    // Every non-null expectation is built through fromSecondCount, so equality compares whole
    // spans, not texts.
    for (const Case& c : cases) {
        const ZTimeSpan span = ZTimeSpan::fromIsoString(c.text);
        if (c.seconds == INT64_MIN)
            EXPECT_TRUE(span.isNull()) << c.text;
        else
            EXPECT_EQ(span, ZTimeSpan::fromSecondCount(c.seconds)) << c.text;
    }
}

TEST(ZTimeSpanTest, TextsRoundTrip)
{
    // SCOPED_TRACE adds the seed to every failure, so a failing run can be repeated by fixing that
    // seed.
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    // Draws stay within ±(2^31-1), the range the reader accepts.
    std::uniform_int_distribution<int64_t> any(-2147483647, 2147483647);
    for (int i = 0; i < 2000; ++i) {
        // Shifting right by 0 to 30 bits spreads the magnitudes from full size down to a few
        // seconds. This way the short forms (seconds only, minutes only) are round-tripped too.
        const ZTimeSpan span = ZTimeSpan::fromSecondCount(any(rng) >> (i % 31));
        ASSERT_EQ(ZTimeSpan::fromIsoString(span.toIsoString()), span) << span.toIsoString();
    }
}

TEST(ZTimeSpanTest, ComponentsAreMagnitudes)
{
    // -5400 s gives positive components (1 h 30 min), and the sign is reported only by isNegative.
    const ZTimeSpan span = ZTimeSpan::fromSecondCount(-5400);
    EXPECT_EQ(span.getDays(), 0);
    EXPECT_EQ(span.getHours(), 1);
    EXPECT_EQ(span.getMinutes(), 30);
    EXPECT_EQ(span.getSeconds(), 0);
    EXPECT_TRUE(span.isNegative());

    // Arguments are days, hours, minutes, seconds and the negative flag. 1 day plus 25 hours is 49
    // h, which is 176400 s. Read back, the components come out normalised as 2 days and 1 hour.
    const ZTimeSpan mixed(1, 25, 0, 0, true);
    EXPECT_EQ(mixed.toSecondCount64(), -176400);
    EXPECT_EQ(mixed.getDays(), 2);
    EXPECT_EQ(mixed.getHours(), 1);

    EXPECT_FALSE(ZTimeSpan::null.isNegative());
    EXPECT_TRUE(!ZTimeSpan::null);
    EXPECT_EQ(ZTimeSpan::null.toSecondCount(), 0);
    EXPECT_EQ(ZTimeSpan::null.toSecondCount64(), 0);
    EXPECT_EQ(ZTimeSpan::null.getDays(), 0);
    // 0x100000005 is 2^32 + 5. The 32-bit count keeps only the low part, 5.
    EXPECT_EQ(ZTimeSpan::fromSecondCount(0x100000005LL).toSecondCount(), 5);
}

TEST(ZTimeSpanTest, NullOperandsAndOverflow)
{
    const ZTimeSpan one = ZTimeSpan::fromSecondCount(1);
    ZTimeSpan kept = one;
    // A null right side leaves the left side of += and -= unchanged.
    kept += ZTimeSpan::null; // compound forms keep the left side
    EXPECT_EQ(kept, one);
    kept -= ZTimeSpan::null;
    EXPECT_EQ(kept, one);
    EXPECT_TRUE((one + ZTimeSpan::null).isNull()); // plain forms give null
    EXPECT_TRUE((ZTimeSpan::null - one).isNull());
    // A null left side stays null after +=.
    ZTimeSpan stays = ZTimeSpan::null;
    stays += one;
    EXPECT_TRUE(stays.isNull());

    const ZTimeSpan largest = ZTimeSpan::fromSecondCount(INT64_MAX);
    const ZTimeSpan smallest = ZTimeSpan::fromSecondCount(INT64_MIN + 1);
    // Sums past the int64 range give null instead of wrapping. largest + smallest fits and gives
    // 0.
    EXPECT_TRUE((largest + one).isNull());
    EXPECT_TRUE((smallest - one).isNull());
    EXPECT_TRUE((smallest - largest).isNull());
    EXPECT_EQ((largest + smallest).toSecondCount64(), 0);
    ZTimeSpan grown = largest;
    grown += largest;
    EXPECT_TRUE(grown.isNull());
}

// Per the table, each << step moves to a coarser unit and each >> step to a finer one, stopping at
// CT_YEAR and CT_SECOND. For example, CT_SECOND << 3 reaches CT_MONTHDAY, and CT_YEAR >> 5 reaches
// CT_SECOND. A negative count shifts the other way, even INT32_MIN. A zero count returns the value
// unchanged, even one out of range.
TEST(CalendarTypesTest, ShiftsAndMeasures)
{
    struct Case {
        int from;
        int steps;
        bool left;
        CalendarTypes to;
    };
    const Case shifts[] = {
        {CT_SECOND, 1, false, CT_SECOND},
        {CT_YEAR, 1, true, CT_YEAR},
        {CT_HOUR, 2, true, CT_MONTH},
        {CT_WEEKDAY, 1, true, CT_WEEKNO},
        {CT_MONTH, -1, false, CT_YEAR},
        {CT_YEARDAY, 1, true, CT_YEAR},
        {CT_MONTHDAY, 1, true, CT_MONTH},
        {CT_SECOND, 3, true, CT_MONTHDAY},
        {CT_YEAR, 1, false, CT_MONTH},
        {CT_MONTH, 1, false, CT_MONTHDAY},
        {CT_WEEKNO, 1, false, CT_WEEKDAY},
        {CT_YEARDAY, 1, false, CT_HOUR},
        {CT_YEAR, 5, false, CT_SECOND},
        {CT_WEEKNO, 2, false, CT_HOUR},
        {CT_HOUR, 0, true, CT_HOUR},
        {CT_HOUR, -2, true, CT_SECOND},
        {9, 1, true, CT_YEAR},
        {-3, 1, false, CT_SECOND},
        {9, 0, true, static_cast<CalendarTypes>(9)},
        {CT_SECOND, INT32_MIN, false, CT_YEAR},
        {CT_YEAR, INT32_MIN, true, CT_SECOND},
        {CT_MINUTE, INT32_MAX, true, CT_YEAR},
    };
    for (const Case& c : shifts) {
        const CalendarTypes from = static_cast<CalendarTypes>(c.from);
        EXPECT_EQ(c.left ? from << c.steps : from >> c.steps, c.to)
            << c.from << (c.left ? " << " : " >> ") << c.steps;
    }

    // The values are listed by enum value 0 to 8. Values outside that range map to TM_YEAR.
    const TimeMeasures measures[] = {TM_YEAR, TM_MONTH, TM_WEEK,   TM_DAY,   TM_DAY,
                                     TM_DAY,  TM_HOUR,  TM_MINUTE, TM_SECOND};
    for (int t = 0; t < 9; ++t)
        EXPECT_EQ(getTimeMeasure(static_cast<CalendarTypes>(t)), measures[t]) << t;
    EXPECT_EQ(getTimeMeasure(static_cast<CalendarTypes>(9)), TM_YEAR);
    EXPECT_EQ(getTimeMeasure(static_cast<CalendarTypes>(-1)), TM_YEAR);
}

} // namespace
} // namespace zanto::timezone
