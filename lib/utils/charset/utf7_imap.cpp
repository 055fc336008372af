/*
 * Converts between IMAP modified UTF-7 and big-endian UCS-2, one 16-bit unit at a time. The
 * encoder turns units above 0x7F into base64 inside "&"…"-" runs and writes other units directly,
 * with "&" written as "&-". The decoder reads one unit per call from a zero-terminated text. Both
 * keep the open run and leftover bits in a caller-owned table, so a text may arrive in pieces.
 * Encoded runs stay open until flushTable, and fromUtf7Imap leaves an unread tail in its input
 * until the final call.
 */
#include "utils/charset/utf7_imap.h"

#include "utils/base/exception.h"

#include <cstring>
#include <strings.h>

namespace zanto::utils {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

} // namespace

bool Utf7ImapConverter::isUtf7Imap(std::string_view name)
{
    auto equals = [&](std::string_view other) {
        // Sizes are compared first, so a prefix such as "utf-7" never matches; strncasecmp then
        // ignores letter case.
        return name.size() == other.size() && ::strncasecmp(name.data(), other.data(), name.size()) == 0;
    };
    return equals("utf-7-imap") || equals("utf-7m");
}

int Utf7ImapConverter::getBase64Index(char c)
{
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == ',') return 63;
    return -1;
}

char Utf7ImapConverter::getBase64Char(int value)
{
    if (value < 0 || value > 63) return 0;
    return kAlphabet[static_cast<size_t>(value)];
}

void Utf7ImapConverter::flushTable(utf7imap_table& table, std::string& output)
{
    if (table.shifted <= 0) return;
    table.shifted = 0;
    // Pending bits are already shifted into place, so the last character pads them with zero bits.
    // For example, after U+00E4 the carry 16 becomes "Q".
    if (table.bits) {
        output += getBase64Char(table.carry);
        table.bits = 0;
        table.carry = 0;
    }
    output += '-';
}

void Utf7ImapConverter::toUtf7Imap(const char* ucs2, size_t count, std::string& output, utf7imap_table& table)
{
    output.clear();
    convertToUtf7Imap(ucs2, count, output, table);
}

void Utf7ImapConverter::convertToUtf7Imap(const char* ucs2, size_t count, std::string& output,
                                          utf7imap_table& table)
{
    if (count == 0) return;
    output.reserve(output.size() + 3 * count);
    const auto* bytes = reinterpret_cast<const unsigned char*>(ucs2);
    for (size_t i = 0; i + 1 < count; i += 2) {
        const unsigned unit = (bytes[i] << 8) | bytes[i + 1];
        if (unit > 0x7F) {
            if (!table.shifted) {
                table.shifted = 1;
                output += '&';
            }
            // Sixteen bits per unit against six per character give three phases. Bits 0 writes two
            // characters and keeps 4 bits, bits 4 writes three and keeps 2, and bits 2 writes
            // three and keeps none, so three units fill eight characters. For U+00E4 at bits 0, 0
            // gives "A", 14 gives "O", and a carry of 4 << 2 = 16 waits.
            switch (table.bits) {
            case 0:
                output += getBase64Char((unit >> 10) & 0x3F);
                output += getBase64Char((unit >> 4) & 0x3F);
                table.bits = 4;
                table.carry = static_cast<int32_t>((unit & 0x0F) << 2);
                break;
            case 4:
                output += getBase64Char(table.carry | static_cast<int>(unit >> 14));
                output += getBase64Char((unit >> 8) & 0x3F);
                output += getBase64Char((unit >> 2) & 0x3F);
                table.bits = 2;
                table.carry = static_cast<int32_t>((unit & 0x03) << 4);
                break;
            default:
                output += getBase64Char(table.carry | static_cast<int>(unit >> 12));
                output += getBase64Char((unit >> 6) & 0x3F);
                output += getBase64Char(unit & 0x3F);
                table.bits = 0;
                table.carry = 0;
                break;
            }
            continue;
        }
        // Any unit up to 0x7F, control characters included, closes an open run first and is then
        // written as one byte.
        flushTable(table, output);
        if (unit == '&')
            output += "&-";
        else
            output += static_cast<char>(unit);
    }
    // Checked after the loop, so the units before the odd byte are already in the output when this
    // throws.
    if ((count & 1) && throwOnError_) throw Exception("Internal error when converting to UTF-7-IMAP");
}

bool Utf7ImapConverter::malformed(const char* message, uint16_t& unit)
{
    // ignoreInvalid takes precedence over throwOnError; false is returned either way so the caller
    // can count the place.
    if (ignoreInvalid_)
        unit = '&';
    else if (throwOnError_)
        throw Exception(message);
    return false;
}

bool Utf7ImapConverter::convertFromUtf7Imap(const char** position, utf7imap_table& table, uint16_t& unit)
{
    unit = 0;
    bool result = true;
    const char* p = *position;
    const auto c = static_cast<unsigned char>(*p);

    // A byte at or above 0x80 is skipped and counted without consulting either flag, leaving unit
    // 0.
    if (c >= 0x80) {
        *position = p + 1;
        return false;
    }
    if (c == '&') {
        if (p[1] == '-') {
            unit = '&';
            p += 2;
        } else if (std::strlen(p) > 3) {
            // A run opens only when at least three more characters follow the "&". A shorter tail
            // is malformed, and only the "&" is passed over.
            table.shifted = 1;
            table.bits = 0;
            table.carry = 0;
            ++p;
        } else {
            *position = p + 1;
            return malformed("The conversion failed - malformed UTF7-IMAP ('&').", unit);
        }
    } else if (!table.shifted) {
        unit = c;
        ++p;
    }
    if (!table.shifted) {
        *position = p;
        return result;
    }

    // One unit out of two or three base64 characters, most significant bits first.
    const int needed = table.bits == 4 ? 2 : 3;
    // value starts from the carried bits and gains six per character; spare = have - 16 tells when
    // the unit is complete. For "AOQ" at bits 0, value goes 0, 14, 912 while have goes 6, 12, 18.
    // The unit is then 912 >> 2 = 0xE4, leaving bits 2 and carry 912 & 3 = 0.
    uint32_t value = static_cast<uint32_t>(table.carry);
    int have = table.bits;
    for (int k = 0; k < needed; ++k) {
        const int index = getBase64Index(*p);
        if (index < 0) {
            // Close the run; a bad character is passed over, the end of the text is not.
            table.shifted = 0;
            if (*p != '\0') ++p;
            *position = p;
            return malformed("The conversion failed - malformed UTF7-IMAP.", unit);
        }
        ++p;
        value = (value << 6) | static_cast<uint32_t>(index);
        have += 6;
        const int spare = have - 16;
        unit = static_cast<uint16_t>(spare > 0 ? value >> spare : value << -spare);
    }
    const int spare = have - 16;
    table.bits = spare;
    table.carry = static_cast<int32_t>(value & ((1u << spare) - 1));
    if (spare == 0) table.carry = 0;
    if (*p == '-') {
        table.shifted = 0;
        ++p;
    }
    *position = p;
    return result;
}

int Utf7ImapConverter::fromUtf7Imap(std::string& input, std::string& output, utf7imap_table& table,
                                    bool final)
{
    output.clear();
    output.reserve(input.size());
    // One call reads at most an "&", three base64 characters and a closing "-". Holding six bytes
    // back keeps those reads within bytes that have arrived, and the final call takes everything.
    const size_t holdBack = final ? 0 : 6;
    const char* begin = input.c_str();
    const char* end = begin + input.size();
    const char* p = begin;
    int malformedCount = 0;
    while (static_cast<size_t>(end - p) > holdBack) {
        uint16_t unit = 0;
        if (!convertFromUtf7Imap(&p, table, unit)) ++malformedCount;
        output += static_cast<char>(unit >> 8);
        output += static_cast<char>(unit & 0xFF);
    }
    input.erase(0, static_cast<size_t>(p - begin));
    return malformedCount;
}

} // namespace zanto::utils
