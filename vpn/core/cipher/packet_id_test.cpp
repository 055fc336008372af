/*
 * Tests the replay window through checkId alone. It runs scripted sequences of ids with their
 * expected accept or drop, a reset, and random sequences compared with a model built on a set.
 * Scripted steps only check whether checkId returned kNone, while the model test checks the exact
 * reason.
 */
#include "core/cipher/packet_id.h"

#include <cstdint>
#include <random>
#include <set>

#include <gtest/gtest.h>

namespace {

struct Step {
    std::uint32_t id;
    bool accepted;
};

// The window keeps its state from step to step, and a failure names the id that broke.
void runSteps(vpncore::PacketId& window, std::initializer_list<Step> steps)
{
    for (const Step& s : steps)
        EXPECT_EQ(window.checkId(s.id) == vpncore::DropReason::kNone, s.accepted) << "id " << s.id;
}

TEST(PacketId, AcceptsEachIdOnceWithinTheWindow)
{
    struct Case {
        const char* name;
        std::initializer_list<Step> steps;
    };
    // In the jump of 63, 98 is too old at 163 because 98 + 64 <= 163, while 101 is accepted
    // because its slot was cleared. At the top, 0xFFFFFFBF is the last id allowed, 0xFFFFFF7F is
    // 64 below it and too old, and 0xFFFFFF80 is 63 below and kept.
    const Case cases[] = {
        {"in order, then duplicates", {{1, true}, {2, true}, {3, true}, {2, false}, {3, false}, {1, false}}},
        {"zero is a duplicate while it is the highest", {{0, false}, {1, true}, {0, true}, {0, false}}},
        {"out of order within 64", {{10, true}, {5, true}, {7, true}, {5, false}, {9, true}, {10, false}}},
        {"too old", {{100, true}, {36, false}, {37, true}, {37, false}}},
        {"jump of 63 clears the ids between",
         {{100, true},
          {98, true},
          {163, true},
          {101, true},
          {162, true},
          {100, false},
          {99, false},
          {98, false}}},
        {"jump of 64 clears the whole window", {{100, true}, {164, true}, {101, true}, {100, false}}},
        {"top of the range",
         {{0xFFFFFFBF, true},
          {0xFFFFFFC0, false},
          {0xFFFFFFFF, false},
          {0xFFFFFFBE, true},
          {0xFFFFFF7F, false},
          {0xFFFFFF80, true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh window.
        vpncore::PacketId window;
        runSteps(window, c.steps);
    }
}

TEST(PacketId, ResetStartsAgain)
{
    vpncore::PacketId window;
    // 1 is too old after 500. After the reset it is new again.
    runSteps(window, {{500, true}, {1, false}});
    window.reset();
    EXPECT_EQ(window.highestId(), 0u);
    runSteps(window, {{1, true}, {500, true}});
}

// The window against an obvious model: a set of every id seen and the highest.
TEST(PacketId, MatchesModelOnRandomSequences)
{
    // A fixed seed makes each run replay the same sequences.
    std::mt19937 rng(1234);
    for (int round = 0; round < 200; ++round) {
        vpncore::PacketId window;
        std::set<std::uint32_t> seen;
        std::uint32_t highest = 0;
        // Half the rounds run near the top of the range.
        if (round % 2) {
            // Starting high lets ids drift into the refused range at the top.
            ASSERT_EQ(window.checkId(0xFFFFF000u), vpncore::DropReason::kNone);
            seen.insert(highest = 0xFFFFF000u);
        }
        for (int i = 0; i < 500; ++i) {
            // Unsigned arithmetic: offsets run from -70 to 79 modulo 2^32, so with highest at 0 a
            // negative offset wraps to an id near the top, which must come out as too high.
            std::uint32_t id = highest + static_cast<std::uint32_t>(rng() % 150) - 70;
            if (rng() % 10 == 0) id = highest + rng() % 5000 - 2500;
            using vpncore::DropReason;
            // The checks run in the same order as in checkId. id + 64 can't wrap here, because
            // larger ids are caught by the first test.
            const DropReason expected = id >= 0xFFFFFFC0u                 ? DropReason::kIdTooHigh
                                        : id + 64 <= highest              ? DropReason::kTooOld
                                        : id == highest || seen.count(id) ? DropReason::kReplayed
                                                                          : DropReason::kNone;
            ASSERT_EQ(window.checkId(id), expected)
                << "round " << round << " id " << id << " highest " << highest;
            // The model moves only on acceptance, just as the window does.
            if (expected == DropReason::kNone) {
                seen.insert(id);
                if (id > highest) highest = id;
            }
        }
    }
}

} // namespace
