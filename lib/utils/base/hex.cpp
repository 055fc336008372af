/*
 * Converts between raw bytes and lower-case hexadecimal text through two lookup tables:
 * nibbleToHexLowercaseTable turns each 4-bit half of a byte into a digit, and hexToNibbleTable
 * turns a character code back into its value or -1. The std::string forms size their output and
 * then call the unchecked pointer forms. bytesToHexesZ, hexesToBytes and strhex check sizes and
 * pointers before writing, but only hexToNibbleThrowing rejects a character that is no digit.
 */
#include "utils/base/hex.h"

#include "utils/base/exception.h"

namespace zanto::utils {

const char nibbleToHexLowercaseTable[17] = "0123456789abcdef";

namespace {

// Combines two digit values, high first; an invalid character contributes -1, so "zz" gives 16 *
// -1 + -1 = -17, and the mask keeps 0xef.
inline unsigned char pairToByte(char high, char low)
{
    int value = 16 * hexToNibbleTable[static_cast<unsigned char>(high)] +
                hexToNibbleTable[static_cast<unsigned char>(low)];
    return static_cast<unsigned char>(value & 0xff);
}

} // namespace

// clang-format off
const signed char hexToNibbleTable[256] = {
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
     0,  1,  2,  3,  4,  5,  6,  7,  8,  9, -1, -1, -1, -1, -1, -1,
    -1, 10, 11, 12, 13, 14, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, 10, 11, 12, 13, 14, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
};
// clang-format on

std::string stringToHex(const std::string& s)
{
    // The string provides its own terminator, so exactly two digits per byte are written and
    // nothing more.
    std::string out(s.size() * 2, '\0');
    bytesToHexesUnsafe(out.data(), s.data(), s.size());
    return out;
}

std::string hexToString(const std::string& s)
{
    // Rounds down to match the pairs hexesToBytesUnsafe decodes: a 5-character input fills 2
    // bytes.
    std::string out(s.size() / 2, '\0');
    hexesToBytesUnsafe(out.data(), s.data(), s.size());
    return out;
}

void bytesToHexesUnsafe(char* dst, const void* src, size_t n)
{
    const auto* bytes = static_cast<const unsigned char*>(src);
    for (size_t i = 0; i < n; ++i) {
        dst[2 * i] = nibbleToHexLowercaseTable[bytes[i] >> 4];
        dst[2 * i + 1] = nibbleToHexLowercaseTable[bytes[i] & 0x0f];
    }
}

bool bytesToHexesZ(char* dst, size_t size, const void* src, size_t n)
{
    if (dst == nullptr || size == 0) return false;
    // Needs 2n digits plus a terminator, so three bytes need size 7; a null src with n > 0 falls
    // through to the failure path.
    if (src != nullptr && size >= 2 * n + 1) {
        bytesToHexesUnsafe(dst, src, n);
        dst[2 * n] = '\0';
        return true;
    }
    dst[0] = '\0';
    // With n == 0 the empty string is the whole result, so emptying dst counts as success even for
    // a null src.
    return n == 0;
}

void hexesToBytesUnsafe(void* dst, const char* hex, size_t hexLen)
{
    auto* bytes = static_cast<unsigned char*>(dst);
    for (size_t i = 0; i + 1 < hexLen; i += 2)
        bytes[i / 2] = pairToByte(hex[i], hex[i + 1]);
}

bool hexesToBytes(void* dst, size_t size, const char* hex, size_t hexLen)
{
    // An empty input succeeds before any pointer is checked, so null buffers are accepted then.
    if (hexLen == 0) return true;
    // Only the size is checked; characters are not validated.
    if (dst == nullptr || hex == nullptr || size == 0 || size < hexLen / 2) return false;
    hexesToBytesUnsafe(dst, hex, hexLen);
    return true;
}

char* strhex(char* dst, size_t size, char separator, const void* data, size_t n)
{
    if (size == 0) return dst;
    // Three bytes per input byte hold two digits and either a separator or, for the last byte, the
    // terminator: 3 bytes need 9.
    if (size < 3 * n) {
        dst[0] = '\0';
        return dst;
    }
    const auto* bytes = static_cast<const unsigned char*>(data);
    char* p = dst;
    for (size_t i = 0; i < n; ++i) {
        *p++ = nibbleToHexLowercaseTable[bytes[i] >> 4];
        *p++ = nibbleToHexLowercaseTable[bytes[i] & 0x0f];
        *p++ = separator;
    }
    // With n == 0, p is still dst and only the terminator is written, which size >= 1 allows.
    if (n > 0) --p; // the last separator becomes the terminator
    *p = '\0';
    return dst;
}

int hexToNibbleThrowing(char c)
{
    // The unsigned char cast keeps codes above 127 inside the 256-entry table instead of giving a
    // negative index.
    int value = hexToNibbleTable[static_cast<unsigned char>(c)];
    if (value < 0) throw Exception("Wrong hex character.");
    return value;
}

} // namespace zanto::utils
