/*
 * Tests output lengths, the refusal above INT_MAX, coverage of byte values and number ranges, that
 * constructing a Random leaves errno alone, and that uniqID stays distinct across four threads.
 */
#include "utils/crypto/random.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <set>
#include <thread>
#include <vector>

using zanto::utils::Random;
using zanto::utils::uniqID;

namespace {

bool isLowerHex(const std::string& s)
{
    return s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

} // namespace

TEST(Random, ByteStrings)
{
    Random random;
    std::string out = "old";
    EXPECT_EQ(random.getString(out, 0), "");
    EXPECT_EQ(random.getString(out, 16).size(), 16u);
    // INT_MAX + 1 is the first count getString refuses, which gives an empty string.
    EXPECT_EQ(random.getString(out, static_cast<size_t>(INT_MAX) + 1).size(), 0u);

    // Every byte value turns up in 64 KiB of random bytes (each is expected 256 times).
    random.getString(out, 65536);
    ASSERT_EQ(out.size(), 65536u);
    std::set<unsigned char> seen(out.begin(), out.end());
    // With 256 expected hits per value, a missing value is far too unlikely to make the test
    // flaky.
    EXPECT_EQ(seen.size(), 256u);

    std::string other;
    random.getString(other, 16);
    random.getString(out, 16);
    EXPECT_NE(out, other);
}

TEST(Random, HexTexts)
{
    Random random;
    std::string out;
    for (size_t n : {0, 1, 10, 32, 33, 40, 100}) {
        random.getAscii(out, n);
        EXPECT_EQ(out.size(), n);
        EXPECT_TRUE(isLowerHex(out)) << out;
    }
    std::string again;
    random.getAscii(out, 40);
    random.getAscii(again, 40);
    EXPECT_NE(out, again);
    // Characters 0 to 7 and 32 to 39 begin two separate digests, so equal slices would mean the
    // same bytes were hashed twice.
    EXPECT_NE(out.substr(0, 8), out.substr(32, 8)) << "each 32 characters come from their own digest";
}

TEST(Random, NumbersCoverTheirWholeRange)
{
    Random random;
    bool highBit32 = false, lowHalf32 = false, above32Bits = false, negativeInt = false, negativeChar = false;
    for (int i = 0; i < 200; ++i) {
        const unsigned int u = random.getUInt();
        // Over 200 rounds each flag is all but certain to be set; a getter that never set a high
        // bit would fail.
        highBit32 |= u >= 0x80000000u;
        lowHalf32 |= u < 0x80000000u;
        above32Bits |= random.getUInt64() > 0xFFFFFFFFull;
        negativeInt |= random.getInt() < 0 || random.getInt64() < 0;
        negativeChar |= random.getChar() < 0;
    }
    EXPECT_TRUE(highBit32 && lowHalf32 && above32Bits && negativeInt && negativeChar);
}

TEST(Random, ConstructionKeepsErrno)
{
    // Any errno the constructor's probe left behind would replace EDOM.
    errno = EDOM;
    Random random;
    EXPECT_EQ(errno, EDOM);
}

TEST(UniqID, LengthAndUniqueness)
{
    EXPECT_EQ(uniqID(0), "");
    const std::string eight = uniqID(8);
    EXPECT_EQ(eight.size(), 8u);
    EXPECT_TRUE(isLowerHex(eight));
    EXPECT_EQ(uniqID(32).size(), 32u);
    // The id is capped at the 32 hex characters of one MD5 digest.
    EXPECT_EQ(uniqID(100).size(), 32u);
    EXPECT_NE(uniqID(32), uniqID(32));
}

TEST(UniqID, ConcurrentCallsGiveDistinctIds)
{
    constexpr int kThreads = 4;
    constexpr int kPerThread = 200;
    std::vector<std::vector<std::string>> ids(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&ids, t] {
            for (int i = 0; i < kPerThread; ++i)
                ids[t].push_back(uniqID(32));
        });
    for (auto& thread : threads)
        thread.join();
    std::set<std::string> all;
    for (const auto& list : ids)
        all.insert(list.begin(), list.end());
    // 800 ids made at once by four threads must all differ.
    EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kPerThread));
}
