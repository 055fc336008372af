/*
 * Tests the status-text lookup and the two kinds of sequence counter. A table of codes checks both
 * the boolean result and the text written. Three refusal codes must give three different texts.
 * SeqId is checked on a fresh counter, on the two process-wide counters, and with four threads
 * drawing from one counter at once.
 */
#include "status_texts.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace vpn {
namespace {

TEST(StatusTexts, CodesAndTheirTexts)
{
    struct Case {
        int code;
        bool known;
        const char* text;
    };
    const Case cases[] = {
        {10, true, "Connection established successfully"},
        {120, true, "SSL error"},
        {142, true, "Connection closed by a remote peer"},
        {144, true, "The response received is not 'OK'"},
        {167, true, "Unable to establish data tunnel (UDP traffic is probably blocked)"},
        {226, true, "Connection from your IP address already exists on the VPN server"},
        {255, true, "Unknown error"},
        {0, false, "Unknown error"},
        {121, false, "Unknown error"},
        {153, false, "Unknown error"},
        {-1, false, "Unknown error"},
    };
    for (const Case& c : cases) {
        // The text starts as "previous", so every case, unknown codes included, shows that the
        // lookup overwrites the text rather than leaving it.
        std::string text = "previous";
        EXPECT_EQ(getStatusString(text, c.code), c.known) << c.code;
        EXPECT_EQ(text, c.text) << c.code;
    }
}

TEST(StatusTexts, ServerRefusalsHaveDistinctTexts)
{
    std::set<std::string> texts;
    for (int code : {154, 155, 156}) {
        std::string text;
        EXPECT_TRUE(getStatusString(text, code));
        EXPECT_NE(text.find("refused"), std::string::npos) << text;
        texts.insert(text);
    }
    // A set of size three proves that the three refusal codes give pairwise different texts.
    EXPECT_EQ(texts.size(), 3u);
}

TEST(SeqId, CountersStartAtOneAndCountApart)
{
    SeqId fresh;
    EXPECT_EQ(fresh.id(), 1u);
    EXPECT_EQ(fresh.id(), 2u);

    // The global counters are shared with the rest of the process, so only the step between two
    // draws is checked, not absolute values. The connection counter still advancing by exactly one
    // after a route draw also shows that drawing from one counter does not move the other.
    const uint32_t connection = g_vpnConnectionSeqId().id();
    const uint32_t route = g_vpnRouteSeqId().id();
    EXPECT_EQ(g_vpnConnectionSeqId().id(), connection + 1);
    EXPECT_EQ(g_vpnRouteSeqId().id(), route + 1);
}

TEST(SeqId, ThreadsNeverDrawTheSameIdentifier)
{
    SeqId counter;
    constexpr int kThreads = 4;
    constexpr int kEach = 2000;
    std::vector<std::vector<uint32_t>> drawn(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i)
                drawn[t].push_back(counter.id());
        });
    }
    for (auto& thread : threads)
        thread.join();
    std::set<uint32_t> all;
    for (const auto& ids : drawn)
        all.insert(ids.begin(), ids.end());
    // There are 8000 draws in all. With no duplicates the set keeps every draw, and a smallest of
    // 1 and a largest of 8000 pin them to exactly 1..8000, so no identifier was skipped or
    // repeated.
    EXPECT_EQ(all.size(), size_t{kThreads * kEach});
    EXPECT_EQ(*all.begin(), 1u);
    EXPECT_EQ(*all.rbegin(), uint32_t{kThreads * kEach});
}

} // namespace
} // namespace vpn
