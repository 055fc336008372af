// Trace lines as the sink receives them: texts from the service with control bytes stay one
// line, escaped, and a line is cut as the service's log messages are.
#include "client/linux/TunnelPaneCore/trace.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The lines of one trace of a status's user name.
std::vector<std::string> traced(const std::string& userName)
{
    std::vector<std::string> lines;
    auto previous = tunnelpane::setTraceSink([&](const std::string& line) { lines.push_back(line); });
    tunnelpane::trace("username=%s, persistent=NO", userName.c_str());
    tunnelpane::setTraceSink(previous);
    return lines;
}

TEST(Trace, TextsWithControlBytesStayOneEscapedLine)
{
    struct Case {
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"mallory\n<13>Dec 15 11:00:00 host sshd[1]: FORGED by nobody",
         "username=mallory\\n<13>Dec 15 11:00:00 host sshd[1]: FORGED by nobody, persistent=NO"},
        {"a\r\tb\x01\x1b[2K\x7f", "username=a\\r\\tb\\x01\\x1b[2K\\x7f, persistent=NO"},
        {"plain", "username=plain, persistent=NO"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(traced(c.text), std::vector<std::string>{c.expected}) << c.text;
}

TEST(Trace, CutAtTheServiceLogLimitBeforeAnEscape)
{
    // 1023 bytes are formatted ("username=" and 1014 of the name's); their escapes are cut to
    // 1023 bytes, never inside an escape: 253 of them fit after "username=".
    const std::vector<std::string> lines = traced(std::string(2000, '\x01'));
    std::string expected = "username=";
    for (int i = 0; i < 253; ++i)
        expected += "\\x01";
    EXPECT_EQ(lines, std::vector<std::string>{expected});

    EXPECT_EQ(traced(std::string(2000, 'x')), std::vector<std::string>{"username=" + std::string(1014, 'x')});
}

} // namespace
