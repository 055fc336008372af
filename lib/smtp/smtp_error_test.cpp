/*
 * Checks the fixed texts of SMTPError. Codes outside 100..599 give the range message, unlisted
 * codes inside the range give an empty string, and listed codes give their English text. Codes
 * given as strings are read as atoi reads them: leading blanks are skipped, and text that does not
 * start with digits reads as 0, which is out of range. The digit lookups are checked for class and
 * subject texts, for their slightly different out-of-range messages, and for the mapping of
 * characters to digits.
 */
#include "smtp/smtp_error.h"

#include <gtest/gtest.h>

#include <string>

namespace zanto::smtp {
namespace {

const std::string kRange = "Syntax error: SMTP code must be in range <100; 599>";

TEST(SmtpErrorTest, CodeTexts)
{
    // Only a default-constructed object is used; the listed texts are expected without a call to
    // init().
    const SMTPError texts;
    const struct {
        int code;
        std::string text;
    } cases[] = {
        {99, kRange},
        {600, kRange},
        {-250, kRange},
        {100, ""},
        {599, ""},
        {235, "Authentication successful"},
        {354, "Start mail input; end with <CRLF>.<CRLF>"},
        {535, "Incorrect authentication data"},
        {555,
         "the server SMTP does not recognize or cannot implement one or more of the parameters associated "
         "with a particular MAIL FROM or RCPT TO command"},
    };
    // EXPECT_EQ compares the returned const char* with a std::string, so the check is by content.
    // The code is streamed out to name the failing case.
    for (const auto& c : cases)
        EXPECT_EQ(texts.getErrorText(c.code), c.text) << c.code;
}

TEST(SmtpErrorTest, CodeTextsFromReplyTexts)
{
    const SMTPError texts;
    EXPECT_STREQ(texts.getErrorText(std::string("250 2.0.0 Ok: queued as 1234")),
                 "Requested mail action okay, completed");
    // atoi skips the two leading spaces and reads 421.
    EXPECT_STREQ(texts.getErrorText(std::string("  421 later")),
                 "<domain> Service not available, closing transmission channel");
    // atoi stops at 'O' and yields 0, which is outside 100..599. The empty string also reads as 0.
    EXPECT_EQ(texts.getErrorText(std::string("Ok 250")), kRange);
    EXPECT_EQ(texts.getErrorText(std::string()), kRange);
}

TEST(SmtpErrorTest, TableHoldsTheListedCodesOnly)
{
    const SMTPError texts;
    int listed = 0;
    // An empty text has a zero first byte and is not counted. The total therefore fixes the table
    // to exactly the listed codes, with no extras in the valid range.
    for (int code = 100; code <= 599; ++code)
        if (*texts.getErrorText(code)) ++listed;
    EXPECT_EQ(listed, 33);
}

TEST(SmtpErrorTest, DigitTexts)
{
    EXPECT_STREQ(SMTPError::getClassText(2),
                 "Mail server has completed the task successfully without errors.");
    EXPECT_STREQ(SMTPError::getSubjectText(1),
                 "Information:  These are replies to requests for information, such as status or help.");
    // Digit 0 has one text shared by class and subject.
    EXPECT_STREQ(SMTPError::getSubjectText(0), SMTPError::getClassText(0));
    EXPECT_STREQ(SMTPError::getSubjectText(3), "Unspecified.");
    // The out-of-range class text ends with a period; the subject text does not.
    EXPECT_STREQ(SMTPError::getClassText(6), "Syntax error.");
    EXPECT_STREQ(SMTPError::getClassText(-1), "Syntax error.");
    EXPECT_STREQ(SMTPError::getSubjectText(6), "Syntax error");
    EXPECT_STREQ(SMTPError::getSubjectText(-1), "Syntax error");
    // Characters: a digit gives its value, anything else 0.
    EXPECT_STREQ(SMTPError::getClassText('5'), SMTPError::getClassText(5));
    // 'x' is not a decimal digit, so it maps to 0.
    EXPECT_STREQ(SMTPError::getClassText('x'), SMTPError::getClassText(0));
    // '7' maps to 7, which is outside 0..5.
    EXPECT_STREQ(SMTPError::getClassText('7'), "Syntax error.");
    EXPECT_STREQ(SMTPError::getSubjectText('5'), SMTPError::getSubjectText(5));
    EXPECT_STREQ(SMTPError::getSubjectText('-'), SMTPError::getSubjectText(0));
}

} // namespace
} // namespace zanto::smtp
