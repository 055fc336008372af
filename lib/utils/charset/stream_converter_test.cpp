/*
 * Checks StreamConverter end to end. A text written byte by byte, with each byte flushed alone,
 * must match one whole write. Output appears only at a final get or when the put area overflows,
 * and each final get starts a new text. Invalid bytes either throw from get or drop the rest of
 * the write. An unsupported pair throws or leaves the stream in error. The wide-string helpers
 * round-trip UCS-4 values.
 */
#include "utils/charset/stream_converter.h"

#include "utils/base/exception.h"

#include <gtest/gtest.h>

namespace zanto::utils {
namespace {

const std::string kUtf8Text = "Gr\xC3\xBC\xC3\x9F"
                              "e \xE2\x82\xAC \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80 end";

TEST(StreamConverter, ByteAtATimeEqualsWhole)
{
    // utf-7-imap is included because its encoder keeps an open base64 run between pieces, on top
    // of any character split across writes.
    for (const char* target : {"utf-16le", "ucs-4be", "utf-7-imap"}) {
        StreamConverter whole("utf-8", target, true, false);
        whole << kUtf8Text;
        const std::string expected = whole.get(true);

        StreamConverter pieces("utf-8", target, true, false);
        for (char c : kUtf8Text) {
            pieces.write(&c, 1);
            // flush reaches the buffer's sync, so each byte is handed on alone instead of waiting
            // in the put area.
            pieces.flush(); // hand every byte to the converter on its own
        }
        EXPECT_EQ(pieces.get(true), expected) << target;
        EXPECT_FALSE(expected.empty());
    }
}

TEST(StreamConverter, OutputAppearsAtFinalGetOrWhenThePutAreaFills)
{
    StreamConverter stream("utf-8", "utf-16le", false, false);
    stream << "short";
    EXPECT_EQ(stream.get(false), "");
    EXPECT_EQ(stream.get(true), std::string("s\0h\0o\0r\0t\0", 10));

    const std::string longText(3000, 'x');
    stream << longText;
    // each overflow hands on the full put area and the byte that did not fit
    EXPECT_EQ(stream.get(false).size(), 2u * 2050);
    EXPECT_EQ(stream.get(true).size(), 2u * (3000 - 2050));
}

TEST(StreamConverter, SecondTextIsIndependent)
{
    StreamConverter stream("utf-8", "utf-7-imap", false, false);
    stream << "\xC3\xA4";
    // The final get closes the run with "-", so the next text opens a new run rather than
    // continuing the old one.
    EXPECT_EQ(stream.get(true), "&AOQ-");
    stream << "\xC3\xA4";
    EXPECT_EQ(stream.get(true), "&AOQ-");

    StreamConverter decoder("utf-7-imap", "utf-8", false, false);
    decoder << "&AOQ";
    decoder << "-x";
    EXPECT_EQ(decoder.get(true), "\xC3\xA4x");
}

TEST(StreamConverter, InvalidInput)
{
    StreamConverter throwing("utf-8", "utf-16le", true, false);
    throwing << "ok\xFFno";
    try {
        throwing.get(true);
        ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Invalid multibyte sequence is encountered in the input.");
    }

    StreamConverter ignoring("utf-8", "utf-16le", true, true);
    ignoring << "ok\xFFno";
    EXPECT_EQ(ignoring.get(true), std::string("o\0k\0", 4)) << "the rest of the offered bytes is dropped";
    ignoring << "more";
    EXPECT_EQ(ignoring.get(true), std::string("m\0o\0r\0e\0", 8)) << "later writes still convert";
}

TEST(StreamConverter, UnsupportedConversion)
{
    try {
        StreamConverter stream("no-such-charset", "utf-8", true, false);
        ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(),
                     "The conversion from no-such-charset to utf-8 is not supported by the implementation.");
    }
    StreamConverter quiet("no-such-charset", "utf-8", false, false);
    EXPECT_TRUE(quiet.isError());
    quiet << "text";
    EXPECT_EQ(quiet.get(true), "");
}

TEST(StreamConverter, WideStringFunctions)
{
    std::wstring wide;
    EXPECT_TRUE(charsetToUnicode("utf-8", std::string("a\xC3\xA4\xF0\x9F\x98\x80"), wide, true));
    // Each wide character holds one code point, so the four-byte sequence becomes a single
    // element.
    EXPECT_EQ(wide, (std::wstring{L'a', 0xE4, 0x1F600}));
    std::string back;
    EXPECT_TRUE(unicodeToCharset("utf-8", wide, back, true));
    EXPECT_EQ(back, "a\xC3\xA4\xF0\x9F\x98\x80");

    EXPECT_FALSE(charsetToUnicode("no-such-charset", std::string("x"), wide, true));
    EXPECT_TRUE(wide.empty());
    // For an unknown charset the output stays empty and no exception escapes, whichever flag is
    // passed.
    EXPECT_TRUE(charsetToUnicode("no-such-charset", std::string("x"), wide, false));
    EXPECT_TRUE(wide.empty());
    EXPECT_TRUE(unicodeToCharset("utf-8", std::wstring(), back, true));
    EXPECT_TRUE(back.empty());
}

} // namespace
} // namespace zanto::utils
