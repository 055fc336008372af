// Local network and route detection over routing tables the recording stand-in of the iph
// functions answers with.
#include "core/facade/local_routes.h"
#include "core/iph/fake_iph.h"
#include "test_support.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <random>

namespace iph {
// Found by argument lookup from the tests' comparisons.
bool operator==(const RtEntry& a, const RtEntry& b)
{
    // Compares the same four fields as sameRoute; the fifth field, which route() always sets to 0,
    // is left out.
    return a.network == b.network && a.mask == b.mask && a.gateway == b.gateway && a.ifIndex == b.ifIndex;
}
} // namespace iph

namespace vpncore {
namespace {

using zt::test::ipv4;

// Builds an entry from dotted text, with the fifth field set to 0.
iph::RtEntry route(const char* network, const char* mask, const char* gateway, std::uint32_t ifIndex)
{
    return iph::RtEntry{ipv4(network), ipv4(mask), ipv4(gateway), ifIndex, 0};
}

class LocalRoutesTest : public ::testing::Test {
protected:
    // Resetting both before and after keeps one test's routes and set results out of the next.
    void SetUp() override { iph::fake::reset(); }
    void TearDown() override { iph::fake::reset(); }
};

TEST_F(LocalRoutesTest, MasksOrderByPrefixLength)
{
    const char* ascending[] = {"0.0.0.0",         "128.0.0.0",       "255.0.0.0",      "255.128.0.0",
                               "255.254.0.0",     "255.255.0.0",     "255.255.128.0",  "255.255.255.0",
                               "255.255.255.128", "255.255.255.254", "255.255.255.255"};
    // Each mask must rank strictly above the one before it, including partial bytes such as 128
    // and 254 as well as whole bytes.
    for (std::size_t i = 1; i < std::size(ascending); ++i)
        EXPECT_LT(maskOrder(ipv4(ascending[i - 1])), maskOrder(ipv4(ascending[i]))) << ascending[i];
}

TEST_F(LocalRoutesTest, BestRouteIsTheLongestPrefixAndCanSkipOne)
{
    const iph::RtEntry wide = route("10.0.0.0", "255.0.0.0", "192.168.1.1", 2);
    const iph::RtEntry narrow = route("10.1.0.0", "255.255.0.0", "192.168.1.1", 2);
    const iph::RtEntry other = route("10.1.0.0", "255.255.0.0", "192.168.2.1", 3);
    const iph::RtEntry fallback = route("0.0.0.0", "0.0.0.0", "192.168.1.254", 2);
    iph::fake::setRoutes({fallback, wide, narrow, other});

    iph::RtEntry found{};
    ASSERT_TRUE(findBestRoute(ipv4("10.1.2.3"), found, nullptr));
    EXPECT_EQ(found, narrow) << "the first of two equal masks";
    ASSERT_TRUE(findBestRoute(ipv4("10.1.2.3"), found, &narrow));
    EXPECT_EQ(found, other);
    ASSERT_TRUE(findBestRoute(ipv4("10.2.0.1"), found, nullptr));
    EXPECT_EQ(found, wide);
    ASSERT_TRUE(findBestRoute(ipv4("8.8.8.8"), found, nullptr));
    EXPECT_EQ(found, fallback);
    // The first read asked only to skip broadcast routes.
    EXPECT_EQ(iph::fake::calls("rtList")[0].args, std::vector<std::uint32_t>{iph::kSkipBroadcast});

    iph::fake::setRoutes({wide});
    EXPECT_FALSE(findBestRoute(ipv4("8.8.8.8"), found, nullptr));
    iph::fake::setResult("rtList", iph::kSyscallFailed);
    EXPECT_FALSE(findBestRoute(ipv4("10.1.2.3"), found, nullptr));
}

TEST_F(LocalRoutesTest, ExactRouteNeedsNetworkAndMask)
{
    const iph::RtEntry narrow = route("10.1.0.0", "255.255.0.0", "0.0.0.0", 2);
    iph::fake::setRoutes({route("10.0.0.0", "255.0.0.0", "0.0.0.0", 2), narrow});
    iph::RtEntry found{};
    ASSERT_TRUE(findExactRoute(ipv4("10.1.0.0"), ipv4("255.255.0.0"), found));
    EXPECT_EQ(found, narrow);
    // Network and mask must both agree: the longer mask and the other network each miss.
    EXPECT_FALSE(findExactRoute(ipv4("10.1.0.0"), ipv4("255.255.255.0"), found));
    EXPECT_FALSE(findExactRoute(ipv4("10.2.0.0"), ipv4("255.255.0.0"), found));
}

TEST_F(LocalRoutesTest, LocalRoutesLeaveOutCoveredNetworksAndDefaultInterfaces)
{
    iph::fake::setRoutes({
        route("10.1.0.0", "255.255.0.0", "0.0.0.0", 2), // inside 10/8 of the same list
        route("10.0.0.0", "255.0.0.0", "0.0.0.0", 2),
        route("192.168.5.0", "255.255.255.0", "0.0.0.0", 4), // interface 4 carries the default route
        route("0.0.0.0", "0.0.0.0", "192.168.5.1", 4),
        route("172.16.0.0", "255.255.0.0", "0.0.0.0", 5), // left out by the caller
        route("192.168.9.0", "255.255.255.0", "0.0.0.0", 6),
        route("192.168.9.0", "255.255.255.0", "0.0.0.0", 7), // equal masks: both stay
    });
    std::vector<iph::RtEntry> local;
    ASSERT_TRUE(getLocalRoutes(local, {5}));
    // The output follows the stable sort: shortest mask first, with ties in table order.
    EXPECT_EQ(local, (std::vector<iph::RtEntry>{route("10.0.0.0", "255.0.0.0", "0.0.0.0", 2),
                                                route("192.168.9.0", "255.255.255.0", "0.0.0.0", 6),
                                                route("192.168.9.0", "255.255.255.0", "0.0.0.0", 7)}));
    // This reader also asks to skip loopback routes.
    EXPECT_EQ(iph::fake::calls("rtList")[0].args,
              std::vector<std::uint32_t>{iph::kSkipBroadcast | iph::kSkipLoopback});

    iph::fake::setResult("rtList", iph::kSyscallFailed);
    EXPECT_FALSE(getLocalRoutes(local, {}));
    // Failure still clears the output vector.
    EXPECT_TRUE(local.empty());
}

// Checked against what the result must mean rather than against the steps that make it.
TEST_F(LocalRoutesTest, LocalRoutesOnRandomTablesCoverEveryLocalRouteOnce)
{
    // A fixed seed keeps every run on the same 300 tables.
    std::mt19937 random(20261213);
    for (int round = 0; round < 300; ++round) {
        std::vector<iph::RtEntry> table;
        const int size = 1 + int(random() % 12);
        for (int i = 0; i < size; ++i) {
            // About one route in five is a default route; the rest have prefixes from 8 to 32.
            const unsigned prefix = random() % 5 == 0 ? 0 : 8 + random() % 25;
            // htonl turns the host-order mask into the stored network order; a prefix of 32 shifts
            // by 0.
            const std::uint32_t mask = prefix == 0 ? 0 : htonl(~0u << (32 - prefix));
            // Few distinct first bytes, so that networks nest often.
            const std::uint32_t network = htonl((10u + random() % 2) << 24 | (random() & 0x00ff00ffu)) & mask;
            // Interfaces run from 1 to 4; interface 1 is the one the caller skips.
            table.push_back(iph::RtEntry{network, mask, 0, 1 + std::uint32_t(random() % 4), 0});
        }
        iph::fake::setRoutes(table);
        const std::set<std::uint32_t> skip{1};
        std::vector<iph::RtEntry> local;
        ASSERT_TRUE(getLocalRoutes(local, skip));

        // The expected exclusions come from the whole table, independent of the order in which
        // getLocalRoutes visits routes.
        std::set<std::uint32_t> excluded = skip;
        for (const iph::RtEntry& r : table)
            if (r.mask == 0) excluded.insert(r.ifIndex);
        auto contains = [](const iph::RtEntry& outer, const iph::RtEntry& inner) {
            return maskOrder(outer.mask) < maskOrder(inner.mask) &&
                   ((outer.network ^ inner.network) & outer.mask) == 0;
        };
        // No listed route may use an excluded interface, and none may lie strictly inside another
        // listed one.
        for (const iph::RtEntry& r : local) {
            EXPECT_FALSE(excluded.count(r.ifIndex));
            for (const iph::RtEntry& o : local)
                EXPECT_FALSE(contains(o, r)) << "a listed network inside another";
        }
        // Every route on a kept interface must be listed itself or lie inside a listed one; o == r
        // also admits duplicate table rows.
        for (const iph::RtEntry& r : table) {
            if (excluded.count(r.ifIndex)) continue;
            const bool listed = std::any_of(local.begin(), local.end(),
                                            [&](const iph::RtEntry& o) { return o == r || contains(o, r); });
            EXPECT_TRUE(listed) << "a local route neither listed nor covered";
        }
    }
}

TEST_F(LocalRoutesTest, NetworkIsLocalMatchRules)
{
    const std::vector<iph::RtEntry> routes{
        route("0.0.0.0", "0.0.0.0", "192.168.1.1", 2),   // network 0: never a match
        route("10.20.0.0", "255.255.0.0", "0.0.0.0", 9), // through the left-out interface
        route("10.30.5.0", "255.255.255.0", "0.0.0.0", 2),
        route("172.16.0.0", "255.240.0.0", "0.0.0.0", 3),
    };
    struct Case {
        const char* network;
        const char* mask;
        unsigned match;
        bool local;
    } cases[] = {
        {"10.30.5.0", "255.255.255.0", 0, true}, // equal always matches
        {"10.30.0.0", "255.255.0.0", 0, false},
        {"10.30.0.0", "255.255.0.0", kMatchInside, true}, // a route inside it
        {"10.30.0.0", "255.255.0.0", kMatchContains, false},
        {"172.16.8.0", "255.255.255.0", kMatchInside, false},
        {"172.16.8.0", "255.255.255.0", kMatchContains, true}, // a route containing it
        {"10.20.1.0", "255.255.255.0", kMatchInside | kMatchContains, false},
        {"192.168.0.0", "255.255.255.0", kMatchInside | kMatchContains, false},
    };
    for (const Case& c : cases) {
        iph::RtEntry found{};
        EXPECT_EQ(networkIsLocal(routes, ipv4(c.network), ipv4(c.mask), 9, c.match, found), c.local)
            << c.network << "/" << c.mask << " match " << c.match;
    }
}

TEST_F(LocalRoutesTest, DetectedNetworkIsFreeAndInsideACandidate)
{
    std::vector<iph::RtEntry> taken{
        route("10.189.0.0", "255.255.0.0", "0.0.0.0", 2), route("10.253.0.0", "255.255.128.0", "0.0.0.0", 2),
        route("172.26.7.0", "255.255.255.0", "0.0.0.0", 2), route("172.24.0.0", "255.252.0.0", "0.0.0.0", 3)};
    iph::fake::setRoutes(taken);
    for (int round = 0; round < 50; ++round) {
        std::uint32_t network = 0;
        std::uint32_t mask = 0;
        iph::RtEntry clash{};
        ASSERT_TRUE(detectNetworkAndMask(network, mask, 7, clash));
        EXPECT_EQ(mask, ipv4("255.255.255.0"));
        EXPECT_TRUE((network & ipv4("255.255.0.0")) == VpnNetworks[0] ||
                    (network & ipv4("255.255.0.0")) == VpnNetworks[1]);
        for (const iph::RtEntry& r : taken) {
            // Two networks overlap exactly when they agree under the shorter of their two masks.
            const std::uint32_t common = maskOrder(r.mask) < maskOrder(mask) ? r.mask : mask;
            EXPECT_NE(network & common, r.network & common) << "overlaps a local route";
        }
    }

    // Every third byte taken in all four bases; a route through the adapter does not count.
    iph::fake::setRoutes({route("10.189.0.0", "255.255.0.0", "0.0.0.0", 2),
                          route("10.253.0.0", "255.255.0.0", "0.0.0.0", 2),
                          route("172.26.0.0", "255.254.0.0", "0.0.0.0", 2)});
    std::uint32_t network = 0;
    std::uint32_t mask = 0;
    iph::RtEntry clash{};
    // Interface 7 is not the routes' interface, so every candidate clashes.
    EXPECT_FALSE(detectNetworkAndMask(network, mask, 7, clash));
    // With interface 2 skipped, nothing clashes.
    ASSERT_TRUE(detectNetworkAndMask(network, mask, 2, clash));

    EXPECT_FALSE(detectNonLocalNetwork(network, mask, 7, VpnNetworks, 0));
}

TEST_F(LocalRoutesTest, GivenNetworkMustNotClash)
{
    const iph::RtEntry lan = route("192.168.1.0", "255.255.255.0", "0.0.0.0", 2);
    // For a non-zero network, detectNetworkAndMask checks with kMatchInside only.
    iph::fake::setRoutes({lan, route("10.0.0.0", "255.0.0.0", "0.0.0.0", 2)});
    struct Case {
        const char* network;
        const char* mask;
        bool usable;
    } cases[] = {
        {"192.168.1.0", "255.255.255.0", false}, // the local route itself
        {"192.168.0.0", "255.255.0.0", false},   // a local route inside it
        {"10.5.0.0", "255.255.0.0", true},       // inside a wider local route: no clash
        {"172.20.0.0", "255.255.0.0", true},
    };
    for (const Case& c : cases) {
        std::uint32_t network = ipv4(c.network);
        std::uint32_t mask = ipv4(c.mask);
        iph::RtEntry clash{};
        EXPECT_EQ(detectNetworkAndMask(network, mask, 7, clash), c.usable) << c.network;
        // A non-zero network is checked, never replaced.
        EXPECT_EQ(network, ipv4(c.network));
        if (!c.usable) {
            EXPECT_EQ(clash, lan);
        }
    }
    iph::fake::setResult("rtList", iph::kSyscallFailed);
    std::uint32_t network = lan.network;
    std::uint32_t mask = lan.mask;
    iph::RtEntry clash{};
    // An unreadable table accepts even a network equal to a local route.
    EXPECT_TRUE(detectNetworkAndMask(network, mask, 7, clash)) << "unreadable routes do not stop the tunnel";
}

} // namespace
} // namespace vpncore
