/*
 * Parses signed decimal text into a 64-bit integer with wrap-around, and formats unsigned 64-bit
 * values in radix 2 to 36. All three formatters share digitsOf, which writes digits backwards from
 * the end of a stack scratch area, so no reversal step is needed. i64toa and i64toan then copy
 * that digit run into the caller's buffer, and toOctal builds a string from it.
 */
#include "utils/base/str_number.h"

#include <cctype>
#include <cstring>

namespace zanto::utils {

namespace {

// Writes the digits of value into the end of scratch and returns where they start.
char* digitsOf(unsigned long long value, int radix, char* scratchEnd)
{
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    // The do-while emits one digit even when value is 0, so zero formats as "0".
    char* p = scratchEnd;
    do {
        *--p = digits[value % static_cast<unsigned>(radix)];
        value /= static_cast<unsigned>(radix);
    } while (value != 0);
    return p;
}

bool validRadix(int radix)
{
    return radix >= 2 && radix <= 36;
}

} // namespace

long long atoi64(const char* s)
{
    while (isspace(static_cast<unsigned char>(*s)))
        ++s;
    bool negative = false;
    // Only one sign character is taken; a space after it ends the digit loop at once, so "- 5"
    // parses as 0.
    if (*s == '-' || *s == '+') negative = *s++ == '-';
    // Accumulate unsigned so that an over-long number wraps instead of overflowing.
    unsigned long long value = 0;
    for (; isdigit(static_cast<unsigned char>(*s)); ++s)
        value = value * 10 + static_cast<unsigned>(*s - '0');
    // Negation is done in unsigned arithmetic: "-9223372036854775808" gives 2^63, which negates to
    // 2^63 again and casts to LLONG_MIN.
    if (negative) value = 0ull - value;
    return static_cast<long long>(value);
}

char* i64toa(long long value, char* buf, int radix)
{
    if (!validRadix(radix)) {
        buf[0] = '\0';
        return buf;
    }
    // Radix 2 gives the most digits, 64 for ~0ull, so 65 bytes hold every result.
    char scratch[65];
    char* end = scratch + sizeof scratch;
    char* start = digitsOf(static_cast<unsigned long long>(value), radix, end);
    size_t n = static_cast<size_t>(end - start);
    memcpy(buf, start, n);
    buf[n] = '\0';
    return buf;
}

int i64toan(unsigned long long value, char* buf, size_t size, int radix)
{
    if (size == 0) return -1;
    if (size == 1 || !validRadix(radix)) {
        buf[0] = '\0';
        return 0;
    }
    char scratch[65];
    char* end = scratch + sizeof scratch;
    char* start = digitsOf(value, radix, end);
    size_t n = static_cast<size_t>(end - start);
    // When the digits do not fit, the leading ones are skipped so the low-order ones stay: 123456
    // with size 4 skips 3 digits and stores "456".
    if (n > size - 1) {
        start += n - (size - 1);
        n = size - 1;
    }
    memcpy(buf, start, n);
    buf[n] = '\0';
    return static_cast<int>(n);
}

std::string toOctal(unsigned v)
{
    char scratch[24];
    char* end = scratch + sizeof scratch;
    char* start = digitsOf(v, 8, end);
    return std::string(start, end);
}

} // namespace zanto::utils
