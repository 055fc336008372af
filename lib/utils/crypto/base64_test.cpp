/*
 * Tests the Base64 functions against the system base64 tool and against fixed cases. Random inputs
 * with lengths around the padding and 76-character line boundaries go through every encoder and
 * decoder. Table-driven cases then pin where line breaks go, the space limits and consumed counts
 * of the bounded codecs, white space and invalid characters, state carried by the resumable
 * decoder, and when the stream buffer writes on flush, end() and destruction.
 */
#include "utils/crypto/base64.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

using namespace zanto::utils;
using zt::test::randomBytes;
using zt::test::runCommand;

namespace {

// Runs the base64 tool with the given -w wrap width on the input and returns its output; a nonzero
// exit status fails the test and prints the tool's error text. With "0" the tool writes one
// unwrapped line without a trailing newline.
std::string coreutilsBase64(const std::string& input, const std::string& wrap = "0")
{
    const auto result = runCommand({"base64", "-w", wrap}, input);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    return result.out;
}

std::string removeAll(std::string text, const std::string& what)
{
    // Searches from the start each time, until no occurrence is left.
    for (size_t at; (at = text.find(what)) != std::string::npos;)
        text.erase(at, what.size());
    return text;
}

} // namespace

TEST(Base64, AgreesWithCoreutilsOnRandomInput)
{
    // A fixed seed, so every run tests the same inputs.
    std::mt19937 rng(1234);
    // 0-5 cover every padding case. 57 bytes encode to exactly 76 characters (one full line), 56,
    // 58 and 59 sit around it, and 114 makes two full lines.
    std::vector<size_t> lengths{0, 1, 2, 3, 4, 5, 56, 57, 58, 59, 114, 1000, 4097};
    for (size_t length : lengths) {
        SCOPED_TRACE("length " + std::to_string(length));
        const std::string input = randomBytes<std::string>(length, rng);
        const std::string expected = coreutilsBase64(input);

        std::string encoded;
        EXPECT_TRUE(encodeBase64(input, encoded));
        EXPECT_EQ(encoded, expected);
        EXPECT_TRUE(isBase64(encoded, true));
        size_t decodedLength = 0;
        EXPECT_TRUE(base64DecodedDataLength(encoded, decodedLength));
        EXPECT_EQ(decodedLength, length);

        // Preset contents check that the decoder replaces the output rather than appending.
        std::string decoded = "junk";
        EXPECT_TRUE(decodeBase64(expected, decoded));
        EXPECT_TRUE(decoded == input);

        // Bounded encoder with room to spare: the same characters, "\r\n" after each 76.
        std::vector<char> buffer(length * 2 + 8);
        uint64_t consumed = 0;
        const uint64_t written =
            encodeBase64X64(input.data(), input.size(), buffer.data(), buffer.size(), consumed);
        const std::string bounded(buffer.data(), written);
        EXPECT_EQ(consumed, length);
        EXPECT_EQ(buffer[written], '\0');
        EXPECT_EQ(removeAll(bounded, "\r\n"), expected);
        // The first break follows 76 characters and then every 78 (76 plus "\r\n").
        for (size_t at = 76; at < bounded.size(); at += 78)
            EXPECT_EQ(bounded.substr(at, 2), "\r\n");

        // Bounded decoder of the wrapped form.
        std::vector<char> plain(length + 1);
        int decodedConsumed = -1;
        const int decodedBytes =
            decodeBase64(bounded.c_str(), plain.data(), static_cast<int>(plain.size()), decodedConsumed);
        EXPECT_EQ(decodedBytes, static_cast<int>(length));
        // The "\r\n" breaks count as consumed characters too.
        EXPECT_EQ(decodedConsumed, static_cast<int>(bounded.size()));
        EXPECT_TRUE(std::string(plain.data(), length) == input);

        // The stream buffer both ways, against base64's 76-character lines.
        std::stringbuf target;
        {
            // 76 with lfOnly matches the tool's -w 76. The inner scope makes the destructor write
            // the last group before target is read.
            Base64StreamDecoderBuffer encoder(&target, 76, true);
            std::ostream out(&encoder);
            out.write(input.data(), static_cast<std::streamsize>(input.size()));
        }
        std::string streamed = target.str();
        // The tool ends with a newline, but the buffer breaks only after a full line, so a short
        // last line gets one added.
        if (!streamed.empty() && streamed.back() != '\n') streamed += '\n';
        const std::string wrapped = coreutilsBase64(input, "76");
        EXPECT_EQ(streamed, wrapped);

        std::stringbuf source(wrapped);
        // Reading through the buffer skips the newlines along with anything else outside the
        // alphabet.
        Base64StreamDecoderBuffer decoder(&source);
        std::istream in(&decoder);
        const std::string roundTrip((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_TRUE(roundTrip == input);
    }
}

TEST(Base64, StringEncoderLineBreaks)
{
    struct Case {
        std::string input;
        int lineLength;
        bool crlf;
        std::string expected;
    };
    const Case cases[] = {
        {"abcabc", 4, true, "YWJj\r\nYWJj\r\n"},
        {"abca", 4, true, "YWJj\r\nYQ=="}, // padded last group: no break after it
        {"abca", 6, false, "YWJjYQ\n=="},  // the pad may start a new line
        {"ab", 3, false, "YWI="},          // no break after the third character of a padded group
        {"abcabcab", 8, false, "YWJjYWJj\nYWI="},
        {"abcabc", 0, true, "YWJjYWJj"}, // no positive length: one line
        {"", 4, true, ""},
    };
    for (const auto& c : cases) {
        std::string out = "junk";
        EXPECT_TRUE(encodeBase64(c.input, out, true, c.lineLength, c.crlf));
        EXPECT_EQ(out, c.expected) << c.input << "/" << c.lineLength;
    }
    std::string oneLine;
    // Default arguments: no line breaks at all.
    encodeBase64(std::string(200, 'x'), oneLine);
    EXPECT_EQ(oneLine.find('\n'), std::string::npos);
}

TEST(Base64, BoundedEncoder)
{
    const std::string input(60, 'a');
    const std::string full = coreutilsBase64(input); // 80 characters
    struct Case {
        size_t inputLength;
        size_t space;
        std::string expected;
        uint64_t consumed;
    };
    // 57 bytes make 76 characters. With 77 or 78 bytes of space, 1 or 2 bytes remain, short of the
    // 3 the break and NUL need, while 79 leaves exactly 3. With 81, after the break only 3 remain,
    // below the 5 a group needs, so 57 of 60 bytes are consumed.
    const Case cases[] = {
        {57, 200, full.substr(0, 76) + "\r\n", 57},
        {57, 77, full.substr(0, 76), 57}, // no room for the break
        {57, 78, full.substr(0, 76), 57},
        {57, 79, full.substr(0, 76) + "\r\n", 57},
        {60, 81, full.substr(0, 76) + "\r\n", 57}, // no room for the next group
        {60, 200, full.substr(0, 76) + "\r\n" + full.substr(76), 60},
        {4, 10, coreutilsBase64(input.substr(0, 4)), 4}, // padded last group
        {4, 8, full.substr(0, 4), 3},                    // padded group does not fit
        {3, 4, "", 0},
        {0, 1, "", 0},
    };
    for (const auto& c : cases) {
        // '#' fill and the 99 preset show that the NUL and consumed are really written.
        std::vector<char> buffer(c.space, '#');
        uint64_t consumed = 99;
        const uint64_t written =
            encodeBase64X64(input.data(), c.inputLength, buffer.data(), c.space, consumed);
        EXPECT_EQ(std::string(buffer.data(), written), c.expected) << c.inputLength << "/" << c.space;
        EXPECT_EQ(buffer[written], '\0');
        EXPECT_EQ(consumed, c.consumed) << c.inputLength << "/" << c.space;
    }

    int intConsumed = -1;
    char small[16];
    // The int overload: 4 bytes become two groups, the second padded.
    EXPECT_EQ(encodeBase64("abcd", 4, small, sizeof small, intConsumed), 8);
    EXPECT_STREQ(small, "YWJjZA==");
    EXPECT_EQ(intConsumed, 4);
}

TEST(Base64, StringDecoders)
{
    struct Case {
        std::string input;
        std::string expected;
        bool ok;
    };
    const Case cases[] = {
        {"YWJj", "abc", true},
        {"YW Jj\n", "abc", true},
        {"\tYW\r\nJj ", "abc", true},
        {"YW*Jj", "abc", false},
        {"YW\xC1Jj", "abc", false}, // bytes above 0x7F are not Base64
        {"YWJ", "", true},          // incomplete last group dropped
        {"YQ==", "a", true},
        {"YWI=", "ab", true},
        {"YQ==YWJj", "aabc", true}, // decoding goes on after padding
        {"", "", true},
    };
    for (const auto& c : cases) {
        std::string out = "junk";
        // The same cases through all three string-decoder overloads, each into preset output.
        EXPECT_EQ(decodeBase64(c.input, out), c.ok) << c.input;
        EXPECT_EQ(out, c.expected) << c.input;
        std::string viaC = "junk";
        EXPECT_EQ(decodeBase64(c.input.c_str(), viaC), c.ok) << c.input;
        EXPECT_EQ(viaC, c.expected) << c.input;
        std::string viaRange = "junk";
        EXPECT_EQ(decodeBase64(c.input.begin(), c.input.end(), viaRange), c.ok) << c.input;
        EXPECT_EQ(viaRange, c.expected) << c.input;
    }
}

TEST(Base64, ChecksAndDecodedLength)
{
    struct Check {
        std::string text;
        bool strict;
        bool relaxed;
    };
    // White space fails even the relaxed check; "YQ=" passes only the relaxed one, since its
    // length is 3.
    const Check checks[] = {
        {"YQ==", true, true}, {"YQ=", false, true},   {"YQ== ", false, false},
        {"", true, true},     {"YQ*=", false, false}, {"YW\nJj", false, false},
    };
    for (const auto& c : checks) {
        EXPECT_EQ(isBase64(c.text, true), c.strict) << c.text;
        EXPECT_EQ(isBase64(c.text), c.relaxed) << c.text;
    }

    struct Length {
        std::string text;
        size_t length;
        bool valid;
    };
    const Length lengths[] = {
        {"YQ==", 1, true},    {"YWI=", 2, true},   {"YWJj", 3, true},   {"YWJ", 0, true},
        {"YW Jj\n", 3, true}, {"YW*Jj", 3, false}, {"YWJjYQ", 3, true}, {"", 0, true},
    };
    for (const auto& l : lengths) {
        // Preset to 77 so that the zero results show the count is really reset.
        size_t length = 77;
        EXPECT_EQ(base64DecodedDataLength(l.text, length), l.valid) << l.text;
        EXPECT_EQ(length, l.length) << l.text;
    }
}

TEST(Base64, BoundedDecoder)
{
    struct Case {
        std::string text;
        int space;
        std::string expected;
        int consumed;
    };
    // Space 7 fits both groups (4 for the first, then 4 of the 4 left); 6 leaves 3, so the second
    // is held back. "YWI=" needs 3, and "YQ==" fits in 2. The incomplete "ZA" is still counted as
    // consumed.
    const Case cases[] = {
        {"YWJjZGVm", 7, "abcdef", 8}, {"YWJjZGVm", 6, "abc", 8}, // the second group stays held back
        {"YWI=", 3, "ab", 4},         {"YWI=", 2, "", 4},
        {"YQ==", 2, "a", 4},          {"YWJjZA", 20, "abc", 6},
    };
    for (const auto& c : cases) {
        std::vector<char> buffer(static_cast<size_t>(c.space) + 1, '#');
        int consumed = -1;
        const int written = decodeBase64(c.text.c_str(), buffer.data(), c.space, consumed);
        EXPECT_EQ(std::string(buffer.data(), static_cast<size_t>(written)), c.expected)
            << c.text << "/" << c.space;
        EXPECT_EQ(buffer[static_cast<size_t>(written)], '\0');
        EXPECT_EQ(consumed, c.consumed) << c.text << "/" << c.space;

        uint64_t consumed64 = 0;
        // The 64-bit variant must agree on both the byte count and the consumed count.
        EXPECT_EQ(decodeBase64X64(c.text.c_str(), buffer.data(), static_cast<uint64_t>(c.space), consumed64),
                  static_cast<uint64_t>(written));
        EXPECT_EQ(consumed64, static_cast<uint64_t>(c.consumed));
    }

    int consumed = -1;
    char none[1];
    EXPECT_EQ(decodeBase64("YWJj", none, 0, consumed), 0);
    EXPECT_EQ(consumed, -1) << "no room: the consumed count is not written";

    // In place: the nine consumed characters include the space, and the result overwrites the
    // start of the text.
    char inPlace[] = "YWJj ZA==";
    EXPECT_EQ(decodeBase64(inPlace, nullptr, 0, consumed), 4);
    EXPECT_STREQ(inPlace, "abcd");
    EXPECT_EQ(consumed, 9);
}

TEST(Base64, ResumableDecoderKeepsItsStateAcrossCalls)
{
    Base64Stream state;
    char buffer[16];
    int consumed = -1;
    // The two sextets wait in state; nothing is written, but both characters count as consumed.
    EXPECT_EQ(decodeBase64Stream(&state, "YW", buffer, sizeof buffer, consumed), 0);
    EXPECT_EQ(consumed, 2);
    EXPECT_EQ(decodeBase64Stream(&state, "Jj", buffer, sizeof buffer, consumed), 3);
    EXPECT_STREQ(buffer, "abc");
    EXPECT_TRUE(state.ok);

    // A group held back for want of space comes out on the next call.
    Base64Stream held;
    // With 6 bytes the second group is held in the state, and an empty text on the next call
    // writes it out.
    EXPECT_EQ(decodeBase64Stream(&held, "YWJjZGVm", buffer, 6, consumed), 3);
    EXPECT_EQ(decodeBase64Stream(&held, "", buffer, sizeof buffer, consumed), 3);
    EXPECT_STREQ(buffer, "def");
    EXPECT_EQ(consumed, 0);

    Base64Stream bad;
    // '!' is skipped and clears ok; the remaining "YQ==" still decodes.
    decodeBase64Stream(&bad, "Y!Q==", buffer, sizeof buffer, consumed);
    EXPECT_FALSE(bad.ok);
    EXPECT_STREQ(buffer, "a");
}

TEST(Base64, StreamBufferLinesEndAndSync)
{
    std::stringbuf target;
    {
        // Lines of 4 characters with "\r\n" breaks.
        Base64StreamDecoderBuffer encoder(&target, 4, false);
        std::ostream out(&encoder);
        out << "abcd";
        // Writing "d" filled nothing new: it triggered overflow, which encoded "abc", so the flush
        // finds only one pending byte and leaves it.
        out.flush();
        EXPECT_EQ(target.str(), "YWJj\r\n") << "a complete group is written at a flush, the rest waits";
        EXPECT_TRUE(encoder.end());
        EXPECT_EQ(target.str(), "YWJj\r\nZA==\r\n");
        // Left pending when the scope ends.
        out << "e";
    }
    EXPECT_EQ(target.str(), "YWJj\r\nZA==\r\nZQ==\r\n") << "the destructor writes the last group";

    struct Decode {
        std::string encoded;
        std::string expected;
    };
    const Decode decodes[] = {
        {"YWJj\r\nZA==\r\n", "abcd"}, {"Y W\nJ*j", "abc"}, {"YWI", "ab"}, {"YQ", "a"}, {"Y", ""}, {"", ""},
    };
    for (const auto& d : decodes) {
        std::stringbuf source(d.encoded);
        Base64StreamDecoderBuffer decoder(&source);
        std::istream in(&decoder);
        const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(got, d.expected) << d.encoded;
    }
}
