/*
 * Maps SMTP reply codes, and the first and second digits of a reply, to descriptive texts. The
 * constructor fills a code-to-text map through init(), and getErrorText looks a code up in it. A
 * code outside 100 to 599 gets a range message, and a code inside that range but missing from the
 * table gets an empty string. The string overload parses the code with atoi first. Class and
 * subject texts come from two fixed six-entry tables indexed by a digit, and the char overloads
 * convert a digit character before indexing.
 */
#include "smtp/smtp_error.h"

#include <cstdlib>

namespace zanto::smtp {

namespace {

// Returned for any code below 100 or above 599, including the 0 that atoi yields for text without
// leading digits.
const char kRangeText[] = "Syntax error: SMTP code must be in range <100; 599>";

// Texts of the first and the second digit of a reply, indexed by the digit.
const char* const kClassTexts[6] = {
    "Syntax: These replies refer to syntax errors, syntactically correct commands that do not fit any "
    "functional category, and unimplemented or superfluous commands.",
    "Mail server has accepted the command, but does not yet take any action. A confirmation message is "
    "required.",
    "Mail server has completed the task successfully without errors.",
    "Mail server has understood the request, but requires further information to complete it.",
    "Mail server has encountered a temporary failure. If the command is repeated without any change, it "
    "might be completed. Try again, it may help!",
    "Mail server has encountered a fatal error. Your request can't be processed.",
};

// Subject 0 shares class 0's text, and subjects 3 and 4 have no category of their own.
const char* const kSubjectTexts[6] = {
    kClassTexts[0],
    "Information:  These are replies to requests for information, such as status or help.",
    "Connections: These are replies referring to the transmission channel.",
    "Unspecified.",
    "Unspecified.",
    "Mail system: These replies indicate the status of the receiver mail system vis-a-vis the requested "
    "transfer or other mail system action.",
};

// Runs atoi on a one-character string, so a non-digit such as 'x' yields 0 and then gets digit 0's
// text rather than the out-of-range text.
int digitValue(char digit)
{
    const char text[2] = {digit, '\0'};
    return std::atoi(text);
}

} // namespace

SMTPError::SMTPError()
{
    init();
}

SMTPError::~SMTPError() = default;

// Assigning replaces the whole map. getErrorText hands out pointers into these strings, so they
// stay usable only while the map is not reassigned.
void SMTPError::init()
{
    texts = {
        {200, "(nonstandard success response, see rfc876)"},
        {211, "System status, or system help reply"},
        {214, "Help message"},
        {220, "<domain> Service ready"},
        {221, "<domain> Service closing transmission channel"},
        {235, "Authentication successful"},
        {250, "Requested mail action okay, completed"},
        {251, "User not local; will forward to <forward-path>"},
        {334, "Server challenge with BASE64 encoded string"},
        {354, "Start mail input; end with <CRLF>.<CRLF>"},
        {421, "<domain> Service not available, closing transmission channel"},
        {432, "A password transition is needed"},
        {450, "Requested mail action not taken: mailbox unavailable"},
        {451, "Requested action aborted: local error in processing"},
        {452, "Requested action not taken: insufficient system storage"},
        {454, "Temporary authentication failure"},
        {455, "The definition of the specific parameter does not mandate the use of another code"},
        {500, "Syntax error, command unrecognised"},
        {501, "Syntax error in parameters or arguments"},
        {502, "Command not implemented"},
        {503, "Bad sequence of commands"},
        {504, "Command parameter not implemented/unrecognized authentication type"},
        {521, "<domain> does not accept mail (see rfc1846)"},
        {530, "Authentication required"},
        {534, "Authentication mechanism is too weak"},
        {535, "Incorrect authentication data"},
        {538, "Encryption required for requested authentication mechanism"},
        {550, "Requested action not taken: mailbox unavailable"},
        {551, "User not local; please try <forward-path>"},
        {552, "Requested mail action aborted: exceeded storage allocation"},
        {553, "Requested action not taken: mailbox name not allowed"},
        {554, "Transaction failed"},
        {555, "the server SMTP does not recognize or cannot implement one or more of the parameters "
              "associated with a particular MAIL FROM or RCPT TO command"},
    };
}

const char* SMTPError::getErrorText(int code) const
{
    if (code < 100 || code > 599) return kRangeText;
    const auto it = texts.find(code);
    // An in-range code without an entry, such as 252, gives an empty string rather than the range
    // message.
    return it == texts.end() ? "" : it->second.c_str();
}

const char* SMTPError::getErrorText(const std::string& code) const
{
    // atoi reads only leading digits: "550 5.1.0 rejected" gives 550, while "abc" gives 0 and so
    // the range text.
    return getErrorText(std::atoi(code.c_str()));
}

const char* SMTPError::getClassText(int digit)
{
    // Digits 0 to 5 index the class table directly; any other value gets a fixed error text.
    if (digit < 0 || digit > 5) return "Syntax error.";
    return kClassTexts[digit];
}

const char* SMTPError::getSubjectText(int digit)
{
    if (digit < 0 || digit > 5) return "Syntax error";
    return kSubjectTexts[digit];
}

const char* SMTPError::getClassText(char digit)
{
    return getClassText(digitValue(digit));
}

const char* SMTPError::getSubjectText(char digit)
{
    return getSubjectText(digitValue(digit));
}

} // namespace zanto::smtp
