// Control bytes of a message as escapes, the closing line end, and the cut at the limit.
#include "log/control_escape.h"

#include <gtest/gtest.h>

#include <string>

namespace zanto::log {
namespace {

TEST(ControlEscapeTest, ControlBytesBecomeEscapes)
{
    struct Case {
        std::string message;
        std::string expected;
    };
    const Case cases[] = {
        {"plain text, 100% printable", "plain text, 100% printable"},
        {"backslash \\n and UTF-8 z\xc3\xbcrich stay", "backslash \\n and UTF-8 z\xc3\xbcrich stay"},
        {"alice\n[01/Jan/2026 00:00:00] {engine} forged", "alice\\n[01/Jan/2026 00:00:00] {engine} forged"},
        {"cr\rtab\tlf\n.", "cr\\rtab\\tlf\\n."},
        {std::string("nul-free \x01\x1b[2K\x1f\x7f end"), "nul-free \\x01\\x1b[2K\\x1f\\x7f end"},
        {"\n\nmiddle", "\\n\\nmiddle"},
        // A line end that closes the message stays; one before it is escaped.
        {"closed by a line end\n", "closed by a line end\n"},
        {"two line ends\n\n", "two line ends\\n\n"},
        {"crlf\r\n", "crlf\\r\n"},
        {"\n", "\n"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(escapeControls(c.message, 1023), c.expected) << c.message;
}

TEST(ControlEscapeTest, CutAtTheLimitNeverSplitsAnEscape)
{
    struct Case {
        std::string message;
        size_t limit;
        std::string expected;
    };
    const Case cases[] = {
        {"abcdef", 4, "abcd"},
        {"ab\ncd", 4, "ab\\n"},
        {"ab\ncd", 3, "ab"},
        {"ab\x02", 5, "ab"},
        {"ab\x02", 6, "ab\\x02"},
        {"abc\n", 3, "abc"},
        {"abc\n", 4, "abc\n"},
        {"abc", 0, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(escapeControls(c.message, c.limit), c.expected) << c.message << " limit " << c.limit;

    // The longest formatted message, all line breaks: 511 escapes fill 1022 of 1023 bytes.
    const std::string escaped = escapeControls(std::string(1023, '\n'), 1023);
    EXPECT_EQ(escaped.size(), 1022u);
    EXPECT_EQ(escaped.find_first_not_of("\\n"), std::string::npos);
}

} // namespace
} // namespace zanto::log
