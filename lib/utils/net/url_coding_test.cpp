/*
 * Table-driven tests of the URL decoding and encoding functions and of their bounded char-buffer
 * forms. Each row gives the input, the option, the expected result flag and the expected text.
 */
#include "utils/net/url_coding.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace zanto::utils {
namespace {

TEST(UrlCoding, Decode)
{
    struct Case {
        std::string in;
        unsigned long long flags;
        bool complete;
        std::string out;
    } cases[] = {
        {"a+b%20c%u00e9", dufPlusToSpace, true, "a b c\xc3\xa9"},
        {"a+b", dufNoFlags, true, "a+b"},
        {"abc%4", dufPlusToSpace, false, "abc"},
        {"abc%u12", dufPlusToSpace, false, "abc"},
        {"%41%62%7e", dufNoFlags, true, "Ab~"},
        {"%u0041%u07ff%uFFFF", dufNoFlags, true, "A\xdf\xbf\xef\xbf\xbf"},
        {"%zz", dufNoFlags, true, "\xef"}, // (255 * 16 + 255) mod 256: malformed escapes still yield a byte
        {"%", dufNoFlags, false, ""},
        {"", dufNoFlags, true, ""},
        {std::string("a\0b", 3), dufNoFlags, true, std::string("a\0b", 3)},
    };
    for (const auto& c : cases) {
        // Preset to "stale" so each case also checks that the output is cleared before anything is
        // written.
        std::string out = "stale";
        EXPECT_EQ(decodeUrlEx(c.in, out, c.flags), c.complete) << c.in;
        EXPECT_EQ(out, c.out) << c.in;
    }
    std::string out;
    // decodeUrl behaves as decodeUrlEx with dufPlusToSpace, so '+' becomes a space.
    EXPECT_TRUE(decodeUrl("x+y", out));
    EXPECT_EQ(out, "x y");
}

TEST(UrlCoding, Encode)
{
    struct Case {
        std::string in;
        bool fromUtf8;
        bool ok;
        std::string out;
    } cases[] = {
        {"a b?c d", false, true, "a%20b%3Fc+d"},
        {"AZaz09!'()*-._~", false, true, "AZaz09!'()*-._~"},
        {"/&=+%", false, true, "%2F%26%3D%2B%25"},
        {"caf\xc3\xa9", false, true, "caf%C3%A9"},
        {"caf\xc3\xa9 x?y z", true, true, "caf%u00E9%20x%3Fy+z"},
        {"\xe2\x82\xac", true, true, "%u20AC"},
        {"a\xf0\x9f\x98\x80", true, false, "a"}, // beyond 0xFFFF
        {"a\xe2\x82", true, false, "a"},         // cut off by the end of the input
        {"", true, true, ""},
    };
    for (const auto& c : cases) {
        std::string out = "stale";
        EXPECT_EQ(encodeUrl(c.in, out, c.fromUtf8), c.ok) << c.in;
        EXPECT_EQ(out, c.out) << c.in;
    }
}

TEST(UrlCoding, BoundedBufferForms)
{
    char in[] = "a%20b+c";
    char out[8];
    memset(out, 'x', sizeof out);
    // A one-byte buffer receives only the terminator, the byte after it stays untouched, and the
    // full decoded length of "a b c" (5) is still returned.
    EXPECT_EQ(urlDecode(in, strlen(in), out, 1), 5u);
    EXPECT_EQ(out[0], '\0');
    EXPECT_EQ(out[1], 'x');
    // A zero size writes nothing and returns 0 instead of the length.
    EXPECT_EQ(urlDecode(in, strlen(in), out, 0), 0u);
    EXPECT_EQ(urlDecode(in, strlen(in), out, sizeof out), 5u);
    EXPECT_STREQ(out, "a b c");
    // Size 4 keeps three bytes, "a b", and still reports 5; without dufPlusToSpace the '+'
    // survives.
    EXPECT_EQ(urlDecodeEx(in, strlen(in), out, 4, dufNoFlags), 5u);
    EXPECT_STREQ(out, "a b");
    EXPECT_EQ(urlDecodeEx(in, strlen(in), out, sizeof out, dufNoFlags), 5u);
    EXPECT_STREQ(out, "a b+c");

    // "a b?c" encodes to the nine bytes "a%20b%3Fc"; an eight-byte buffer keeps the first seven.
    EXPECT_EQ(urlEncode("a b?c", out, sizeof out), 9u);
    EXPECT_STREQ(out, "a%20b%3");
    EXPECT_EQ(urlEncode("a b", out, 0), 0u);
}

} // namespace
} // namespace zanto::utils
