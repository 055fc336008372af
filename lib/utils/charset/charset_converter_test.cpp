/*
 * Checks CharsetConverter and the recode functions against the iconv command-line program in the C
 * and C.UTF-8 locales. It then pins down irreversible counting, a character split across the pass
 * boundary, stopping on invalid input, a failed open, the buffer form, empty input, and a run
 * without the iconv library. setlocale acts on the whole process, so the UTF-8 locale test
 * restores "C" for the tests that follow.
 */
#include "utils/charset/charset_converter.h"

#include "test_support.h"

#include <clocale>
#include <gtest/gtest.h>
#include <stdexcept>

namespace zanto::utils {
namespace {

using zt::test::runCommand;

// What glibc's iconv program makes of the text, dropping what the target cannot hold.
std::string iconvProgram(const std::string& from, const std::string& to, const std::string& input)
{
    return runCommand({"iconv", "-c", "-f", from, "-t", to}, input).out;
}

struct Recoding {
    const char* from;
    const char* to;
    std::string input;
};

const Recoding kRecodings[] = {
    {"utf-8", "cp1252", "caf\xC3\xA9 \xE2\x82\xAC 5"},
    {"utf-8", "iso-8859-1", "na\xC3\xAFve \xE2\x82\xAC dropped"},
    {"cp1252", "utf-8", "\x80\x93quoted\x94 \xE9t\xE9"},
    {"utf-8", "ucs-2le", "\xC3\xA4\xE6\x97\xA5x"},
    {"utf-8", "shift_jis", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E and ASCII"},
    {"euc-jp", "utf-8", "\xC6\xFC\xCB\xDC"},
    {"utf-8", "iso-2022-jp", "\xE6\x97\xA5\xE6\x9C\xAC"},
    {"utf-8", "koi8-r", "\xD0\x9F\xD1\x80\xD0\xB8 \xC3\xA4"},
};

void expectMatchesIconvProgram()
{
    for (const auto& r : kRecodings) {
        std::string out;
        // The converter throws on a failed open, so an unsupported name fails the test at once.
        CharsetConverter converter(r.from, r.to, true, false);
        // Output must equal the program's byte for byte, dropped characters included.
        EXPECT_TRUE(converter.convert(r.input, out)) << r.from << "->" << r.to;
        EXPECT_EQ(out, iconvProgram(r.from, r.to, r.input)) << r.from << "->" << r.to;
    }
}

TEST(CharsetConverter, MatchesIconvProgramInPlainCLocale)
{
    std::setlocale(LC_ALL, "C");
    expectMatchesIconvProgram();
}

TEST(CharsetConverter, MatchesIconvProgramInUtf8Locale)
{
    std::setlocale(LC_ALL, "C.UTF-8");
    expectMatchesIconvProgram();
    std::setlocale(LC_ALL, "C");
}

TEST(CharsetConverter, EmptyNameMeansUtf8WhateverTheLocale)
{
    std::setlocale(LC_ALL, "C");
    std::string out;
    // With the C locale and an empty source name, the input is still read as UTF-8 and comes out
    // as the single big-endian unit shown.
    EXPECT_TRUE(charsetRecode("", "ucs-2be", "\xC3\xA4", out, false));
    EXPECT_EQ(out, std::string("\x00\xE4", 2));
}

TEST(CharsetConverter, CountsDroppedCharactersAsIrreversible)
{
    std::string out;
    const std::string text = "price \xE2\x82\xAC 5";
    // The three-byte sequence has no iso-8859-1 form, so it is dropped and leaves two spaces, yet
    // the plain recode still returns true.
    EXPECT_TRUE(charsetRecode("utf-8", "iso-8859-1", text, out, false));
    EXPECT_EQ(out, "price  5");
    // The reversible forms reject the same text because the dropped character was counted as
    // irreversible.
    EXPECT_FALSE(charsetRecodeReversible("utf-8", "iso-8859-1", text, out));
    EXPECT_FALSE(convertCharset("utf-8", "iso-8859-1", text, out));
    // cp1252 can hold that character, so nothing is counted and the reversible form succeeds.
    EXPECT_TRUE(charsetRecodeReversible("utf-8", "cp1252", text, out));

    CharsetConverter converter("utf-8", "ascii", false, false);
    EXPECT_TRUE(converter.convert("a\xC3\xA4\xC3\xB6z", out));
    EXPECT_EQ(out, "az");
    // Each dropped character counts once: two two-byte sequences give 2.
    EXPECT_EQ(converter.irreversibleCount(), 2u);
}

TEST(CharsetConverter, SplitCharacterAtPassBoundaryConvertsCompletely)
{
    // 1023 ASCII bytes put the two bytes of "é" across the 1024-byte boundary.
    const std::string input = std::string(1023, 'a') + "\xC3\xA9" + std::string(2000, 'b') + "\xE2\x82\xAC";
    std::string out;
    EXPECT_TRUE(charsetRecode("utf-8", "cp1252", input, out, false));
    // The runs on both sides of the split character come through unchanged, so no byte was lost or
    // repeated at the boundary.
    EXPECT_EQ(out, std::string(1023, 'a') + "\xE9" + std::string(2000, 'b') + "\x80");
}

TEST(CharsetConverter, InvalidInputStopsWithTheChosenResult)
{
    const std::string input = "good\xFF"
                              "after";
    for (bool ignoreInvalid : {false, true}) {
        std::string out;
        CharsetConverter converter("utf-8", "utf-16le", false, ignoreInvalid);
        // \xFF is never valid UTF-8, so iconv stops with EILSEQ and convert returns exactly the
        // ignoreInvalid flag.
        EXPECT_EQ(converter.convert(input, out), ignoreInvalid);
        EXPECT_EQ(out, std::string("g\0o\0o\0d\0", 8)) << "later input is not converted";
    }
    // an incomplete character at the very end
    std::string out;
    CharsetConverter converter("utf-8", "cp1252", false, false);
    // The last pass ends in EINVAL with no input left to offer, so convert keeps "ab" and returns
    // ignoreInvalid, false here.
    EXPECT_FALSE(converter.convert("ab\xE2\x82", out));
    EXPECT_EQ(out, "ab");
}

TEST(CharsetConverter, UnsupportedConversion)
{
    try {
        CharsetConverter converter("no-such-charset", "utf-8", true, false);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "CharsetConverter: failed to initialize string conversion from "
                               "\"no-such-charset\" encoding to \"utf-8\" encoding");
    }
    CharsetConverter converter("no-such-charset", "utf-8", false, false);
    EXPECT_EQ(converter.iconv.descriptor(), ZIconv::INVALID_ICONV_DESC);
    std::string out = "untouched";
    EXPECT_FALSE(converter.convert("x", out));
    // output keeps its content because convert returns before it is cleared.
    EXPECT_EQ(out, "untouched");
    const char* in = "x";
    size_t inLength = 1;
    char buffer[4];
    char* bufferPtr = buffer;
    size_t bufferLength = sizeof buffer;
    EXPECT_FALSE(converter.convert(&in, inLength, &bufferPtr, bufferLength));
    // ignoreInvalid does not make up for a failed open.
    EXPECT_FALSE(charsetRecode("no-such-charset", "utf-8", "x", out, true));
    EXPECT_FALSE(charsetToUnicode("no-such-charset", "x", out, true));
}

TEST(CharsetConverter, BufferFormHandsOutPiecesFromTheBufferStart)
{
    CharsetConverter converter("utf-8", "utf-16le", false, false);
    const std::string text = "abcdef";
    const char* in = text.data();
    size_t inLength = text.size();
    std::string collected;
    int calls = 0;
    while (inLength > 0 && calls < 10) {
        char buffer[5];
        char* out = buffer;
        size_t outLength = sizeof buffer;
        // Six characters become twelve UTF-16LE bytes, handed out through the 5-byte buffer as 5,
        // 5 and 2.
        ASSERT_TRUE(converter.convert(&in, inLength, &out, outLength));
        EXPECT_EQ(out, buffer) << "the output pointer is not moved";
        collected.append(buffer, sizeof buffer - outLength);
        ++calls;
        if (inLength > 0) {
            EXPECT_EQ(in, text.data()) << "input consumed only with the last piece";
        }
    }
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(collected, std::string("a\0b\0c\0d\0e\0f\0", 12));
    EXPECT_EQ(in, text.data() + text.size());
}

TEST(CharsetConverter, EmptyInput)
{
    std::string out = "x";
    CharsetConverter converter("utf-8", "cp1252", false, false);
    EXPECT_TRUE(converter.convert("", out));
    EXPECT_TRUE(out.empty());
    std::string source = "abc";
    // An empty iterator range succeeds without opening any converter.
    EXPECT_TRUE(charsetRecode("utf-8", "cp1252", source.begin(), source.begin(), out, false));
}

// LIBICONV_NAME pointing at a missing file must leave the converter unopened and make convert
// fail; exit code 0 reports both.
TEST(CharsetConverterDeathTest, MissingLibraryOpensNothing)
{
    // The loader keeps the first library it held, so this runs in a fresh child process.
    EXPECT_EXIT(
        {
            LIBICONV_NAME = "/nonexistent/libzticonv.so.2";
            CharsetConverter converter("utf-8", "cp1252", false, false);
            std::string out;
            bool opened = converter.iconv.descriptor() != ZIconv::INVALID_ICONV_DESC;
            std::exit(opened || converter.convert("x", out) ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace zanto::utils
