/*
 * Checks the hex tables entry by entry, round trips every byte value through the string forms, and
 * probes boundary sizes and null arguments of the bounded forms and strhex.
 */
#include "utils/base/hex.h"

#include "utils/base/exception.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace zanto::utils {
namespace {

TEST(Hex, Tables)
{
    EXPECT_STREQ(nibbleToHexLowercaseTable, "0123456789abcdef");
    // Rebuilds the expected table from character ranges, so every one of the 256 entries is
    // compared, each non-digit against -1.
    for (int c = 0; c < 256; ++c) {
        int expected = -1;
        if (c >= '0' && c <= '9') expected = c - '0';
        if (c >= 'a' && c <= 'f') expected = c - 'a' + 10;
        if (c >= 'A' && c <= 'F') expected = c - 'A' + 10;
        EXPECT_EQ(hexToNibbleTable[c], expected) << c;
    }
}

TEST(Hex, StringRoundTrip)
{
    std::string all;
    // All 256 byte values, so the round trip covers the zero byte and bytes above 127.
    for (int c = 0; c < 256; ++c)
        all += static_cast<char>(c);
    std::string hex = stringToHex(all);
    EXPECT_EQ(hex.substr(0, 8), "00010203");
    EXPECT_EQ(hex.substr(hex.size() - 4), "feff");
    EXPECT_EQ(hexToString(hex), all);
    EXPECT_EQ(hexToString("4A4b5"), "JK"); // the final odd character is ignored
    EXPECT_EQ(hexToString("4"), "");
    EXPECT_EQ(hexToString("zz"), std::string(1, '\xef')); // -1 * 16 + -1, modulo 256
}

TEST(Hex, BoundedForms)
{
    const unsigned char bytes[] = {0x01, 0x02, 0xab};
    char buf[16];
    // Three bytes need 2 * 3 + 1 = 7; size 6 is one short and must fail with an emptied buffer.
    EXPECT_TRUE(bytesToHexesZ(buf, 7, bytes, 3));
    EXPECT_STREQ(buf, "0102ab");
    EXPECT_FALSE(bytesToHexesZ(buf, 6, bytes, 3));
    EXPECT_STREQ(buf, "");
    // n == 0 with a one-byte buffer succeeds with an empty string.
    EXPECT_TRUE(bytesToHexesZ(buf, 1, bytes, 0));
    EXPECT_FALSE(bytesToHexesZ(buf, 0, bytes, 1));
    EXPECT_FALSE(bytesToHexesZ(nullptr, 8, bytes, 1));
    EXPECT_FALSE(bytesToHexesZ(buf, sizeof buf, nullptr, 1));

    unsigned char out[4] = {};
    EXPECT_TRUE(hexesToBytes(out, sizeof out, "0aFF", 4));
    EXPECT_EQ(out[0], 0x0a);
    EXPECT_EQ(out[1], 0xff);
    EXPECT_TRUE(hexesToBytes(nullptr, 0, "", 0));
    // Four digits decode to 2 bytes, so size 1 fails.
    EXPECT_FALSE(hexesToBytes(out, 1, "0aFF", 4));
    EXPECT_FALSE(hexesToBytes(out, sizeof out, nullptr, 4));

    // Three bytes need 3 * 3 = 9 bytes; one fewer empties the buffer.
    EXPECT_STREQ(strhex(buf, 9, ':', bytes, 3), "01:02:ab");
    EXPECT_STREQ(strhex(buf, 8, ':', bytes, 3), "");
    // Refills buf so the next check shows strhex writes the terminator for n == 0.
    memcpy(buf, "x", 2);
    EXPECT_STREQ(strhex(buf, 1, ':', bytes, 0), "");
    char untouched = 'u';
    strhex(&untouched, 0, ':', bytes, 0); // a zero-size buffer is never written
    EXPECT_EQ(untouched, 'u');
}

TEST(Hex, ThrowingNibble)
{
    EXPECT_EQ(hexToNibbleThrowing('F'), 15);
    EXPECT_EQ(hexToNibbleThrowing('7'), 7);
    try {
        hexToNibbleThrowing('g');
        FAIL() << "no exception";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Wrong hex character.");
    }
}

} // namespace
} // namespace zanto::utils
