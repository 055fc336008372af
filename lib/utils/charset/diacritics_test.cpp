/*
 * Tests the ASCII replacement in its byte, wide and 16-bit forms, the size of the shared table,
 * and how firstUtf8Char treats stray, cut-off and invalid lead bytes.
 */
#include "utils/charset/diacritics.h"

#include "utils/thread/singleton.h"

#include <gtest/gtest.h>

namespace zanto::utils {
namespace {

TEST(Diacritics, ByteForms)
{
    struct Case {
        const char* charset;
        std::string input;
        std::string output;
        bool replacedAll;
    };
    // The rows cover ligatures and ß turning into two letters, letters from U+1E00 up that need
    // three UTF-8 bytes, letters with no entry giving a question mark, and cp1252 input that is
    // converted before the lookup.
    const Case cases[] = {
        {"utf-8",
         "\xC3\x86r\xC3\xB8"
         "e",
         "AEroe", true},
        {"utf-8",
         "Stra\xC3\x9F"
         "e \xC5\x81\xC3\xB3"
         "d\xC5\xBA",
         "Strasse Lodz", true},
        {"utf-8", "\xE1\xB8\x82\xE1\xBA\x85", "Bw", true}, // letters from U+1E00 upward
        {"utf-8",
         "a\xD0\x96"
         "b\xC3\xA9",
         "a?be", false},                            // Cyrillic has no replacement
        {"utf-8", "\xC4\x9C\xC4\x9D", "?g", false}, // the table has g-circumflex, not its capital
        {"cp1252",
         "\xC6r\xF8"
         "e",
         "AEroe", true},
        {"utf-8", "", "", true},
    };
    for (const auto& c : cases) {
        std::string out;
        EXPECT_EQ(removeDiacritics(c.charset, c.input, out), c.replacedAll) << c.input;
        EXPECT_EQ(out, c.output) << c.input;
    }
    std::string out = "x";
    EXPECT_FALSE(removeDiacritics("no-such-charset", "abc", out));
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(removeDiacritics("utf-8", "bad\xFF", out)) << "invalid input";
    EXPECT_TRUE(out.empty());
}

TEST(Diacritics, TableHoldsEveryLetterOnce)
{
    // The map holds one entry per distinct letter, so a letter repeated in kReplacements would
    // lower this count.
    EXPECT_EQ((SingletonFactory<ri_conv, DestroyAtExit>::getInstance()->table().size()), 209u);
}

TEST(Diacritics, WideForm)
{
    std::wstring out;
    EXPECT_TRUE(removeDiacritics(std::wstring{0xC6, L'r', 0xF8, L'e'}, out));
    EXPECT_EQ(out, L"AEroe");
}

TEST(Diacritics, SixteenBitFormIntoFixedBuffer)
{
    const unsigned short units[] = {0xC6, 'r', 'e', 0};
    char buffer[4] = {'#', '#', '#', '#'};
    EXPECT_TRUE(removeDiacritics(units, buffer, sizeof buffer));
    // Four bytes leave room for three letters and the terminator, so the e is cut.
    EXPECT_EQ(std::string(buffer, 4), std::string("AEr\0", 4));

    const unsigned short cyrillic[] = {'a', 0x416, 0};
    char big[16];
    EXPECT_FALSE(removeDiacritics(cyrillic, big, sizeof big));
    EXPECT_STREQ(big, "a\xD0\x96") << "a letter without replacement is copied as UTF-8";
}

TEST(Diacritics, FirstUtf8Char)
{
    // The two leading continuation bytes are skipped before a is taken.
    std::string text = "\x80\x80"
                       "abc",
                ch;
    EXPECT_TRUE(firstUtf8Char(text, ch));
    EXPECT_EQ(ch, "a");
    EXPECT_EQ(text, "bc");

    text.assign(1, '\xE2');
    EXPECT_FALSE(firstUtf8Char(text, ch));
    EXPECT_TRUE(text.empty());

    // A lead byte of 0xFF returns false without consuming anything.
    text = "\xFFrest";
    EXPECT_FALSE(firstUtf8Char(text, ch));
    EXPECT_EQ(text, "\xFFrest");
}

} // namespace
} // namespace zanto::utils
