/*
 * Tests decimal parsing with signs, white space, trailing text and wrap-around, radix formatting
 * through i64toa, i64toan and toOctal, toString, and the 64-bit byte swaps.
 */
#include "utils/base/str_number.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

namespace zanto::utils {
namespace {

TEST(StrNumber, Atoi64)
{
    // LLONG_MIN parses because its magnitude 2^63 stays 2^63 when negated as unsigned, and "- 5"
    // gives 0 because the space ends the digits.
    struct Case {
        const char* text;
        long long value;
    } cases[] = {
        {"0", 0},
        {"  \t-42xyz", -42},
        {"+17", 17},
        {"9223372036854775807", LLONG_MAX},
        {"-9223372036854775808", LLONG_MIN},
        {"abc", 0},
        {"- 5", 0},
        {"18446744073709551617", 1}, // wraps instead of overflowing
    };
    for (const auto& c : cases)
        EXPECT_EQ(atoi64(c.text), c.value) << c.text;
}

TEST(StrNumber, RadixFormatting)
{
    char buf[72];
    // -1 is formatted as unsigned, so it prints 2^64 - 1.
    EXPECT_STREQ(i64toa(-1, buf, 10), "18446744073709551615");
    EXPECT_STREQ(i64toa(0, buf, 10), "0");
    EXPECT_STREQ(i64toa(35, buf, 36), "z");
    EXPECT_STREQ(i64toa(LLONG_MIN, buf, 2), ("1" + std::string(63, '0')).c_str());

    EXPECT_EQ(i64toan(255, buf, 8, 16), 2);
    EXPECT_STREQ(buf, "ff");
    EXPECT_EQ(i64toan(255, buf, 0, 16), -1);
    // buf is given content first so the size-1 call can be seen to clear it.
    memcpy(buf, "zz", 3);
    EXPECT_EQ(i64toan(255, buf, 1, 16), 0);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(i64toan(123456, buf, 4, 10), 3); // keeps the least significant digits
    EXPECT_STREQ(buf, "456");
    // 64 binary digits plus the terminator fit the 72-byte buffer.
    EXPECT_EQ(i64toan(~0ull, buf, sizeof buf, 2), 64);

    EXPECT_EQ(toOctal(0), "0");
    EXPECT_EQ(toOctal(0755), "755");
    std::string out;
    EXPECT_TRUE(toString(4294967295u, out));
    EXPECT_EQ(out, "4294967295");
}

TEST(StrNumber, ByteOrder64)
{
    // The swap reverses all eight bytes, so applying it twice returns the original value.
    EXPECT_EQ(hton64(0x0102030405060708ull), 0x0807060504030201ull);
    EXPECT_EQ(ntoh64(hton64(0xdeadbeefcafef00dull)), 0xdeadbeefcafef00dull);
}

} // namespace
} // namespace zanto::utils
