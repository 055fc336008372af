// SMTPClientBuffer: the stream buffer the SMTP client installs in its iostream. It keeps no
// bytes of its own: every byte goes to (and comes from) the connection's buffer, and while a
// message body is open a "." at the start of a line is doubled (SMTP transparency). Only a
// line feed ends a line. Owned by its client; the target belongs to the connection.
#pragma once

#include <streambuf>

namespace zanto::smtp {

class SMTPClientBuffer : public std::streambuf {
public:
    explicit SMTPClientBuffer(std::streambuf* target);

    // Set by the client: on after "data", off when the body ends.
    void setDotStuffing(bool on) { dotStuffing = on; }
    bool isDotStuffing() const { return dotStuffing; }
    // The last byte written was a line feed, or nothing was written yet.
    bool isAtLineStart() const { return atLineStart; }

protected:
    int sync() override;
    int_type underflow() override;
    int_type uflow() override;
    int_type overflow(int_type c) override;

private:
    std::streambuf* target;
    bool atLineStart = true;
    bool dotStuffing = false;
};

} // namespace zanto::smtp
