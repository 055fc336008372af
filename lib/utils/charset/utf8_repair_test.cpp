/*
 * Checks that repair drops each invalid byte or sequence as a whole and keeps valid ones up to
 * U+10FFFF. Also checks that the JSON and XML filters remove different code points, and that the
 * appending overload keeps earlier output and reports removals.
 */
#include "utils/charset/utf8_repair.h"

#include <gtest/gtest.h>

namespace zanto::utils {
namespace {

struct RepairCase {
    const char* name;
    std::string input;
    std::string expected;
};

TEST(Utf8Repair, DropsInvalidSequencesWhole)
{
    // F8 is not a lead byte and the bytes after it are stray continuations, so each of the five
    // bytes is dropped on its own.
    const RepairCase cases[] = {
        {"empty", "", ""},
        {"valid two-byte", "a\xC3\xA4z", "a\xC3\xA4z"},
        {"truncated lead at end", "ab\xC3", "ab"},
        {"overlong two-byte zero", "a\xC0\x80z", "az"},
        {"stray continuation", "a\x80z", "az"},
        {"overlong three-byte", "a\xE0\x80\x80z", "az"},
        {"surrogate", "a\xED\xA0\x80z", "az"},
        {"past U+10FFFF", "a\xF4\x90\x80\x80z", "az"},
        {"lead F8", "a\xF8\x88\x80\x80\x80z", "az"},
        {"broken continuation keeps next byte",
         "\xE2\x82"
         "A",
         "A"},
        {"valid four-byte", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"max code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fixUtf8String(c.input), c.expected) << c.name;
        // The check agrees with repair: it is true exactly when repair would change nothing.
        EXPECT_EQ(isUtf8String(c.input), c.input == c.expected) << c.name;
    }
}

TEST(Utf8Repair, FiltersForbiddenCodePoints)
{
    // form feed, U+FFFE, vertical tab
    const std::string text = "a\x0C"
                             "b\xEF\xBF\xBE"
                             "c\x0B"
                             "d";
    EXPECT_EQ(fixUtf8String(text, &XMLUnicodeFilter::instance), "abcd");
    // The JSON filter keeps form feed and U+FFFE and drops only the vertical tab.
    EXPECT_EQ(fixUtf8String(text, &JsonUnicodeFilter::instance), "a\x0C"
                                                                 "b\xEF\xBF\xBE"
                                                                 "cd");
    EXPECT_TRUE(isUtf8String(text));
    EXPECT_FALSE(isUtf8String(text, &JsonUnicodeFilter::instance));
    EXPECT_TRUE(JsonUnicodeFilter::instance.isForbidden(0x7F));
    EXPECT_FALSE(XMLUnicodeFilter::instance.isForbidden(0x10FFFF));
}

TEST(Utf8Repair, AppendsToExistingOutput)
{
    std::string out = "keep:";
    // Returns false because a byte was dropped, yet the clean bytes are still appended after
    // "keep:".
    EXPECT_FALSE(fixUtf8String(out, "x\xFFy"));
    EXPECT_EQ(out, "keep:xy");
    EXPECT_TRUE(fixUtf8String(out, "z"));
    EXPECT_EQ(out, "keep:xyz");
}

} // namespace
} // namespace zanto::utils
