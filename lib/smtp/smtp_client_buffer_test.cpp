#include "smtp/smtp_authenticator.h"
#include "smtp/smtp_client_buffer.h"

#include <gtest/gtest.h>

#include <ostream>
#include <sstream>
#include <string>

namespace zanto::smtp {
namespace {

// Writes text through a body buffer over a string buffer and returns what reached it.
std::string through(const std::string& text, bool stuffing, std::string first = {})
{
    std::stringbuf target;
    SMTPClientBuffer buffer(&target);
    std::ostream out(&buffer);
    out << first;
    buffer.setDotStuffing(stuffing);
    out << text << std::flush;
    return target.str();
}

TEST(SmtpClientBufferTest, DotStuffing)
{
    const struct {
        std::string text;
        bool stuffing;
        std::string expected;
    } cases[] = {
        {".a\n..\n", true, "..a\n...\n"},      // only the first byte of each line is doubled
        {".a\n..\n", false, ".a\n..\n"},       // off: unchanged
        {"a\r.b\r\n.c", true, "a\r.b\r\n..c"}, // a CR alone ends no line
        {"x.\n.\n", true, "x.\n..\n"},
        {std::string("\xff.\n.\xff", 5), true, std::string("\xff.\n..\xff", 6)},
        {"", true, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(through(c.text, c.stuffing), c.expected) << c.text;
}

TEST(SmtpClientBufferTest, LineStartIsTrackedWhileStuffingIsOff)
{
    // The "data" command's line end leaves the buffer at a line start: a body that begins
    // with "." is stuffed too; a command without a line end is not.
    EXPECT_EQ(through(".body\n", true, "data\r\n"), "data\r\n..body\n");
    EXPECT_EQ(through(".body\n", true, "data"), "data.body\n");
}

TEST(SmtpClientBufferTest, ReadsAndFlushesPassThrough)
{
    std::stringbuf target("250 ok\r\n");
    SMTPClientBuffer buffer(&target);
    std::istream in(&buffer);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "250 ok\r");
    EXPECT_EQ(buffer.pubsync(), 0);
}

// A target that takes no byte at all.
class RefusingBuffer : public std::streambuf {
protected:
    int_type overflow(int_type) override { return traits_type::eof(); }
};

TEST(SmtpClientBufferTest, RefusedWriteFailsTheStream)
{
    RefusingBuffer target;
    SMTPClientBuffer buffer(&target);
    buffer.setDotStuffing(true);
    std::ostream out(&buffer);
    out << ".";
    EXPECT_TRUE(out.bad());
    EXPECT_FALSE(buffer.isAtLineStart());
}

TEST(SmtpAuthenticatorTest, LoginAnswersThePromptsAndNamesItsMethod)
{
    AuthenticatorLOGIN login("tim", "tanstaaftanstaaf");
    EXPECT_EQ(login.getMethod(), "login");
    ASSERT_TRUE(login.getMechanism());
    std::string message = "VXNlcm5hbWU6";
    EXPECT_EQ(login.getMechanism()->step(message), zanto::auth::AuthContinue);
    EXPECT_EQ(message, "dGlt");
    message = "UGFzc3dvcmQ6";
    EXPECT_EQ(login.getMechanism()->step(message), zanto::auth::AuthContinue);
    EXPECT_EQ(message, "dGFuc3RhYWZ0YW5zdGFhZg==");
}

} // namespace
} // namespace zanto::smtp
