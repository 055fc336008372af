/*
 * Checks the small value types and helpers: rotateDay normalisation across construction, copying
 * and assignment, the default values, the case sensitivity of the two compare filter rules, and
 * the bracketed date stamp, including its truncation into short buffers.
 */
#include "log/filter_rule.h"
#include "log/log_params.h"
#include "log/log_stamp.h"

#include <gtest/gtest.h>

#include <cstring>

namespace zanto::log {
namespace {

using zanto::utils::Url;

TEST(StreamParamTest, DayZeroIsStoredAsOneInEveryCopy)
{
    StreamParam p(Url("file:///debug.log"), FLAG_APPEND, 1, RotateMonthly, 100, 0, 5, 6, 0);
    EXPECT_EQ(p.rotateDay, 1u);
    p.rotateDay = 0; // a caller may write the field directly
    StreamParam copy(p);
    EXPECT_EQ(copy.rotateDay, 1u);
    // Starts with day 7 and a minute and hour of 0, so the checks after assignment show that every
    // field came from p.
    StreamParam assigned(Url("stderr:///"), 0, 0, RotateNone, 0, 0, 0, 0, 7);
    assigned = p;
    EXPECT_EQ(assigned.rotateDay, 1u);
    EXPECT_EQ(assigned.rotateMin, 5u);
    EXPECT_EQ(assigned.rotateHour, 6u);
    EXPECT_EQ(assigned.url.getText(), "file:///debug.log");
}

TEST(LogParamsTest, Defaults)
{
    EXPECT_EQ(DefaultLogParam().eventCount, 256u);
    EXPECT_EQ(IpConfig().protocolType, IpConfig::ProtocolTcp);
    EventParam none;
    EXPECT_EQ(none.id, 0u);
    EXPECT_TRUE(none.name.empty());
}

TEST(FilterRuleTest, CaseSensitivity)
{
    struct Case {
        const char* pattern;
        const char* line;
        bool exact;
        bool insensitive;
    } cases[] = {
        {"Err", "error", false, true},     {"Err", "an Error here", true, true},
        {"ERR", "no match", false, false}, {"", "anything", true, true},
        {"x", "", false, false},
    };
    for (const Case& c : cases) {
        CompareFilterRule exact(c.pattern);
        InsensitiveCompareFilterRule insensitive(c.pattern);
        EXPECT_EQ(exact.match(c.line), c.exact) << c.pattern << " in " << c.line;
        EXPECT_EQ(insensitive.match(c.line), c.insensitive) << c.pattern << " in " << c.line;
    }
}

TEST(FormatDateTest, StampAndShortBuffers)
{
    tm t{};
    t.tm_mday = 5;
    t.tm_mon = 2;
    // tm_year counts from 1900 and tm_mon from 0, so 126 and 2 give 2026 and Mar.
    t.tm_year = 126;
    t.tm_hour = 7;
    t.tm_min = 8;
    t.tm_sec = 9;
    char buf[64];
    // The stamp "[05/Mar/2026 07:08:09]" has 22 characters, and that count is returned.
    EXPECT_EQ(formatDate(buf, sizeof buf, t), 22);
    EXPECT_STREQ(buf, "[05/Mar/2026 07:08:09]");

    t.tm_mon = 12; // out of range: "Jan"
    formatDate(buf, sizeof buf, t);
    EXPECT_STREQ(buf, "[05/Jan/2026 07:08:09]");

    memset(buf, 'x', sizeof buf);
    // With size 10, nine characters and the terminator are written; buf[10] still holding 'x'
    // shows that nothing goes past the given size.
    EXPECT_EQ(formatDate(buf, 10, t), 9);
    EXPECT_STREQ(buf, "[05/Jan/2");
    EXPECT_EQ(buf[10], 'x');
    // A one-byte buffer gets only the terminator and a count of 0.
    EXPECT_EQ(formatDate(buf, 1, t), 0);
    EXPECT_EQ(buf[0], '\0');
}

} // namespace
} // namespace zanto::log
