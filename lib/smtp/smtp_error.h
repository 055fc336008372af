// SMTPError: fixed English descriptions of SMTP reply codes and of the two leading digits
// of a reply. Each SMTP client owns one; the texts are the system's own, not the server's.
#pragma once

#include <map>
#include <string>

namespace zanto::smtp {

class SMTPError {
public:
    SMTPError();
    ~SMTPError();

    // Fills the code table.
    void init();

    // The range message for codes outside 100..599; the empty text for an unlisted code.
    const char* getErrorText(int code) const;
    // The code is read from the text as atoi reads it.
    const char* getErrorText(const std::string& code) const;

    // "Syntax error." outside 0..5.
    static const char* getClassText(int digit);
    // "Syntax error" outside 0..5.
    static const char* getSubjectText(int digit);
    // A decimal digit gives its value, any other character 0.
    static const char* getClassText(char digit);
    static const char* getSubjectText(char digit);

private:
    std::map<int, std::string> texts;
};

} // namespace zanto::smtp
