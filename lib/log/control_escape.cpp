/*
 * Rewrites each control byte of a message as a printable escape so that the message stays one log
 * line; a closing line break is kept, and the result is cut at the limit only between whole
 * escapes.
 */
#include "log/control_escape.h"

namespace zanto::log {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

bool isControl(unsigned char c)
{
    // DEL (0x7f) counts as a control byte alongside everything below a space.
    return c < 0x20 || c == 0x7f;
}

// The escape of a control byte, at most four characters, into out; its length.
size_t escapeOf(unsigned char c, char* out)
{
    out[0] = '\\';
    switch (c) {
    case '\n':
        out[1] = 'n';
        return 2;
    case '\r':
        out[1] = 'r';
        return 2;
    case '\t':
        out[1] = 't';
        return 2;
    default:
        out[1] = 'x';
        out[2] = kHexDigits[c >> 4];
        out[3] = kHexDigits[c & 0xf];
        return 4;
    }
}

} // namespace

std::string escapeControls(std::string_view message, size_t limit)
{
    const bool closingLineEnd = !message.empty() && message.back() == '\n';
    // The closing line break is set aside here so that it is not escaped; it is added back at the
    // end only when room remains.
    if (closingLineEnd) message.remove_suffix(1);

    std::string out;
    // The extra byte leaves room for the restored closing line break.
    out.reserve(message.size() < limit ? message.size() + 1 : limit);
    for (const char c : message) {
        char escape[4];
        const bool control = isControl(static_cast<unsigned char>(c));
        const size_t length = control ? escapeOf(static_cast<unsigned char>(c), escape) : 1;
        // The escape is checked as a whole: with "ab\x02" and limit 5, 2 + 4 = 6 > 5, so the
        // result is "ab".
        if (out.size() + length > limit) return out;
        if (control)
            out.append(escape, length);
        else
            out += c;
    }
    // With "abc\n" and limit 3, the result is "abc" and the line break is dropped.
    if (closingLineEnd && out.size() < limit) out += '\n';
    return out;
}

} // namespace zanto::log
