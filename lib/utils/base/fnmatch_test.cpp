/*
 * Tests the matcher with a table of cases run on narrow and widened strings, wide characters
 * outside Latin-1 with locale-dependent folding, 20000 random patterns compared with glibc
 * fnmatch, and the fileNameMatch and Windows forms. The random test leaves out the cases where the
 * library behaves differently from glibc on purpose, which the table lists at its end.
 */
#include "utils/base/fnmatch.h"

#include <fnmatch.h>
#include <gtest/gtest.h>

#include <clocale>
#include <random>
#include <string>

namespace zanto::utils {
namespace {

struct Case {
    const char* pattern;
    const char* string;
    int flags;
    // result is the expected fnmatch return: 0 for a match, 1 otherwise.
    int result;
};

const Case cases[] = {
    {"*.txt", "a.txt", 0, 0},
    {"*.txt", "a.TXT", 0, 1},
    {"*.txt", "a.TXT", FNM_IGNORE_CASE, 0},
    {"a?c", "abc", 0, 0},
    {"a?c", "ac", 0, 1},
    {"a*", "a/b", 0, 0},
    {"a*", "a/b", FNM_PATH_NAME, 1},
    {"a/*", "a/b", FNM_PATH_NAME, 0},
    {"a?b", "a/b", FNM_PATH_NAME, 1},
    {"a[/]b", "a/b", FNM_PATH_NAME, 1},
    {"*", ".hidden", FNM_LEAD_PERIOD, 1},
    {".*", ".hidden", FNM_LEAD_PERIOD, 0},
    {"?hidden", ".hidden", FNM_LEAD_PERIOD, 1},
    {"a/*", "a/.b", FNM_PATH_NAME | FNM_LEAD_PERIOD, 1},
    {"a/*", "a/.b", FNM_LEAD_PERIOD, 0},
    {"[a-c]x", "bx", 0, 0},
    {"[!a-c]x", "bx", 0, 1},
    {"[^a-c]x", "dx", 0, 0},
    {"[a-]", "-", 0, 0},
    {"[]a]", "]", 0, 0},
    {"[A-C]", "b", FNM_IGNORE_CASE, 0},
    {"[a-c]", "B", FNM_IGNORE_CASE, 0},
    {"[\\]]", "]", 0, 0},
    {"\\*", "*", 0, 0},
    {"\\*", "a", 0, 1},
    {"\\*", "\\a", FNM_NO_ESCAPE, 0},
    {"a\\", "a\\", 0, 0}, // a trailing backslash stands for itself
    {"**b", "aab", 0, 0},
    {"a*b*c", "axxbyyc", 0, 0},
    {"a*b*c", "axxbyy", 0, 1},
    // Where the library differs from glibc on purpose:
    {"[ab", "[ab", 0, 1},                                 // an unclosed class matches nothing
    {"*/?b", "a/.b", FNM_PATH_NAME | FNM_LEAD_PERIOD, 0}, // the period rule is cleared inside '*'
    {"[[:alpha:]]", "a", 0, 1},                           // no named character classes
};

TEST(FnMatch, Table)
{
    for (const auto& c : cases) {
        EXPECT_EQ(fnmatch(c.pattern, c.string, c.flags), c.result)
            << c.pattern << " / " << c.string << " / " << c.flags;
        // Every pattern and string in the table is ASCII, so widening byte by byte gives the same
        // text.
        std::wstring wp(c.pattern, c.pattern + strlen(c.pattern));
        std::wstring ws(c.string, c.string + strlen(c.string));
        EXPECT_EQ(fnmatch(wp.c_str(), ws.c_str(), c.flags), c.result) << c.pattern << " (wide)";
    }
}

TEST(FnMatch, WideCharactersBeyondLatin1)
{
    EXPECT_EQ(fnmatch(L"\u00e9t\u00e9*", L"\u00e9t\u00e9.txt", 0), 0);
    EXPECT_EQ(fnmatch(L"[\u0400-\u04ff]?", L"\u0416x", 0), 0);
    // Upper and lower case of one letter differ without FNM_IGNORE_CASE.
    EXPECT_EQ(fnmatch(L"\u0416", L"\u0436", 0), 1);
    // Case folding of wide characters follows the character type of the locale.
    std::string previous = setlocale(LC_CTYPE, nullptr);
    ASSERT_NE(setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
    EXPECT_EQ(fnmatch(L"\u0416*", L"\u0436x", FNM_IGNORE_CASE), 0);
    setlocale(LC_CTYPE, previous.c_str());
}

int glibcFlags(int flags)
{
    // The two flag sets have different values, so each bit is mapped to its glibc macro.
    return ((flags & FNM_NO_ESCAPE) ? FNM_NOESCAPE : 0) | ((flags & FNM_PATH_NAME) ? FNM_PATHNAME : 0) |
           ((flags & FNM_LEAD_PERIOD) ? FNM_PERIOD : 0) | ((flags & FNM_IGNORE_CASE) ? FNM_CASEFOLD : 0);
}

// Random well-formed patterns against glibc. Excluded are the cases where the library
// differs on purpose (unclosed classes and named classes are never generated; the
// period rule inside '*' only matters with both path-name and period flags).
TEST(FnMatch, AgreesWithGlibcOnSharedCases)
{
    // A fixed seed makes each run produce the same cases, so a failure can be repeated.
    std::mt19937 rng(777);
    // '.' and '/' are included to exercise the period and path-name rules.
    const std::string literals = "abA./";
    auto pick = [&](const std::string& from) { return from[rng() % from.size()]; };
    int compared = 0;
    for (int i = 0; i < 20000; ++i) {
        std::string pattern;
        int tokens = 1 + static_cast<int>(rng() % 5);
        for (int t = 0; t < tokens; ++t) {
            // Six choices, and cases 4 and 5 both fall to the default, so literals come twice as
            // often as each other token.
            switch (rng() % 6) {
            case 0:
                pattern += '*';
                break;
            case 1:
                pattern += '?';
                break;
            case 2: {
                pattern += '[';
                // Each class may be negated, holds a range or one character plus an optional
                // second one, and is always closed.
                if (rng() % 3 == 0) pattern += '!';
                pattern += (rng() % 2) ? std::string("a-b") : std::string(1, pick("aB."));
                if (rng() % 2) pattern += pick("Ab/");
                pattern += ']';
                break;
            }
            case 3:
                pattern += '\\';
                // A backslash is always followed by a character, so no pattern ends in one.
                pattern += pick("a*?");
                break;
            default:
                pattern += pick(literals);
            }
        }
        std::string string(rng() % 6, ' ');
        for (char& c : string)
            c = pick("abAB./");
        // Values 0 to 15 cover every combination of the four flag bits.
        int flags = static_cast<int>(rng() % 16);
        bool periodInStar =
            (flags & FNM_PATH_NAME) && (flags & FNM_LEAD_PERIOD) && pattern.find('*') != std::string::npos;
        if (periodInStar) continue;
        ++compared;
        // glibc returns a nonzero code on no match; it is turned into 1 to compare.
        int expected = ::fnmatch(pattern.c_str(), string.c_str(), glibcFlags(flags)) == 0 ? 0 : 1;
        ASSERT_EQ(fnmatch(pattern.c_str(), string.c_str(), flags), expected)
            << "pattern '" << pattern << "' string '" << string << "' flags " << flags;
    }
    // Makes sure skipping the star cases has not left too few comparisons.
    EXPECT_GT(compared, 10000);
}

TEST(FnMatch, FileNameMatchForms)
{
    EXPECT_TRUE(fileNameMatch(std::string("*.TXT"), std::string("a.txt"), true));
    EXPECT_FALSE(fileNameMatch(std::string("*.TXT"), std::string("a.txt"), false));
    // Escapes are off, so each backslash matches itself.
    EXPECT_TRUE(fileNameMatch("dir\\*", "dir\\x", false)); // no escapes in file names
    EXPECT_TRUE(fileNameMatch(std::wstring(L"*.LOG"), std::wstring(L"x.log"), true));
    EXPECT_FALSE(fileNameMatch(L"*.LOG", L"x.log", false));

    struct WinCase {
        const char* pattern;
        const char* name;
        bool match;
    } winCases[] = {
        {"*.*", "README", true}, {"abc.", "abc", true},  {"abc.", "abc.d", false}, {"x.*", "x", true},
        {"*.*", "a.b", true},    {"ab.*", "abc", false}, {"a.", "a.", true},       {".*", "", true},
    };
    for (const auto& c : winCases) {
        EXPECT_EQ(fileNameMatchWindows(std::string(c.pattern), std::string(c.name), false), c.match)
            << c.pattern << " / " << c.name;
        std::wstring wp(c.pattern, c.pattern + strlen(c.pattern));
        std::wstring wn(c.name, c.name + strlen(c.name));
        EXPECT_EQ(fileNameMatchWindows(wp, wn, false), c.match) << c.pattern << " (wide)";
    }
}

} // namespace
} // namespace zanto::utils
