/*
 * Exercises RouteList and LibVpn against a test engine that records each call as text and answers
 * with configured statuses, and a hub that captures log lines. The RouteList tests walk a
 * maintenance cycle, the system-table check, route queries, batched message output and the retry
 * limit for local routes. A seeded random test compares findBestRoute with a longest-prefix model.
 * The LibVpn tests cover opening once, closing only when open, the dump's size checks and buffer
 * growth, and the exact text of one dump line.
 */
#include "tunnelsvc/src/vpn/route_list.h"

#include "test_support.h"
#include "tunnelsvc/src/vpn/lib_vpn.h"
#include "tunnelsvc/src/vpn/test_engine_api.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <random>

using namespace vpn;
using zt::test::ipv4;

namespace {

struct RouteListFixture : ::testing::Test {
    test::RecordingEngine engine;
    test::HubCapture hub;
    RouteList list;

    RouteListFixture() { list.setRouteParameters(ipv4("192.0.2.1"), htons(4090), ipv4("10.8.0.1")); }

    // Prints each entry's bytes in memory order, first octet first, with " perm" and " added"
    // suffixes, so expectations read as dotted quads in set order.
    std::vector<std::string> entryTexts()
    {
        std::vector<std::string> out;
        for (const auto& e : list.entries()) {
            char text[64];
            const auto* n = reinterpret_cast<const std::uint8_t*>(&e.network);
            const auto* m = reinterpret_cast<const std::uint8_t*>(&e.mask);
            std::snprintf(text, sizeof text, "%u.%u.%u.%u/%u.%u.%u.%u%s%s", n[0], n[1], n[2], n[3], m[0],
                          m[1], m[2], m[3], e.permanent ? " perm" : "", e.added ? " added" : "");
            out.push_back(text);
        }
        return out;
    }
};

} // namespace

TEST_F(RouteListFixture, CycleAddsOnceKeepsPermanentAndDeletesOnlyMirroredAddedEntries)
{
    list.maintenanceStart();
    // Permanent local route: it gets routeAdd with mirror=0 and survives the empty cycle below.
    list.touch(ipv4("10.8.0.0"), ipv4("255.255.255.0"), true, false);
    list.touch(ipv4("10.1.0.0"), ipv4("255.255.0.0"), false, true);
    list.touch(ipv4("10.1.0.0"), ipv4("255.255.0.0"), false, true); // second touch only marks
    list.maintenanceDone();
    EXPECT_EQ(engine.callsStartingWith("routeAdd"),
              (std::vector<std::string>{"routeAdd 10.8.0.0/255.255.255.0 mirror=0 gw=10.8.0.1",
                                        "routeAdd 10.1.0.0/255.255.0.0 mirror=1 gw=10.8.0.1"}));

    // The engine refuses the next one: it stays listed, not added, and is never deleted there.
    engine.routeAddStatus = 99;
    // The refused system route is still listed, marked not_added.
    list.touch(ipv4("172.16.0.0"), ipv4("255.240.0.0"), false, true);
    EXPECT_TRUE(hub.contains("route 172.16.0.0/255.240.0.0 (sys/not_added) added into list"));
    engine.clearCalls();

    // A cycle with no touches keeps the permanent entry, deletes the accepted system route in the
    // engine, and drops the refused one without routeDelete.
    list.maintenanceStart();
    list.maintenanceDone();
    EXPECT_EQ(engine.callsStartingWith("routeDelete"),
              (std::vector<std::string>{"routeDelete 10.1.0.0/255.255.0.0"}));
    EXPECT_EQ(entryTexts(), (std::vector<std::string>{"10.8.0.0/255.255.255.0 perm added"}));

    // clear removes the permanent entry as well.
    list.clear();
    EXPECT_TRUE(list.entries().empty());
}

TEST_F(RouteListFixture, AnnouncedRouteAlreadyInTheSystemTableIsNotListed)
{
    // The test engine reports this exact route as already present in the system table.
    engine.systemRoutes.insert({ipv4("192.168.5.0"), ipv4("255.255.255.0")});
    list.touch(ipv4("192.168.5.0"), ipv4("255.255.255.0"), false, true);
    EXPECT_TRUE(list.entries().empty());
    EXPECT_TRUE(engine.callsStartingWith("routeAdd").empty());
    // A local entry is not checked against the system table.
    list.touch(ipv4("192.168.5.0"), ipv4("255.255.255.0"), false, false);
    EXPECT_EQ(list.entries().size(), 1u);
}

TEST_F(RouteListFixture, FindBestRouteAndNetworkIsBehindTunnel)
{
    list.setDriverRoutes(false);
    list.touch(ipv4("10.0.0.0"), ipv4("255.0.0.0"), false, false);
    list.touch(ipv4("10.1.0.0"), ipv4("255.255.0.0"), false, false);

    struct Best {
        const char* address;
        bool found;
        const char* network;
        const char* mask;
    };
    for (const Best& b :
         {Best{"10.1.2.3", true, "10.1.0.0", "255.255.0.0"}, Best{"10.2.3.4", true, "10.0.0.0", "255.0.0.0"},
          Best{"11.0.0.1", false, "1.1.1.1", "2.2.2.2"}}) {
        SCOPED_TRACE(b.address);
        // Sentinel values show that a miss leaves both outputs untouched.
        std::uint32_t network = ipv4("1.1.1.1"), mask = ipv4("2.2.2.2");
        EXPECT_EQ(list.findBestRoute(ipv4(b.address), &network, &mask), b.found);
        EXPECT_EQ(network, ipv4(b.network));
        EXPECT_EQ(mask, ipv4(b.mask));
    }

    RouteList only;
    only.setDriverRoutes(false);
    only.touch(ipv4("10.0.0.0"), ipv4("255.0.0.0"), false, false);
    for (int type : {0, 1, 2, 3})
        EXPECT_EQ(only.networkIsBehindTunnel(ipv4("10.1.0.0"), ipv4("255.255.0.0"), type), type >= 2) << type;
    // Subnet match: the queried /8 contains a listed /16.
    EXPECT_TRUE(list.networkIsBehindTunnel(ipv4("10.0.0.0"), ipv4("255.0.0.0"), RouteMatchExact));
    RouteList sub;
    sub.setDriverRoutes(false);
    sub.touch(ipv4("10.1.0.0"), ipv4("255.255.0.0"), false, false);
    EXPECT_FALSE(sub.networkIsBehindTunnel(ipv4("10.0.0.0"), ipv4("255.0.0.0"), RouteMatchExact));
    EXPECT_TRUE(sub.networkIsBehindTunnel(ipv4("10.0.0.0"), ipv4("255.0.0.0"), RouteMatchSubnet));
    EXPECT_FALSE(sub.networkIsBehindTunnel(ipv4("10.0.0.0"), ipv4("255.0.0.0"), RouteMatchSupernet));
}

TEST_F(RouteListFixture, FindBestRouteMatchesLongestPrefixOnRandomTables)
{
    // Against the obvious model: longest matching prefix over contiguous masks.
    std::mt19937 rng(1234);
    for (int round = 0; round < 200; ++round) {
        RouteList table;
        table.setDriverRoutes(false);
        std::vector<std::pair<std::uint32_t, int>> model; // host-order network, prefix
        for (int i = 0; i < 8; ++i) {
            const int prefix = static_cast<int>(rng() % 33);
            // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined.
            const std::uint32_t hostMask = prefix == 0 ? 0 : ~0u << (32 - prefix);
            const std::uint32_t network = (0x0A000000u | (rng() & 0x00FFFFFFu)) & hostMask;
            table.touch(htonl(network), htonl(hostMask), false, false);
            model.push_back({network, prefix});
        }
        for (int probe = 0; probe < 20; ++probe) {
            const std::uint32_t address = 0x0A000000u | (rng() & 0x00FFFFFFu);
            int bestPrefix = -1;
            for (const auto& [network, prefix] : model) {
                const std::uint32_t hostMask = prefix == 0 ? 0 : ~0u << (32 - prefix);
                // Keeps the longest prefix among all model routes that contain the address.
                if ((address & hostMask) == network && prefix > bestPrefix) bestPrefix = prefix;
            }
            std::uint32_t network = 0, mask = 0;
            const bool found = table.findBestRoute(htonl(address), &network, &mask);
            ASSERT_EQ(found, bestPrefix >= 0);
            if (found) {
                // Only the mask is checked: two matching routes with the same mask share a
                // network.
                ASSERT_EQ(mask, htonl(bestPrefix == 0 ? 0 : ~0u << (32 - bestPrefix)));
            }
        }
    }
}

TEST_F(RouteListFixture, GenerateMessageRoutesInBatches)
{
    list.setDriverRoutes(false);
    for (const char* n : {"10.1.0.0", "10.2.0.0", "10.3.0.0"})
        list.touch(ipv4(n), ipv4("255.255.0.0"), false, false);
    list.generateMessageRoutesStart();
    // Two header bytes plus room for three 8-byte entries.
    std::vector<std::uint8_t> message(2 + 8 * 3);
    std::uint8_t count = 2;
    // Capacity 2 with three unsent entries: two are written and 3 reports more to send.
    EXPECT_EQ(list.generateMessageRoutes(message.data(), &count), 3);
    EXPECT_EQ(count, 2);
    // Each entry is its network bytes followed by its mask bytes.
    EXPECT_EQ(zt::test::toHex(message.data() + 2, 16), "0a010000ffff0000"
                                                       "0a020000ffff0000");
    // Reset to the capacity, because the call replaced it with the written count.
    count = 2;
    EXPECT_EQ(list.generateMessageRoutes(message.data(), &count), 0);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(zt::test::toHex(message.data() + 2, 8), "0a030000ffff0000");
}

TEST_F(RouteListFixture, TouchSystemRoutesRetriesShortTablesAtMostFiveTimes)
{
    engine.localRoutes = {{ipv4("192.168.1.0"), 2, 0, 0, ipv4("255.255.255.0")},
                          {ipv4("172.17.0.0"), 3, 0, 0, ipv4("255.255.0.0")}};
    EXPECT_EQ(list.touchSystemRoutes(), 0);
    EXPECT_EQ(list.entries().size(), 2u);

    RouteList stubborn;
    // The test engine keeps answering too small: five calls, then 255, with nothing listed.
    engine.localRoutesExtraAsks = 100;
    engine.clearCalls();
    EXPECT_EQ(stubborn.touchSystemRoutes(), 255);
    EXPECT_EQ(engine.callsStartingWith("getLocalRoutes").size(), 5u);
    EXPECT_TRUE(stubborn.entries().empty());
}

TEST(LibVpn, InitOnceCloseOnlyWhenOpen)
{
    test::RecordingEngine engine;
    test::HubCapture hub;
    // LibVpn state is static, so this also checks that nothing is open at the start.
    LibVpn::close(); // not open: nothing
    EXPECT_TRUE(engine.calls().empty());
    int error = -1;
    // The engine refuses to open: init returns 101, passes the status through error, and stays
    // uninitialized.
    engine.initStatus = 99;
    EXPECT_EQ(LibVpn::init(&error, false), 101);
    EXPECT_EQ(error, 99);
    EXPECT_TRUE(hub.contains("Unable to open VPN driver: status 99"));
    EXPECT_FALSE(LibVpn::isInitialized());
    engine.initStatus = 0;
    EXPECT_EQ(LibVpn::init(&error, false), 0);
    error = -1;
    // Already open: success without an engine call, and error keeps -1.
    EXPECT_EQ(LibVpn::init(&error, false), 0);
    EXPECT_EQ(error, -1); // untouched the second time
    // One failed open and one successful open.
    EXPECT_EQ(engine.callsStartingWith("init").size(), 2u);
    LibVpn::close();
    LibVpn::close();
    // Only the first close reaches the engine.
    EXPECT_EQ(engine.callsStartingWith("close").size(), 1u);
}

TEST(LibVpn, ConnectionDumpSizesAndGrowth)
{
    struct Case {
        std::uint32_t count;
        std::size_t size;
        int result;
    };
    // Two records need 8 + 2 x 192 = 392 bytes, so 391 fails; an empty list still needs 200;
    // 0xFFFFFFFF records cannot fit in 392.
    for (const Case& c : {Case{2, 391, 171}, Case{2, 392, 0}, Case{0, 200, 0}, Case{0, 199, 171},
                          Case{0xFFFFFFFFu, 392, 171}}) {
        std::vector<std::uint8_t> buffer(c.size, 0);
        std::memcpy(buffer.data(), &c.count, 4);
        EXPECT_EQ(LibVpn::driverDumpConnectionsCheckResult(buffer.data(), buffer.size()), c.result)
            << c.count << "/" << c.size;
    }

    test::RecordingEngine engine;
    test::HubCapture hub;
    std::vector<std::uint8_t> empty(200, 0);
    EXPECT_EQ(LibVpn::driverDumpConnectionsLog(empty.data(), empty.size()), 0);
    EXPECT_TRUE(hub.contains("VPN Connections dump - list is empty"));

    // The stub's "closed" answer does not grow the buffer; only "too small" does, up to a cap.
    engine.connectionListStatus = ZVPN_STATUS_API_CLOSED;
    // Any answer other than too small ends the dump after a single ask.
    EXPECT_EQ(LibVpn::driverDumpConnections(), 255);
    EXPECT_EQ(engine.callsStartingWith("connectionList").size(), 1u);
    engine.clearCalls();
    engine.connectionListStatus = ZVPN_STATUS_BUFFER_TOO_SMALL;
    // 215 once the doubled size passes the cap.
    EXPECT_EQ(LibVpn::driverDumpConnections(), 215);
    const auto asks = engine.callsStartingWith("connectionList");
    ASSERT_GE(asks.size(), 2u);
    EXPECT_EQ(asks.front(), "connectionList 1024");
    EXPECT_EQ(asks[1], "connectionList 2048");
    // The loop makes 13 asks, 1024 through 4194304, which is within this bound.
    EXPECT_LE(asks.size(), 20u);
}

TEST(LibVpn, ConnectionDumpLogLines)
{
    test::HubCapture hub;
    std::vector<std::uint8_t> buffer(8 + 192, 0);
    const std::uint32_t count = 1;
    std::memcpy(buffer.data(), &count, 4);
    std::uint8_t* record = buffer.data() + 8;
    const std::uint32_t remote = ipv4("192.0.2.7"), local = ipv4("10.0.0.2");
    const std::uint16_t port = htons(4090), vpnId = 0x2A;
    const std::int64_t seq = 77;
    std::memcpy(record, &remote, 4);
    std::memcpy(record + 8, &local, 4);
    std::memcpy(record + 12, &port, 2);
    // Type byte 2 prints as "Tunnel".
    record[14] = 2;
    std::memcpy(record + 16, &vpnId, 2);
    std::memcpy(record + 40, &seq, 8);
    EXPECT_EQ(LibVpn::driverDumpConnectionsLog(buffer.data(), buffer.size()), 0);
    EXPECT_TRUE(hub.contains("VPN Connections dump - 1 connection(s) in the list:"));
    EXPECT_TRUE(hub.contains("        192.0.2.7:4090            10.0.0.2  Tunnel  0x002A  77"));
    EXPECT_TRUE(hub.contains("VPN Connections dump - end"));
}
