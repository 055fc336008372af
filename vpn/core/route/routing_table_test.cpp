/*
 * Tests iph::RoutingTable through a subclass with int contents that keeps every error line it
 * logs. The tests cover longest-prefix lookup in the trie, refused duplicate and non-contiguous
 * routes, and masking of host bits. They also cover mirroring routes into the system through the
 * fake iph layer, failed system calls, and the engine's table logging through its log callback. A
 * randomized test compares the trie with a brute-force search. The fake layer is reset before and
 * after each test, and the log callback is cleared after each test, so recorded calls and forced
 * results never carry over.
 */
#include "core/route/routing_table.h"

#include <arpa/inet.h>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/cmn/engine_log.h"
#include "core/iph/fake_iph.h"
#include "core/route/vpn_routing_table.h"
#include "test_support.h"

namespace {

using zt::test::ipv4;

// One captured line: the routing table's error type (or, for CapturingSink, the log level), the
// error code, and the formatted text.
struct LogLine {
    int type;
    int error;
    std::string text;
};

// A table of int contents that records its error lines.
class Table : public iph::RoutingTable<int> {
public:
    // The 42 given to the base class comes back as the fourth argument of each mirrored rtAdd call
    // in RoutesWithGatewayAreMirroredIntoTheSystem.
    Table() : iph::RoutingTable<int>(42) {}
    void logErr(ErrorType type, int error, const char* fmt, ...) override
    {
        char buffer[256];
        va_list args;
        va_start(args, fmt);
        // vsnprintf cuts a longer message to 255 bytes plus the ending zero, so long lines are
        // stored truncated rather than overflowing the buffer.
        vsnprintf(buffer, sizeof(buffer), fmt, args);
        va_end(args);
        lines.push_back({type, error, buffer});
    }

    bool add(const char* net, const char* mask, int content, const char* gateway = "0.0.0.0",
             bool force = false)
    {
        return iph::RoutingTable<int>::add({ipv4(net), ipv4(mask)}, RouteData{ipv4(gateway), content, false},
                                           force);
    }
    bool del(const char* net, const char* mask)
    {
        return iph::RoutingTable<int>::del({ipv4(net), ipv4(mask)});
    }
    // The content routing the address, -1 for none; mask gets the route's mask (network order).
    int lookup(const char* address, std::uint32_t* mask = nullptr) const
    {
        return lookup(ipv4(address), mask);
    }
    // The address is in network order; the trie is searched in host order and reports the found
    // mask in host order, which is converted back with htonl.
    int lookup(std::uint32_t address, std::uint32_t* mask = nullptr) const
    {
        // Preset to a marker; on a miss the caller's mask gets the same marker, and the tests
        // check the mask only on a hit.
        std::uint32_t found = 0xDEADBEEF;
        const RouteData* data = trie().find(ntohl(address), found);
        if (mask) *mask = data ? htonl(found) : 0xDEADBEEF;
        return data ? data->content : -1;
    }

    std::vector<LogLine> lines;
};

class RoutingTableTest : public ::testing::Test {
protected:
    void SetUp() override { iph::fake::reset(); }
    void TearDown() override
    {
        iph::fake::reset();
        // Detaches the sink that EngineTableWritesErrorLines installs, so later tests do not log
        // into a sink that belongs to a finished test.
        vpncore::setLogCallback(nullptr);
    }
};

TEST_F(RoutingTableTest, LongestPrefixWins)
{
    Table table;
    ASSERT_TRUE(table.add("10.0.0.0", "255.0.0.0", 1));
    ASSERT_TRUE(table.add("10.1.0.0", "255.255.0.0", 2));
    ASSERT_TRUE(table.add("10.1.2.128", "255.255.255.128", 3));
    ASSERT_TRUE(table.add("10.1.2.200", "255.255.255.255", 4));

    struct Case {
        const char* address;
        int content;
        const char* mask;
    };
    const Case cases[] = {
        {"10.1.2.3", 2, "255.255.0.0"},       {"10.2.0.1", 1, "255.0.0.0"},
        {"10.1.2.129", 3, "255.255.255.128"}, {"10.1.2.200", 4, "255.255.255.255"},
        {"10.1.2.201", 3, "255.255.255.128"}, {"11.0.0.1", -1, nullptr},
        {"9.255.255.255", -1, nullptr},
    };
    for (const Case& c : cases) {
        std::uint32_t mask = 0;
        EXPECT_EQ(table.lookup(c.address, &mask), c.content) << c.address;
        // Misses have no expected mask, because the helper then reports only the marker value.
        if (c.mask) {
            EXPECT_EQ(mask, ipv4(c.mask)) << c.address;
        }
    }
    // A default route catches the rest.
    ASSERT_TRUE(table.add("0.0.0.0", "0.0.0.0", 9));
    EXPECT_EQ(table.lookup("11.0.0.1"), 9);
    EXPECT_EQ(table.lookup("255.255.255.255"), 9);
    EXPECT_EQ(table.lookup("10.1.2.3"), 2);
}

TEST_F(RoutingTableTest, RefusedAddsChangeNothing)
{
    Table table;
    ASSERT_TRUE(table.add("10.0.0.0", "255.0.0.0", 1));
    // Same network and mask with a different gateway and content is still a duplicate. It is
    // refused before any mirroring, so no rtAdd is recorded and the first route's content stays.
    EXPECT_FALSE(table.add("10.0.0.0", "255.0.0.0", 2, "10.0.0.1"));
    ASSERT_EQ(table.lines.size(), 1u);
    EXPECT_EQ(table.lines[0].type, Table::kErrAdd);
    EXPECT_EQ(table.lines[0].text,
              "Unable to add VPN route 10.0.0.0/255.0.0.0 gw 10.0.0.1 - route already exists");
    EXPECT_EQ(table.lookup("10.9.9.9"), 1);
    EXPECT_TRUE(iph::fake::calls("rtAdd").empty()) << "no mirror for a refused route";

    // A mask that is not contiguous would corrupt the trie: refused.
    EXPECT_FALSE(table.add("10.0.0.0", "255.0.255.0", 3));
    EXPECT_EQ(table.routes().size(), 1u);
    EXPECT_EQ(table.lookup("10.0.5.5"), 1);

    // Deleting a route that was never added fails and logs a kErrDelete line naming the network
    // and mask.
    EXPECT_FALSE(table.del("192.168.0.0", "255.255.0.0"));
    EXPECT_EQ(table.lines.back().type, Table::kErrDelete);
    EXPECT_EQ(table.lines.back().text,
              "Unable to delete VPN route 192.168.0.0/255.255.0.0 - route does not exist");
}

TEST_F(RoutingTableTest, NetworkWithHostBitsIsMasked)
{
    Table table;
    ASSERT_TRUE(table.add("10.1.2.3", "255.255.0.0", 1));
    EXPECT_EQ(table.routes().begin()->first.network, ipv4("10.1.0.0"));
    EXPECT_EQ(table.lookup("10.1.200.1"), 1);
    EXPECT_FALSE(table.add("10.1.0.0", "255.255.0.0", 2)) << "the same route";
    ASSERT_TRUE(table.del("10.1.9.9", "255.255.0.0"));
    EXPECT_EQ(table.lookup("10.1.200.1"), -1);
}

TEST_F(RoutingTableTest, RoutesWithGatewayAreMirroredIntoTheSystem)
{
    Table table;
    // A route is mirrored when it has a non-zero gateway or is forced. The forced route without a
    // gateway is mirrored with gateway 0.
    ASSERT_TRUE(table.add("10.0.0.0", "255.0.0.0", 1)); // no gateway, not forced: not mirrored
    ASSERT_TRUE(table.add("172.16.0.0", "255.240.0.0", 1, "10.0.0.1"));
    ASSERT_TRUE(table.add("192.168.1.0", "255.255.255.0", 2, "0.0.0.0", true));
    ASSERT_TRUE(table.add("192.168.2.0", "255.255.255.0", 2, "10.0.0.2"));

    using Call = iph::fake::Call;
    // Each mirrored call carries network, mask, gateway, the table's 42 and 0, in the order the
    // routes were added.
    EXPECT_EQ(iph::fake::calls("rtAdd"),
              (std::vector<Call>{
                  {"rtAdd", {ipv4("172.16.0.0"), ipv4("255.240.0.0"), ipv4("10.0.0.1"), 42, 0}, ""},
                  {"rtAdd", {ipv4("192.168.1.0"), ipv4("255.255.255.0"), 0, 42, 0}, ""},
                  {"rtAdd", {ipv4("192.168.2.0"), ipv4("255.255.255.0"), ipv4("10.0.0.2"), 42, 0}, ""}}));

    // Deleting an unmirrored route calls no system function.
    ASSERT_TRUE(table.del("10.0.0.0", "255.0.0.0"));
    EXPECT_TRUE(iph::fake::calls("rtDelete").empty());
    ASSERT_TRUE(table.del("172.16.0.0", "255.240.0.0"));
    ASSERT_EQ(iph::fake::calls("rtDelete").size(), 1u);
    EXPECT_EQ(iph::fake::calls("rtDelete")[0].args[0], ipv4("172.16.0.0"));

    // deleteByContent removes every route of the content with its mirrors.
    ASSERT_TRUE(table.add("10.0.0.0", "255.0.0.0", 3));
    table.deleteByContent(2);
    EXPECT_EQ(iph::fake::calls("rtDelete").size(), 3u);
    EXPECT_EQ(table.lookup("192.168.1.1"), -1);
    EXPECT_EQ(table.lookup("192.168.2.1"), -1);
    EXPECT_EQ(table.lookup("10.0.0.1"), 3);
}

TEST_F(RoutingTableTest, FailedMirrorStoresNothing)
{
    Table table;
    // Forcing rtAdd to return kNoInterface makes the add fail as a whole. Nothing is stored, and
    // the single error line carries that code.
    iph::fake::setResult("rtAdd", iph::kNoInterface);
    EXPECT_FALSE(table.add("172.16.0.0", "255.240.0.0", 1, "10.0.0.1"));
    EXPECT_TRUE(table.routes().empty());
    EXPECT_EQ(table.lookup("172.16.0.1"), -1);
    ASSERT_EQ(table.lines.size(), 1u);
    EXPECT_EQ(table.lines[0].error, iph::kNoInterface);
    // rfind with start position 0 matches only at the front, so this checks that the text starts
    // with the prefix and leaves the part inside the parentheses unchecked.
    EXPECT_EQ(table.lines[0].text.rfind(
                  "Unable to add VPN route 172.16.0.0/255.240.0.0 gw 10.0.0.1 to system (", 0),
              0u);

    // A failed system delete is logged; the route goes anyway.
    iph::fake::reset();
    // After the reset the fake rtAdd succeeds again, so this add is stored and mirrored.
    ASSERT_TRUE(table.add("172.16.0.0", "255.240.0.0", 1, "10.0.0.1"));
    iph::fake::setResult("rtDelete", iph::kSyscallFailed);
    // del still returns true when the system delete fails. The failure only adds a kErrDelete
    // line, and the route is gone from the trie.
    EXPECT_TRUE(table.del("172.16.0.0", "255.240.0.0"));
    EXPECT_EQ(table.lines.back().type, Table::kErrDelete);
    EXPECT_EQ(table.lookup("172.16.0.1"), -1);
}

// The trie against a brute-force longest-prefix search over the routes, with random adds,
// deletes and removals by content.
TEST_F(RoutingTableTest, MatchesBruteForceOnRandomTables)
{
    // A fixed seed makes every round, step and probe repeat exactly, so the failure message's
    // round, step and address point to one reproducible case.
    std::mt19937 rng(2024);
    for (int round = 0; round < 40; ++round) {
        Table table;
        // Key is the host-order network and prefix length, value the content. Keys are unique,
        // like the table's routes.
        std::map<std::pair<std::uint32_t, unsigned>, int> model; // (host-order network, prefix)
        auto randomRoute = [&](std::uint32_t& net, unsigned& prefix) {
            prefix = rng() % 33;
            // Cluster networks so that prefixes overlap often.
            net = (rng() % 4 == 0) ? rng() : (0x0A000000u | (rng() & 0x0003FFFFu) << (rng() % 6));
            // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined; for
            // example, prefix 20 gives 0xFFFFF000.
            std::uint32_t mask = prefix ? ~0u << (32 - prefix) : 0;
            net &= mask;
        };
        for (int step = 0; step < 300; ++step) {
            std::uint32_t net;
            unsigned prefix;
            randomRoute(net, prefix);
            std::uint32_t mask = prefix ? ~0u << (32 - prefix) : 0;
            // Values 0 to 5 add (six in ten), 6 to 8 delete an existing route, and 9 removes by
            // content. An empty model also sends 6 to 8 to removal by content.
            int op = rng() % 10;
            if (op < 6) {
                int content = rng() % 8;
                bool added =
                    table.iph::RoutingTable<int>::add({htonl(net), htonl(mask)}, {0, content, false}, false);
                // An add succeeds only when the network and prefix are new; a different content
                // does not make it new.
                bool expected = !model.count({net, prefix});
                ASSERT_EQ(added, expected);
                if (added) model[{net, prefix}] = content;
            } else if (op < 9 && !model.empty()) {
                auto it = model.begin();
                std::advance(it, rng() % model.size());
                ASSERT_TRUE(table.iph::RoutingTable<int>::del(
                    {htonl(it->first.first), htonl(it->first.second ? ~0u << (32 - it->first.second) : 0)}));
                model.erase(it);
            } else {
                int content = rng() % 8;
                table.deleteByContent(content);
                // Mirrors deleteByContent in the model by dropping every entry with that content.
                std::erase_if(model, [&](const auto& entry) { return entry.second == content; });
            }
            for (int probe = 0; probe < 20; ++probe) {
                std::uint32_t address = rng();
                if (probe % 2 && !model.empty()) {
                    // Near a route's network.
                    auto it = model.begin();
                    std::advance(it, rng() % model.size());
                    // XOR with a random value shifted right by 0 to 31 bits mostly flips low bits.
                    // The probe then often keeps the route's leading bits and lands inside or just
                    // outside it.
                    address = it->first.first ^ (rng() >> (rng() % 32));
                }
                int expected = -1;
                int bestPrefix = -1;
                for (const auto& [key, content] : model) {
                    std::uint32_t m = key.second ? ~0u << (32 - key.second) : 0;
                    // Strictly greater keeps the longest matching prefix. Two keys with the same
                    // prefix cannot both match one address, since each would then equal the same
                    // masked address.
                    if ((address & m) == key.first && static_cast<int>(key.second) > bestPrefix) {
                        bestPrefix = key.second;
                        expected = content;
                    }
                }
                std::uint32_t foundMask = 0;
                ASSERT_EQ(table.lookup(htonl(address), &foundMask), expected)
                    << "round " << round << " step " << step << " address " << std::hex << address;
                if (expected >= 0) {
                    // A best prefix of 0 means the default route, whose mask is 0.
                    ASSERT_EQ(ntohl(foundMask), bestPrefix ? ~0u << (32 - bestPrefix) : 0u);
                }
            }
        }
    }
}

// Records each engine log line. The using-declaration keeps the base class's other vlog overloads
// visible next to this override.
class CapturingSink : public cmn::LogCallback {
public:
    using cmn::LogCallback::vlog;
    void vlog(int level, int value, const char* fmt, va_list args) override
    {
        char buffer[256];
        vsnprintf(buffer, sizeof(buffer), fmt, args);
        lines.push_back({level, value, buffer});
    }
    std::vector<LogLine> lines; // type holds the level
};

TEST_F(RoutingTableTest, EngineTableWritesErrorLines)
{
    boost::shared_ptr<CapturingSink> sink(new CapturingSink);
    vpncore::setLogCallback(sink);
    // Failures of this table reach the engine log through the callback installed above rather than
    // through the test's Table recorder.
    vpncore::VpnRoutingTable table(3);
    iph::fake::setResult("rtAdd", iph::kSyscallFailed);
    // The content is a null Connection pointer, which is enough because only the failed mirror and
    // its log line are checked.
    EXPECT_FALSE(table.add({ipv4("10.0.0.0"), ipv4("255.0.0.0")}, {ipv4("10.0.0.1"), nullptr, false}, false));
    ASSERT_EQ(sink->lines.size(), 1u);
    // One line at level 1 that carries the error code forced on rtAdd.
    EXPECT_EQ(sink->lines[0].type, 1);
    EXPECT_EQ(sink->lines[0].error, iph::kSyscallFailed);
}

} // namespace
