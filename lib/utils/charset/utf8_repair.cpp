/*
 * Scans UTF-8 once, copying clean runs to the output in bulk and skipping each rejected byte or
 * sequence. The same pass serves repair, which appends and reports whether anything was dropped,
 * and checking, which copies nothing and stops at the first problem. A sequence is rejected when
 * its lead or continuation bytes do not fit, or when it is overlong, a surrogate, beyond U+10FFFF
 * or forbidden by the optional filter. ASCII bytes are checked only against the filter.
 */
#include "utils/charset/utf8_repair.h"

namespace zanto::utils {

// For example, C0 80 decodes to 0, below the 0x80 that length 2 requires, so it is overlong.
const uint32_t UTF_MIN_SIZE[5] = {0, 0, 0x80, 0x800, 0x10000};

const JsonUnicodeFilter JsonUnicodeFilter::instance;
const XMLUnicodeFilter XMLUnicodeFilter::instance;

bool JsonUnicodeFilter::isForbidden(uint32_t c) const
{
    if (c == 0x7F) return true;
    if (c >= 0x20) return false;
    return !(c == 0x08 || c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D);
}

bool XMLUnicodeFilter::isForbidden(uint32_t c) const
{
    if (c == 0x09 || c == 0x0A || c == 0x0D) return false;
    if (c >= 0x20 && c <= 0xD7FF) return false;
    if (c >= 0xE000 && c <= 0xFFFD) return false;
    if (c >= 0x10000 && c <= 0x10FFFF) return false;
    return true;
}

void copyString(bool checkOnly, std::string& output, std::string::const_iterator begin,
                std::string::const_iterator end)
{
    if (!checkOnly && begin != end) output.append(begin, end);
}

namespace {

bool isContinuation(unsigned char b)
{
    return (b & 0xC0) == 0x80;
}

// Decodes the sequence whose lead byte is at `at`; 0 when no form fits there.
size_t decodeSequence(const std::string& s, size_t at, uint32_t& codePoint)
{
    const auto lead = static_cast<unsigned char>(s[at]);
    size_t length;
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        codePoint = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        codePoint = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        codePoint = lead & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the input is rejected, so only its lead byte is dropped, as
    // in "ab\xC3".
    if (s.size() - at < length) return 0;
    for (size_t i = 1; i < length; ++i) {
        const auto b = static_cast<unsigned char>(s[at + i]);
        // On a wrong continuation only the lead byte goes, and the caller rechecks from the next
        // byte. In "\xE2\x82A", E2 and then the stray 82 are dropped while "A" survives.
        if (!isContinuation(b)) return 0;
        codePoint = (codePoint << 6) | (b & 0x3F);
    }
    return length;
}

} // namespace

bool fixUtf8String_internal(std::string& output, const std::string& input, bool checkOnly,
                            const UnicodeFilter* filter)
{
    if (!checkOnly) output.reserve(output.size() + input.size());
    bool valid = true;
    // runStart marks where the clean bytes not yet copied begin. removeRange copies up to `from`
    // and restarts after `to`.
    size_t runStart = 0;
    size_t i = 0;
    auto removeRange = [&](size_t from, size_t to) {
        copyString(checkOnly, output, input.begin() + runStart, input.begin() + from);
        runStart = to;
        valid = false;
    };
    while (i < input.size()) {
        const auto byte = static_cast<unsigned char>(input[i]);
        if (byte < 0x80) {
            if (filter && filter->isForbidden(byte)) {
                removeRange(i, i + 1);
                if (checkOnly) return false;
            }
            ++i;
            continue;
        }
        uint32_t codePoint = 0;
        size_t length = decodeSequence(input, i, codePoint);
        if (length == 0) {
            removeRange(i, i + 1);
            if (checkOnly) return false;
            ++i;
            continue;
        }
        // E0 80 80 gives 0, below 0x800, and F4 90 80 80 gives 0x110000; each is dropped as a
        // whole sequence.
        bool bad = (codePoint >= 0xD800 && codePoint <= 0xDFFF) || codePoint < UTF_MIN_SIZE[length] ||
                   codePoint >= 0x110000 || (filter && filter->isForbidden(codePoint));
        if (bad) {
            removeRange(i, i + length);
            if (checkOnly) return false;
        }
        i += length;
    }
    copyString(checkOnly, output, input.begin() + runStart, input.end());
    return valid;
}

std::string fixUtf8String(const std::string& input, const UnicodeFilter* filter)
{
    std::string output;
    fixUtf8String_internal(output, input, false, filter);
    return output;
}

bool fixUtf8String(std::string& output, const std::string& input, const UnicodeFilter* filter)
{
    return fixUtf8String_internal(output, input, false, filter);
}

bool isUtf8String(const std::string& input, const UnicodeFilter* filter)
{
    std::string unused;
    return fixUtf8String_internal(unused, input, true, filter);
}

} // namespace zanto::utils
