/*
 * Checks the bounded formatting functions at sizes 0 and 1, at exact fit and under truncation,
 * then the growing string forms, the size and duration texts at their band edges, and the dotted
 * address forms with network-order input.
 */
#include "utils/base/str_format.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace zanto::utils {
namespace {

TEST(StrFormat, SnprintfxTruncatesAndTerminates)
{
    char buf[8];
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(snprintfx(buf, 4, "%s", "abcdef"), 3);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(buf[4], 'x'); // nothing written past the given size

    EXPECT_EQ(snprintfx(buf, 1, "%s", "abcdef"), 0);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(snprintfx(buf, 0, "%s", "abcdef"), 0);
    EXPECT_EQ(snprintfx(nullptr, 8, "%s", "abcdef"), 0);

    EXPECT_EQ(snprintfx(buf, sizeof buf, "%d-%d", 1, 2), 3);
    EXPECT_STREQ(buf, "1-2");
}

TEST(StrFormat, SnprintfaddAppendsWithinTheBuffer)
{
    char buf[8] = "abc";
    // Three characters already stored leave 5 bytes, so only "1234" of "12345" fits.
    EXPECT_EQ(snprintfadd(buf, sizeof buf, "%d", 12345), 7);
    EXPECT_STREQ(buf, "abc1234");

    char exact[8] = "abc";
    EXPECT_EQ(snprintfadd(exact, sizeof exact, "%s", "de"), 5);
    EXPECT_STREQ(exact, "abcde");

    char one[1] = {'q'};
    // Size 1 leaves room for the terminator only.
    EXPECT_EQ(snprintfadd(one, 1, "%s", "x"), 0);
    EXPECT_EQ(one[0], '\0');
}

TEST(StrFormat, SnprintfaddNeverReadsPastAnUnterminatedBuffer)
{
    // A heap buffer of exactly 4 bytes without a terminator: AddressSanitizer
    // reports any look past it.
    auto buf = std::make_unique<char[]>(4);
    memset(buf.get(), 'z', 4);
    // strnlen finds no terminator within 4 bytes, so the last byte is cut to make one and nothing
    // is appended.
    EXPECT_EQ(snprintfadd(buf.get(), 4, "%s", "more"), 3);
    EXPECT_EQ(std::string(buf.get(), 4), std::string("zzz\0", 4));
}

TEST(StrFormat, StringFormsAppendAndGrow)
{
    std::string s = "keep:";
    sprintf(s, "%d", 42);
    EXPECT_EQ(s, "keep:42");
    sprintfadd(s, "/%s", "x");
    EXPECT_EQ(s, "keep:42/x");

    // Longer than the 4096-byte first attempt, so the retry with a larger buffer runs.
    std::string big(10000, 'a');
    std::string out;
    sprintfadd(out, "<%s>", big.c_str());
    EXPECT_EQ(out, "<" + big + ">");
}

TEST(StrFormat, StrSizeBands)
{
    // Each band edge is paired with the first value above it, so both sides of every inclusive
    // bound are checked.
    struct Case {
        long long bytes;
        const char* text;
    } cases[] = {
        {0, "0 B"},           {4096, "4096 B"},           {4097, "4.00 kB"},       {1048576, "1024.00 kB"},
        {1048577, "1.00 MB"}, {1073741824, "1024.00 MB"}, {1073741825, "1.00 GB"}, {-2048, "-2048 B"},
        {-5000, "-4.88 kB"},
    };
    for (const auto& c : cases) {
        char buf[32];
        int n = strSize(buf, sizeof buf, c.bytes);
        EXPECT_STREQ(buf, c.text) << c.bytes;
        EXPECT_EQ(n, static_cast<int>(strlen(c.text)));
    }
    char small[4];
    // 4097 formats as "4.00 kB"; a 4-byte buffer keeps the first 3 characters.
    EXPECT_EQ(strSize(small, sizeof small, 4097), 3);
    EXPECT_STREQ(small, "4.0");
}

TEST(StrFormat, StrSecond)
{
    // The last case is the largest unsigned value, checking the day count and that the longest
    // text fits in 32 bytes.
    struct Case {
        unsigned seconds;
        const char* text;
    } cases[] = {
        {0, "00:00:00"},           {86399, "23:59:59"},         {86400, "1 day 00:00:00"},
        {90061, "1 day 01:01:01"}, {200000, "2 days 07:33:20"}, {4294967295u, "49710 days 06:28:15"},
    };
    for (const auto& c : cases) {
        char buf[32];
        EXPECT_EQ(strSecond(c.seconds, buf), static_cast<int>(strlen(c.text)));
        EXPECT_STREQ(buf, c.text);
    }
}

TEST(StrFormat, DottedAddressesInMemoryOrder)
{
    char buf[32];
    // htonl puts the address in network order, so the bytes print in the order the literal shows.
    EXPECT_STREQ(strip(buf, htonl(0xc0a80102)), "192.168.1.2");
    EXPECT_STREQ(stripport(buf, htonl(0xffffffff), htons(65535)), "255.255.255.255:65535");
}

} // namespace
} // namespace zanto::utils
