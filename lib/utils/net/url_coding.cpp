/*
 * Converts between raw text and percent-encoded URL text. decodeUrlEx walks the input once with
 * two pending-digit counters, turning %XX into one byte and %uXXXX into the UTF-8 bytes of that
 * code point. encodeUrl passes every byte through encodeByte, while encodeUrlFromUtf8 sends code
 * points below 0x80 there and writes the others as %uXXXX. encodeByte keeps the unreserved set,
 * escapes the rest and writes a space as "%20" or "+" depending on whether a '?' has been seen.
 * The char-buffer forms build the whole result as a std::string first, then copyOut truncates it
 * into the caller's buffer and reports the untruncated length.
 */
#include "utils/net/url_coding.h"

#include "utils/base/hex.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace zanto::utils {

namespace {

// Digit value for the escape arithmetic: 255 for a character that is no hex digit.
unsigned digitValue(char c)
{
    // A negative table entry marks a non-hex character; mapping it to 255 keeps the caller's
    // arithmetic unsigned, so "%zz" decodes to (255 * 16 + 255) & 0xff = 0xEF.
    int v = hexToNibbleTable[static_cast<unsigned char>(c)];
    return v < 0 ? 255u : static_cast<unsigned>(v);
}

// Callers pass at most 0xFFFF, so three bytes always suffice. Example: 0xE9 takes the two-byte
// branch, giving 0xC0 | 0x03 = 0xC3 and 0x80 | 0x29 = 0xA9.
void appendUtf8(std::string& out, unsigned value)
{
    if (value < 0x80) {
        out += static_cast<char>(value);
    } else if (value < 0x800) {
        out += static_cast<char>(0xc0 | (value >> 6));
        out += static_cast<char>(0x80 | (value & 0x3f));
    } else {
        out += static_cast<char>(0xe0 | (value >> 12));
        out += static_cast<char>(0x80 | ((value >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (value & 0x3f));
    }
}

bool isUnreserved(unsigned char c)
{
    // The NUL test is needed because strchr also finds the string's own terminator, so without it
    // a zero byte would count as unreserved and be copied raw.
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           (c != '\0' && strchr("!'()*-._~", c) != nullptr);
}

// Encodes one character below 0x80 (or one raw byte); sawQuery tracks the first "?".
void encodeByte(std::string& out, unsigned char c, bool& sawQuery)
{
    if (isUnreserved(c)) {
        out += static_cast<char>(c);
    } else if (c == ' ') {
        // Spaces after the first '?' take the form-style "+"; before it they become "%20".
        out += sawQuery ? "+" : "%20";
    } else {
        // The '?' itself is still escaped as %3F; only the flag changes.
        if (c == '?') sawQuery = true;
        char escape[4];
        // Four bytes hold "%XX" and the terminator.
        snprintf(escape, sizeof escape, "%%%02X", c);
        out += escape;
    }
}

size_t copyOut(const std::string& text, char* out, size_t outSize)
{
    // outSize must be at least 1, which both callers ensure by returning early on 0. Returning
    // text.size() rather than n lets a caller see that the result was cut off.
    size_t n = text.size() < outSize - 1 ? text.size() : outSize - 1;
    memcpy(out, text.data(), n);
    out[n] = '\0';
    return text.size();
}

} // namespace

bool decodeUrlEx(const std::string& in, std::string& out, unsigned long long flags)
{
    out.clear();
    out.reserve(in.size());
    if (in.empty()) return true;
    int byteDigits = 0; // pending digits of a %XX escape
    unsigned byteValue = 0;
    int wideDigits = 0; // pending digits of a %uXXXX escape
    unsigned wideValue = 0;
    const bool plusToSpace = (flags & dufPlusToSpace) == dufPlusToSpace;
    for (char c : in) {
        // A 'u' while %XX digits are pending switches to a four-digit %uXXXX escape and drops any
        // digit already taken.
        if (byteDigits > 0 && c == 'u') {
            byteDigits = 0;
            wideDigits = 4;
            wideValue = 0;
        } else if (byteDigits > 0) {
            // A non-hex digit contributes 255 instead of being refused, and the mask keeps the
            // value within one byte.
            byteValue = (byteValue * 16 + digitValue(c)) & 0xff;
            if (--byteDigits == 0) out += static_cast<char>(byteValue);
        } else if (wideDigits > 0) {
            wideValue = (wideValue * 16 + digitValue(c)) & 0xffff;
            // The 16-bit value is written as UTF-8, e.g. %u00e9 becomes 0xC3 0xA9.
            if (--wideDigits == 0) appendUtf8(out, wideValue);
        } else if (c == '%') {
            byteDigits = 2;
            byteValue = 0;
        } else if (c == '+') {
            out += plusToSpace ? ' ' : '+';
        } else {
            out += c;
        }
    }
    // False only when the input ends inside an escape; the bytes decoded before it stay in out.
    return byteDigits == 0 && wideDigits == 0;
}

bool decodeUrl(const std::string& in, std::string& out)
{
    return decodeUrlEx(in, out, dufPlusToSpace);
}

size_t urlDecodeEx(char* in, size_t inLength, char* out, size_t outSize, unsigned long long flags)
{
    // With no room even for a terminator, nothing is decoded and 0 is returned instead of the
    // decoded length. The completeness result of decodeUrlEx is not passed on.
    if (outSize == 0) return 0;
    std::string decoded;
    decodeUrlEx(std::string(in, inLength), decoded, flags);
    return copyOut(decoded, out, outSize);
}

size_t urlDecode(char* in, size_t inLength, char* out, size_t outSize)
{
    return urlDecodeEx(in, inLength, out, outSize, dufPlusToSpace);
}

bool encodeUrl(const std::string& in, std::string& out, bool fromUtf8)
{
    out.clear();
    out.reserve(in.size());
    if (fromUtf8) return encodeUrlFromUtf8(in, out);
    bool sawQuery = false;
    for (char c : in)
        encodeByte(out, static_cast<unsigned char>(c), sawQuery);
    return true;
}

bool encodeUrlFromUtf8(const std::string& in, std::string& out)
{
    // Offsets that the combined six-bit groups carry for each sequence length.
    static const uint32_t offsets[6] = {0x00000000u, 0x00003080u, 0x000E2080u,
                                        0x03C82080u, 0xFA082080u, 0x82082080u};
    out.clear();
    out.reserve(in.size());
    bool sawQuery = false;
    size_t i = 0;
    while (i < in.size()) {
        auto lead = static_cast<unsigned char>(in[i]);
        // The lead byte's high bits give the number of continuation bytes; bytes below 0xC0, ASCII
        // included, stand alone.
        int extra = lead < 0xc0   ? 0
                    : lead < 0xe0 ? 1
                    : lead < 0xf0 ? 2
                    : lead < 0xf8 ? 3
                    : lead < 0xfc ? 4
                                  : 5;
        // The whole sequence must lie inside the input; otherwise false is returned with out
        // holding the text encoded so far.
        if (i + static_cast<size_t>(extra) >= in.size()) return false; // cut off by the end
        uint32_t codePoint = 0;
        for (int k = 0; k <= extra; ++k) {
            // Each byte is added whole, marker bits included, and the sum is shifted six places
            // before the next byte.
            codePoint += static_cast<unsigned char>(in[i + static_cast<size_t>(k)]);
            if (k < extra) codePoint <<= 6;
        }
        // Subtracting the table entry removes the summed marker bits. Example for 0xC3 0xA9: (0xC3
        // << 6) + 0xA9 = 0x3169, and 0x3169 - 0x3080 = 0xE9.
        codePoint -= offsets[extra];
        i += static_cast<size_t>(extra) + 1;
        // Only code points up to 0xFFFF fit the four hex digits of %uXXXX; a larger one stops the
        // encoding with false.
        if (codePoint > 0xffff) return false;
        if (codePoint < 0x80) {
            encodeByte(out, static_cast<unsigned char>(codePoint), sawQuery);
        } else {
            char escape[8];
            // Seven bytes hold "%uXXXX" and the terminator; the digits are upper-case, e.g.
            // %u20AC.
            snprintf(escape, sizeof escape, "%%u%04X", static_cast<unsigned>(codePoint));
            out += escape;
        }
    }
    return true;
}

size_t urlEncode(const char* in, char* out, size_t outSize)
{
    if (outSize == 0) return 0;
    std::string encoded;
    // in must be NUL-terminated; it is encoded byte by byte with no UTF-8 handling.
    encodeUrl(in, encoded, false);
    return copyOut(encoded, out, outSize);
}

} // namespace zanto::utils
