/*
 * Checks the string helpers against Python's UTF-8 codec as an oracle, and against fixed examples.
 * askPython sends each sample to python3 as a hex line and parses one answer line per sample. The
 * first two tests compare isUtf8, fixUtf8, the wide conversions, getUtf8Length, fixUtf8Tail and
 * utf8StrCpy with those answers. The remaining tests pin malformed tails, buffer conversions, the
 * ASCII checks and the text transformations with literal expectations.
 */
#include "string_helpers.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <vector>

namespace {

using zt::test::fromHex;
using zt::test::toHex;

// Python's own UTF-8 codec is the oracle: for each input (hex) it prints whether the input is
// valid UTF-8, the input with invalid bytes dropped, that text as UTF-32LE (wchar_t here), and
// for each cut of the input the length of its longest prefix that decodes.
const char* const kOracle = R"(
import sys
for line in sys.stdin.read().split():
    data = b'' if line == '-' else bytes.fromhex(line)
    try:
        data.decode('utf-8')
        valid = 1
    except UnicodeDecodeError:
        valid = 0
    text = data.decode('utf-8', 'ignore')
    cuts = []
    for n in range(len(data) + 1):
        k = n
        while k > 0:
            try:
                data[:k].decode('utf-8')
                break
            except UnicodeDecodeError:
                k -= 1
        cuts.append(str(k))
    print(valid, text.encode('utf-8').hex() or '-', text.encode('utf-32-le').hex() or '-', ','.join(cuts))
)";

struct OracleAnswer {
    bool valid;
    std::string fixed;
    std::wstring wide;
    // This holds one entry per cut length from 0 to the text's size, so it has size + 1 entries.
    std::vector<int> longestPrefix; // by cut length
};

std::string bytesOf(const std::string& hex)
{
    const auto bytes = fromHex(hex);
    return std::string(bytes.begin(), bytes.end());
}

std::vector<OracleAnswer> askPython(const std::vector<std::string>& inputs)
{
    std::string input;
    for (const auto& text : inputs)
        input += (text.empty() ? std::string("-") : toHex(text)) + "\n";
    const std::string out = zt::test::runOrFail({"/usr/bin/python3", "-c", kOracle}, input);
    std::vector<OracleAnswer> answers;
    std::istringstream lines(out);
    int valid;
    std::string fixedHex, wideHex, cuts;
    // The oracle prints "-" for an empty hex field for the same reason: >> stops at whitespace, so
    // an empty field would shift the columns.
    while (lines >> valid >> fixedHex >> wideHex >> cuts) {
        OracleAnswer answer;
        answer.valid = valid == 1;
        answer.fixed = fixedHex == "-" ? "" : bytesOf(fixedHex);
        const std::string wideBytes = wideHex == "-" ? "" : bytesOf(wideHex);
        // The oracle's bytes are UTF-32LE, so this reinterpretation matches only where wchar_t is
        // four little-endian bytes, as the script's comment states.
        answer.wide.assign(reinterpret_cast<const wchar_t*>(wideBytes.data()), wideBytes.size() / sizeof(wchar_t));
        std::istringstream cutList(cuts);
        // The cuts are joined by commas without spaces, so the whole list arrives as a single
        // token.
        for (std::string cut; std::getline(cutList, cut, ',');)
            answer.longestPrefix.push_back(std::stoi(cut));
        answers.push_back(answer);
    }
    return answers;
}

const std::vector<std::string>& samples()
{
    // A function-local static, so both tests share one list that is built on first use.
    static const std::vector<std::string> texts{
        "",
        "plain ascii",
        "\xC3\xA9t\xC3\xA9",                  // été
        "\xE2\x82\xAC 5",                     // € 5
        "a\xF0\x9F\x98\x80z",                 // a😀z
        "\xD0\x9F\xD1\x80\xD0\xB8",           // При
        "bad \xFF byte",                      // invalid byte
        "cut \xE2\x82",                       // unfinished character at the end
        "\xC0\xAF overlong",                  // overlong slash
        "\xED\xA0\x80 surrogate",             // UTF-16 surrogate
        "\x80 lone continuation",
        "x\xF0\x9F\x98",                      // unfinished 4-byte character
    };
    return texts;
}

TEST(StringHelpers, Utf8RepairAndWideConversionsMatchPython)
{
    const auto answers = askPython(samples());
    // ASSERT ends the test if python3 answered fewer lines than there are samples, before answers
    // is indexed past its end.
    ASSERT_EQ(answers.size(), samples().size());
    for (size_t i = 0; i < samples().size(); ++i) {
        const std::string& text = samples()[i];
        const OracleAnswer& answer = answers[i];
        SCOPED_TRACE(toHex(text));
        EXPECT_EQ(isUtf8(text), answer.valid);
        EXPECT_EQ(fixUtf8(text), answer.fixed);

        std::wstring wide;
        if (answer.valid) {
            ASSERT_NE(utf8ToUnicode(text, wide), nullptr);
            EXPECT_EQ(wide, answer.wide);
            std::string back;
            ASSERT_NE(unicodeToUtf8(wide, back), nullptr);
            // Converting back to UTF-8 must restore the exact original bytes.
            EXPECT_EQ(back, text);
            // The local charset is UTF-8.
            std::string local;
            ASSERT_NE(unicodeToAnsi(wide, local), nullptr);
            EXPECT_EQ(local, text);
            std::wstring fromLocal;
            ASSERT_NE(ansiToUnicode(text, fromLocal), nullptr);
            // This comparison holds only because the local charset is UTF-8.
            EXPECT_EQ(fromLocal, answer.wide);
        } else {
            EXPECT_EQ(utf8ToUnicode(text, wide), nullptr);
        }
    }
}

TEST(StringHelpers, CutsNeverEndInsideACharacter)
{
    const auto answers = askPython(samples());
    ASSERT_EQ(answers.size(), samples().size());
    for (size_t i = 0; i < samples().size(); ++i) {
        const std::string& text = samples()[i];
        // Only valid samples are cut. For them the longest decodable prefix depends only on the
        // final character, which is all that getUtf8Length inspects; malformed tails are pinned in
        // MalformedTails.
        if (!answers[i].valid) continue;
        for (size_t n = 0; n <= text.size(); ++n) {
            SCOPED_TRACE(toHex(text) + " cut at " + std::to_string(n));
            const int expected = answers[i].longestPrefix[n];
            EXPECT_EQ(getUtf8Length(text.data(), static_cast<int>(n)), expected);

            std::string buffer = text.substr(0, n);
            // The appended zero lets strlen measure where fixUtf8Tail put its terminator; when
            // nothing is cut, this zero stays at n.
            buffer.push_back('\0');
            EXPECT_TRUE(fixUtf8Tail(buffer.data(), static_cast<int>(n)));
            EXPECT_EQ(std::strlen(buffer.c_str()), static_cast<size_t>(expected));

            // dst has n + 1 bytes filled with 'x', so utf8StrCpy copies at most n bytes, and a
            // missing terminator would show as trailing x's. Example: "été" at n = 1 copies \xC3,
            // which is cut, leaving "".
            std::vector<char> dst(n + 1, 'x');
            utf8StrCpy(dst.data(), text.c_str(), dst.size());
            EXPECT_EQ(std::string(dst.data()), text.substr(0, static_cast<size_t>(expected)));
        }
    }
}

TEST(StringHelpers, MalformedTails)
{
    struct Case {
        const char* text;
        int expected;
    };
    // "a\xF0\x80\x80\x80\x80" has four continuation bytes, one more than allowed, so it gives -1.
    // "ab\xE2\x82" has a lead that announces two continuation bytes but only one follows, so it is
    // cut before the lead, at 2.
    const Case cases[] = {
        {"\x80", -1},                 // a continuation byte alone
        {"a\xF0\x80\x80\x80\x80", -1}, // four continuation bytes
        {"ab\xC3", 2},                // a lead byte alone is cut
        {"ab\xE2\x82", 2},            // lead of three bytes with one continuation
    };
    for (const Case& c : cases) {
        const int length = static_cast<int>(std::strlen(c.text));
        EXPECT_EQ(getUtf8Length(c.text, length), c.expected) << toHex(std::string(c.text));
        std::string buffer(c.text);
        // fixUtf8Tail must succeed exactly when the expected length is not -1.
        EXPECT_EQ(fixUtf8Tail(buffer.data(), length), c.expected >= 0);
        if (c.expected < 0) {
            EXPECT_EQ(buffer, c.text); // left as it was
        }
    }
}

TEST(StringHelpers, CopyOfAMalformedTailIsRepaired)
{
    // The copy is nothing but stray continuation bytes: it is made again from the repaired text.
    char dst[4];
    utf8StrCpy(dst, "\x80\x80\x80\x80 end", sizeof dst);
    EXPECT_STREQ(dst, " en");
    // A two-byte character does not fit into two bytes: nothing of it is copied.
    char small[2];
    utf8StrCpy(small, "\xC3\xA9", sizeof small);
    EXPECT_STREQ(small, "");
}

TEST(StringHelpers, BufferConversions)
{
    char buffer[8];
    // "été" is 5 bytes, which fits into 8 with room for the terminator.
    EXPECT_EQ(ansiToUtf8("\xC3\xA9t\xC3\xA9", buffer, sizeof buffer), 5u);
    EXPECT_STREQ(buffer, "\xC3\xA9t\xC3\xA9");
    // Cut to the buffer and always terminated.
    EXPECT_EQ(utf8ToAnsi("0123456789", buffer, sizeof buffer), 7u);
    EXPECT_STREQ(buffer, "0123456");

    // The whole length is returned; the buffer holds what fits.
    EXPECT_EQ(unicodeToUtf8(L"\u00e9t\u00e9 ok", buffer, 4), 8u);
    EXPECT_STREQ(buffer, "\xC3\xA9t");
    // With no buffer, only the length of the converted text is returned.
    EXPECT_EQ(unicodeToUtf8(L"abc", nullptr, 0), 3u);

    wchar_t wide[4];
    // Size 4 copies "abcd", then zeroing the last element leaves "abc"; the full length 6 is still
    // returned.
    EXPECT_EQ(utf8ToUnicode("abcdef", wide, 4), 6u);
    EXPECT_EQ(std::wstring(wide), L"abc");
    // The single 4-byte character is one wchar_t here, so 1 is returned.
    EXPECT_EQ(utf8ToUnicode("\xF0\x9F\x98\x80", wide, 4), 1u);
    EXPECT_EQ(std::wstring(wide), L"\U0001F600");
    // Invalid UTF-8 fails the conversion and gives 0.
    EXPECT_EQ(utf8ToUnicode("bad \xFF", wide, 4), 0u);
}

TEST(StringHelpers, AsciiTests)
{
    EXPECT_TRUE(isAscii("plain", 5));
    EXPECT_FALSE(isAscii("caf\xC3\xA9", 5));
    EXPECT_TRUE(isAscii("caf\xC3\xA9", 3));     // stops at the length
    EXPECT_TRUE(isAscii("ok\0\xC3\xA9", 5));    // and at a zero byte
    char text[] = "a\xC3\xA9z\0\xFF";
    // sizeof text is 7, counting the bytes after the embedded zero. Filtering stops at that zero,
    // so the 0xFF at index 5 survives.
    EXPECT_TRUE(filterNonAscii(text, sizeof text, '?'));
    EXPECT_STREQ(text, "a??z");
    EXPECT_EQ(static_cast<unsigned char>(text[5]), 0xFF);
    char clean[] = "clean";
    EXPECT_FALSE(filterNonAscii(clean, sizeof clean, '?'));
}

TEST(StringHelpers, TextTransformations)
{
    struct SafeCase {
        const char* in;
        const char* out;
    };
    const SafeCase safe[] = {
        {"plain", "plain"},
        {"a\\b\"c", "a\\\\b\\\"c"},
        {"\\\"", "\\\\\\\""},
        {"", ""},
    };
    for (const SafeCase& c : safe) {
        std::string out = "old";
        makeSafeString(out, c.in);
        EXPECT_EQ(out, c.out) << c.in;
    }

    EXPECT_EQ(fixNewLines("a\r\nb\nc"), "a\r b c");
    EXPECT_EQ(stripNamespace("a:b:c"), "c");
    EXPECT_EQ(stripNamespace("plain"), "plain");
    EXPECT_EQ(stripNamespace("trailing:"), "");

    std::map<std::string, std::string> query;
    // "c%3Dd" is decoded only after the split, giving key "c=d". In its value "+" becomes a space
    // and %26 becomes "&". The second a=2 replaces a=1.
    parseQueryString(query, "a=1&b&a=2&c%3Dd=x+y%26z&e=f=g");
    EXPECT_EQ(query, (std::map<std::string, std::string>{
                         {"a", "2"}, {"b", ""}, {"c=d", "x y&z"}, {"e", "f=g"}}));
}

} // namespace
