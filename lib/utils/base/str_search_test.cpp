/*
 * Tests the exact and case-insensitive prefix checks, the search with and without a limit, the
 * failure table contents, and a randomized comparison of strinstr with a lower-cased
 * std::string::find.
 */
#include "utils/base/str_search.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace zanto::utils {
namespace {

TEST(StrSearch, PrefixTests)
{
    EXPECT_EQ(strbeginstr("abcdef", "abc"), 0);
    EXPECT_EQ(strbeginstr("ab", "abc"), -1);
    EXPECT_LT(strbeginstr("abd", "abe"), 0);
    EXPECT_GT(strbeginstr("abf", "abe"), 0);
    // strbeginstr compares bytes exactly, so a difference in case alone makes it non-zero.
    EXPECT_NE(strbeginstr("ABC", "abc"), 0);
    EXPECT_EQ(stribeginstr("ABCdef", "abc"), 0);
    EXPECT_EQ(stribeginstr("AB", "abc"), -1);
    // An empty prefix is a prefix of every string, the empty one included.
    EXPECT_EQ(strbeginstr("", ""), 0);
}

TEST(StrSearch, CaseInsensitiveSearch)
{
    const char* text = "Hello World";
    EXPECT_EQ(stristr(text, "WORLD"), text + 6);
    EXPECT_EQ(stristr(text, "lo w"), text + 3);
    EXPECT_EQ(stristr(text, "worlds"), nullptr);
    EXPECT_EQ(strinstr(text, "world", 5), nullptr);
    EXPECT_EQ(strinstr(text, "world", 11), text + 6);
    EXPECT_EQ(strinstr(text, "world", 10), nullptr); // the match must end within the limit
    EXPECT_EQ(strinstr(text, "hello", 0), text);
    // Fall-back through the table: the match starts inside an earlier partial match.
    const char* overlap = "aaAAb";
    // Each extra 'A' mismatches 'b' and falls back to matched length 1 rather than 0, which keeps
    // the match that starts at index 2.
    EXPECT_EQ(stristr(overlap, "aab"), overlap + 2);
    const char* periodic = "abaXabaBab";
    // At 'X' the partial "aba" falls back through lengths 1, 0 and -1 before restarting, and the
    // match is then found at index 4.
    EXPECT_EQ(stristr(periodic, "ABAB"), periodic + 4);
}

TEST(StrSearch, FailureTable)
{
    int32_t* table = kmp_compute_retarget("ababC");
    ASSERT_NE(table, nullptr);
    // Entry i + 1 is the longest proper border of the first i + 1 characters: "abab" has border
    // "ab" of length 2, and no border of "ababC" ends in 'C', so the last entry is 0.
    const int32_t expected[] = {-1, 0, 0, 1, 2, 0};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(table[i], expected[i]) << i;
    kmp_free_retarget(table);

    int64_t* folded = kmp_compute_retarget_x64("aAa");
    ASSERT_NE(folded, nullptr);
    // Borders are computed on folded characters, so "aAa" has a border of length 2.
    EXPECT_EQ(folded[3], 2);
    kmp_free_retarget_x64(folded);
}

// The one-pass search against the obvious quadratic one on random texts over a small alphabet.
TEST(StrSearch, AgreesWithBruteForce)
{
    std::mt19937 rng(12345);
    const std::string alphabet = "abAB";
    auto randomText = [&](size_t maxLength) {
        // Lengths run from 0 to maxLength inclusive, and the two letters in both cases make
        // repeats and partial matches frequent.
        std::string s(rng() % (maxLength + 1), ' ');
        for (char& c : s)
            c = alphabet[rng() % alphabet.size()];
        return s;
    };
    auto lower = [](std::string s) {
        for (char& c : s)
            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        return s;
    };
    for (int i = 0; i < 5000; ++i) {
        std::string text = randomText(20);
        std::string pattern = randomText(5);
        if (pattern.empty()) continue;
        size_t limit = rng() % 24;
        size_t at = lower(text).find(lower(pattern));
        // A limit of 0 means no limit; otherwise the first occurrence must end within it, at +
        // pattern.size() <= limit. No later occurrence can end earlier, so the first one decides.
        bool inLimit = at != std::string::npos && (limit == 0 || at + pattern.size() <= limit);
        const char* hit = strinstr(text.c_str(), pattern.c_str(), limit);
        if (inLimit)
            EXPECT_EQ(hit, text.c_str() + at) << text << " / " << pattern << " / " << limit;
        else
            EXPECT_EQ(hit, nullptr) << text << " / " << pattern << " / " << limit;
    }
}

} // namespace
} // namespace zanto::utils
