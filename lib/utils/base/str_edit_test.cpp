/*
 * Exercises the trimming, in-place editing, extraction, replacement and token-reading functions
 * with small fixed inputs, including empty text, buffers exactly at their limit or one byte short,
 * and unclosed delimiters.
 */
#include "utils/base/str_edit.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace zanto::utils {
namespace {

TEST(StrEdit, TrimAndTrimRight)
{
    EXPECT_EQ(trim("  x y \n"), "x y");
    EXPECT_EQ(trim(" \t"), "");
    EXPECT_EQ(trim(""), "");
    EXPECT_EQ(trim("--a-b--", "-"), "a-b");
    EXPECT_EQ(trimRight("  x y \r\n"), "  x y");
    EXPECT_EQ(trimRight(" \t"), "");
}

TEST(StrEdit, InPlaceEdits)
{
    // Tab, space, CR and LF all go, since strip_crlf drops any trailing isspace character.
    char s[] = "Line\t \r\n";
    strip_crlf(s);
    EXPECT_STREQ(s, "Line");

    char all[] = " \n";
    strip_crlf(all);
    EXPECT_STREQ(all, "");

    char mixed[] = "MiXeD 1";
    EXPECT_FALSE(z_strlwr(mixed));
    EXPECT_STREQ(mixed, "mixed 1");

    char path[] = "a\\b\\c";
    EXPECT_EQ(strreplchr(path, '\\', '/'), 2);
    EXPECT_STREQ(path, "a/b/c");

    char dst[4];
    // sizeof dst is 4, so three characters and the terminator fit.
    EXPECT_EQ(strncpys(dst, "abcdef", sizeof dst), dst);
    EXPECT_STREQ(dst, "abc");
    EXPECT_EQ(strncpys(dst, "abc", 0), nullptr);
}

TEST(StrEdit, Extraction)
{
    char dst[8];
    EXPECT_STREQ(strextr(dst, "name <user> rest", sizeof dst, '<', '>'), "user");
    EXPECT_EQ(strextr(dst, "no close <here", sizeof dst, '<', '>'), nullptr);
    EXPECT_STREQ(dst, "");
    EXPECT_EQ(strextr(dst, "no open here>", sizeof dst, '<', '>'), nullptr);
    // At most size - 2 characters fit.
    EXPECT_NE(strextr(dst, "<123456>", sizeof dst, '<', '>'), nullptr);
    // Seven characters need 9 bytes under the size - 2 rule, one more than dst has.
    EXPECT_EQ(strextr(dst, "<1234567>", sizeof dst, '<', '>'), nullptr);

    char keep[4] = "old";
    // Size 0 must leave keep untouched.
    EXPECT_FALSE(strgetstr("(a)", '(', ')', keep, 0));
    EXPECT_STREQ(keep, "old");
    EXPECT_TRUE(strgetstr("x(a)", '(', ')', keep, sizeof keep));
    EXPECT_STREQ(keep, "a");
    // "abc" has 3 characters and keep 4 bytes, which the size - 2 rule rejects.
    EXPECT_FALSE(strgetstr("x(abc)", '(', ')', keep, sizeof keep));

    char s[] = "a[1]b[22]c[3";
    strremovestr(s, '[', ']');
    EXPECT_STREQ(s, "abc[3");
}

TEST(StrEdit, StrreplstrStopsWhenTheBufferIsFull)
{
    // Each case passes a size smaller than the real 16-byte buffer, so running out of room is
    // tested without overflow; "aa" with "a" to "a" checks that inserted text is not searched
    // again.
    struct Case {
        const char* input;
        size_t size;
        const char* pattern;
        const char* replacement;
        bool ok;
        const char* result;
    } cases[] = {
        {"aaa", 8, "a", "bb", true, "bbbbbb"},  {"aaa", 6, "a", "bb", false, "bbbba"},
        {"xaxax", 6, "a", "", true, "xxx"},     {"abcabc", 7, "bc", "Z", true, "aZaZ"},
        {"none", 5, "q", "long", true, "none"}, {"aa", 3, "a", "a", true, "aa"},
    };
    for (const auto& c : cases) {
        char buf[16] = {};
        strcpy(buf, c.input);
        EXPECT_EQ(strreplstr(buf, c.size, c.pattern, c.replacement), c.ok) << c.input;
        EXPECT_STREQ(buf, c.result) << c.input;
    }
}

// Copies text into a writable buffer because both readers take a char cursor, then collects tokens
// until the first false; quoted mode splits on spaces with '"' as both quote characters, plain
// mode on commas and spaces.
std::vector<std::string> readAll(const char* text, bool quoted, size_t size = 32)
{
    std::vector<char> buf(text, text + strlen(text) + 1);
    char* cursor = buf.data();
    std::vector<std::string> tokens;
    // At least one byte so dst.data() is usable when size is 0.
    std::vector<char> dst(size ? size : 1);
    for (;;) {
        bool ok = quoted ? strEnum2(&cursor, " ", '"', '"', dst.data(), size)
                         : strEnum(&cursor, ", ", dst.data(), size);
        if (!ok) break;
        tokens.emplace_back(dst.data());
    }
    return tokens;
}

TEST(StrEdit, TokenReaders)
{
    EXPECT_EQ(readAll("  say \"a b\" c", true), (std::vector<std::string>{"say", "\"a b\"", "c"}));
    EXPECT_EQ(readAll("\"open quote keeps going", true),
              (std::vector<std::string>{"\"open quote keeps going"}));
    EXPECT_EQ(readAll(", a,,b , c", false), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(readAll("   ", false).empty());

    // A token that does not fit empties dst and reports false, leaving the cursor after it.
    char text[] = "toolong ok";
    char* cursor = text;
    char dst[4] = "old";
    // "toolong" has 7 characters and dst only 4 bytes.
    EXPECT_FALSE(strEnum(&cursor, " ", dst, sizeof dst));
    EXPECT_STREQ(dst, "");
    EXPECT_TRUE(strEnum(&cursor, " ", dst, sizeof dst));
    EXPECT_STREQ(dst, "ok");

    char text2[] = "toolong ok";
    cursor = text2;
    EXPECT_FALSE(strEnum2(&cursor, " ", '"', '"', dst, sizeof dst));
    EXPECT_STREQ(dst, "");
    // The cursor rests on the space after the rejected token.
    EXPECT_EQ(*cursor, ' ');
}

TEST(StrEdit, TokeniseKeepsEmptyParts)
{
    // Both ',' and ';' split, and leading, doubled or trailing delimiters each yield an empty
    // part.
    struct Case {
        const char* input;
        std::vector<std::string> parts;
    } cases[] = {
        {"a,,b,", {"a", "", "b", ""}}, {"", {}}, {",", {"", ""}}, {"abc", {"abc"}},
        {"a;b,c", {"a", "b", "c"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tokenise(c.input, ",;"), c.parts) << c.input;
}

TEST(StrEdit, Replace)
{
    // out starts non-empty to show replace clears it first.
    std::string out = "stale";
    EXPECT_EQ(replace("a.b.c", ".", "::", out), 2);
    EXPECT_EQ(out, "a::b::c");
    // The second match starts after the first, so "aaaa" gives "bb" rather than three hits.
    EXPECT_EQ(replace("aaaa", "aa", "b", out), 2);
    EXPECT_EQ(out, "bb");
    EXPECT_EQ(replace("xyz", "q", "r", out), 0);
    EXPECT_EQ(out, "xyz");
    EXPECT_EQ(replace("", "q", "r", out), 0);
    EXPECT_EQ(out, "");
}

} // namespace
} // namespace zanto::utils
