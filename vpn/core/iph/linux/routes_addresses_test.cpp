// Routes, addresses and neighbour entries against the real kernel, inside a network namespace
// of the test with a veth pair: va 10.77.0.1/24 and vb 10.78.0.1/24.
#include "core/iph/iph.h"
#include "test_support.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>

#include <algorithm>

namespace {

using zt::test::ipv4;
using zt::test::NetNamespace;

// Each test builds a fresh namespace by running ip commands through ns, then holds an Enter object
// for the test's duration; TearDown releases them in reverse order, so the Enter object never
// outlives the namespace it was made from.
class KernelNetworkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Creating namespaces and veth links needs root, so this check comes before anything else.
        ZT_REQUIRE_ROOT();
        ns = std::make_unique<NetNamespace>();
        for (const auto& argv : std::vector<std::vector<std::string>>{
                 {"ip", "link", "add", "va", "type", "veth", "peer", "name", "vb"},
                 {"ip", "link", "set", "va", "up"},
                 {"ip", "link", "set", "vb", "up"},
                 {"ip", "addr", "add", "10.77.0.1/24", "dev", "va"},
                 {"ip", "addr", "add", "10.78.0.1/24", "dev", "vb"}})
            ASSERT_EQ(ns->run(argv).exitCode, 0) << argv[2];
        // The namespace is entered only after all setup commands have run through ns->run.
        inside = std::make_unique<NetNamespace::Enter>(*ns);
        va = if_nametoindex("va");
        vb = if_nametoindex("vb");
        // if_nametoindex returns 0 for an unknown name, so these checks prove the veth pair is
        // visible from the entered namespace.
        ASSERT_NE(va, 0u);
        ASSERT_NE(vb, 0u);
    }
    void TearDown() override
    {
        inside.reset();
        ns.reset();
    }

    // These views come from the ip tool, so the results of iph calls are checked independently of
    // iph's own listing.
    std::string routes() { return ns->run({"ip", "-4", "route", "show", "table", "main"}).out; }
    std::string addresses(const char* dev)
    {
        return ns->run({"ip", "-4", "-o", "addr", "show", "dev", dev}).out;
    }
    std::string neighbours() { return ns->run({"ip", "-4", "neigh", "show"}).out; }

    std::unique_ptr<NetNamespace> ns;
    std::unique_ptr<NetNamespace::Enter> inside;
    std::uint32_t va = 0;
    std::uint32_t vb = 0;
};

TEST_F(KernelNetworkTest, AddedRoutesAppearInTheKernelTableAndGoAway)
{
    struct Case {
        const char* network;
        const char* mask;
        const char* gateway;
        const char* line; // as "ip route" shows it
        // The network passed to rtDelete, which may differ from the added one in its host bits.
        const char* deleteAs;
    } cases[] = {
        {"192.168.50.0", "255.255.255.0", "10.77.0.2", "192.168.50.0/24 via 10.77.0.2 dev va proto static",
         "192.168.50.0"},
        // The interface's own address as gateway, and no gateway: a route to the interface.
        {"192.168.60.5", "255.255.255.255", "10.77.0.1", "192.168.60.5 dev va proto static scope link",
         "192.168.60.5"},
        {"172.30.0.0", "255.255.0.0", "0.0.0.0", "172.30.0.0/16 dev va proto static scope link",
         "172.30.0.0"},
        // Host bits are masked off, on adding and on deleting.
        {"192.168.70.77", "255.255.255.0", "10.77.0.2", "192.168.70.0/24 via 10.77.0.2 dev va proto static",
         "192.168.70.99"},
        {"0.0.0.0", "0.0.0.0", "10.77.0.254", "default via 10.77.0.254 dev va proto static", "0.0.0.0"},
    };
    // Each case adds a route, finds its line, deletes it and checks that it is gone; the second
    // delete also succeeds, because rtDelete treats ESRCH as deleted.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        ASSERT_EQ(iph::rtAdd(ipv4(c.network), ipv4(c.mask), ipv4(c.gateway), va), iph::kOk);
        EXPECT_NE(routes().find(c.line), std::string::npos) << routes();
        // rtDelete ignores its gateway and interface arguments, so 0 is passed for both.
        EXPECT_EQ(iph::rtDelete(ipv4(c.deleteAs), ipv4(c.mask), 0, 0), iph::kOk);
        EXPECT_EQ(routes().find(c.line), std::string::npos) << routes();
        // A route that is gone is deleted.
        EXPECT_EQ(iph::rtDelete(ipv4(c.deleteAs), ipv4(c.mask), 0, 0), iph::kOk);
    }
}

TEST_F(KernelNetworkTest, RefusedRoutesChangeNothing)
{
    // Every refused add below must leave this snapshot of the table unchanged.
    const std::string before = routes();
    // The gateway is an address of the other interface.
    EXPECT_EQ(iph::rtAdd(ipv4("192.168.50.0"), ipv4("255.255.255.0"), ipv4("10.78.0.1"), va),
              iph::kNoInterface);
    // No interface has index 9999, so if_indextoname fails before any netlink message is sent.
    EXPECT_EQ(iph::rtAdd(ipv4("192.168.50.0"), ipv4("255.255.255.0"), ipv4("10.77.0.2"), 9999),
              iph::kNoInterface);
    EXPECT_EQ(iph::rtAdd(ipv4("192.168.50.0"), ipv4("255.0.255.0"), ipv4("10.77.0.2"), va),
              iph::kSyscallFailed);
    EXPECT_EQ(errno, EINVAL);
    // A gateway the interface cannot reach.
    EXPECT_EQ(iph::rtAdd(ipv4("192.168.50.0"), ipv4("255.255.255.0"), ipv4("10.99.0.1"), va),
              iph::kSyscallFailed);
    EXPECT_EQ(routes(), before);

    // The first add succeeds; the second one targets the same destination.
    ASSERT_EQ(iph::rtAdd(ipv4("192.168.50.0"), ipv4("255.255.255.0"), ipv4("10.77.0.2"), va), iph::kOk);
    // NLM_F_EXCL makes the kernel refuse a second route to the same destination even with another
    // gateway, and request() keeps the kernel's EEXIST in errno.
    EXPECT_EQ(iph::rtAdd(ipv4("192.168.50.0"), ipv4("255.255.255.0"), ipv4("10.77.0.3"), va),
              iph::kSyscallFailed);
    EXPECT_EQ(errno, EEXIST);
}

TEST_F(KernelNetworkTest, ListingHoldsOnlyUnicastRoutesOfTheMainTable)
{
    ASSERT_EQ(iph::rtAdd(ipv4("192.168.50.0"), ipv4("255.255.255.0"), ipv4("10.77.0.2"), va), iph::kOk);
    // This default route's gateway lies in vb's own subnet, so the kernel accepts it.
    ASSERT_EQ(iph::rtAdd(0, 0, ipv4("10.78.0.254"), vb), iph::kOk);
    // The two multicast routes have no gateway, so they become link-scope routes on va.
    ASSERT_EQ(iph::rtAdd(ipv4("224.0.0.0"), ipv4("240.0.0.0"), 0, va), iph::kOk);
    ASSERT_EQ(iph::rtAdd(ipv4("239.1.0.0"), ipv4("255.255.0.0"), 0, va), iph::kOk);
    ASSERT_EQ(iph::rtAdd(ipv4("10.99.0.255"), ipv4("255.255.255.255"), ipv4("10.77.0.2"), va), iph::kOk);
    ASSERT_EQ(ns->run({"ip", "route", "add", "unreachable", "10.200.0.0/16"}).exitCode, 0);
    // The unreachable route (not unicast) and the route in table 100 must both be left out of the
    // listing.
    ASSERT_EQ(ns->run({"ip", "route", "add", "10.201.0.0/16", "dev", "va", "table", "100"}).exitCode, 0);

    // All fields are compared, including reserved, which rtList always sets to 0.
    auto has = [](const std::vector<iph::RtEntry>& list, const iph::RtEntry& e) {
        return std::any_of(list.begin(), list.end(), [&](const iph::RtEntry& x) {
            return x.network == e.network && x.mask == e.mask && x.gateway == e.gateway &&
                   x.ifIndex == e.ifIndex && x.reserved == 0;
        });
    };
    std::vector<iph::RtEntry> all;
    ASSERT_EQ(iph::rtList(all, 0), iph::kOk);
    // The seven routes are the two connected routes that the kernel made for the setup addresses,
    // plus the five added through rtAdd; the unreachable and table 100 routes are absent.
    EXPECT_EQ(all.size(), 7u) << "two connected, one gateway, one default, two multicast, one host";
    EXPECT_TRUE(has(all, {ipv4("10.77.0.0"), ipv4("255.255.255.0"), 0, va, 0}));
    EXPECT_TRUE(has(all, {ipv4("10.78.0.0"), ipv4("255.255.255.0"), 0, vb, 0}));
    EXPECT_TRUE(has(all, {ipv4("192.168.50.0"), ipv4("255.255.255.0"), ipv4("10.77.0.2"), va, 0}));
    EXPECT_TRUE(has(all, {0, 0, ipv4("10.78.0.254"), vb, 0}));
    EXPECT_TRUE(has(all, {ipv4("10.99.0.255"), ipv4("255.255.255.255"), ipv4("10.77.0.2"), va, 0}));

    std::vector<iph::RtEntry> filtered;
    ASSERT_EQ(iph::rtList(filtered, iph::kSkipBroadcast), iph::kOk);
    EXPECT_EQ(filtered.size(), 5u);
    EXPECT_FALSE(has(filtered, {ipv4("224.0.0.0"), ipv4("240.0.0.0"), 0, va, 0}));
    EXPECT_TRUE(has(filtered, {ipv4("239.1.0.0"), ipv4("255.255.0.0"), 0, va, 0}));
    EXPECT_FALSE(has(filtered, {ipv4("10.99.0.255"), ipv4("255.255.255.255"), ipv4("10.77.0.2"), va, 0}));
}

TEST_F(KernelNetworkTest, AddressesAreListedAddedAndRemoved)
{
    ASSERT_EQ(iph::ipAdd(va, ipv4("10.79.0.5"), ipv4("255.255.0.0")), iph::kOk);
    EXPECT_NE(addresses("va").find("inet 10.79.0.5/16"), std::string::npos);
    // Adding an address the interface already has still reports kOk.
    EXPECT_EQ(iph::ipAdd(va, ipv4("10.79.0.5"), ipv4("255.255.0.0")), iph::kOk) << "adding it again";

    std::vector<iph::IpEntry> list;
    ASSERT_EQ(iph::ipList(list), iph::kOk);
    std::vector<iph::IpEntry> ofVa;
    for (const iph::IpEntry& e : list)
        if (e.ifIndex == va) ofVa.push_back(e);
    // va holds its setup address and the added one, in that order; only the first is flagged as
    // first of the interface.
    ASSERT_EQ(ofVa.size(), 2u);
    EXPECT_EQ(ofVa[0].address, ipv4("10.77.0.1"));
    EXPECT_EQ(ofVa[0].mask, ipv4("255.255.255.0"));
    EXPECT_TRUE(ofVa[0].firstOfInterface);
    EXPECT_EQ(ofVa[1].address, ipv4("10.79.0.5"));
    EXPECT_EQ(ofVa[1].mask, ipv4("255.255.0.0"));
    EXPECT_FALSE(ofVa[1].firstOfInterface);

    EXPECT_EQ(iph::ipDelete(va, ipv4("10.79.0.5")), iph::kOk);
    EXPECT_EQ(addresses("va").find("10.79.0.5"), std::string::npos);
    // Deleting an address that is gone fails, unlike deleting a route.
    EXPECT_EQ(iph::ipDelete(va, ipv4("10.79.0.5")), iph::kSyscallFailed);
    EXPECT_EQ(iph::ipDelete(va, 0), iph::kOk) << "the first address";
    EXPECT_EQ(addresses("va"), "");
    EXPECT_EQ(iph::ipDelete(va, 0), iph::kSyscallFailed) << "no address left";

    // Both calls name an index with no interface and fail with kNoInterface before touching the
    // kernel.
    EXPECT_EQ(iph::ipAdd(9999, ipv4("10.79.0.5"), ipv4("255.255.0.0")), iph::kNoInterface);
    EXPECT_EQ(iph::ipDelete(9999, 0), iph::kNoInterface);
}

TEST_F(KernelNetworkTest, PrimaryAddressIsReplaced)
{
    ASSERT_EQ(iph::ipSetPrimary(vb, ipv4("10.80.0.2"), ipv4("255.255.255.0")), iph::kOk);
    const std::string now = addresses("vb");
    EXPECT_NE(now.find("inet 10.80.0.2/24"), std::string::npos) << now;
    EXPECT_EQ(now.find("10.78.0.1"), std::string::npos) << now;
    EXPECT_NE(routes().find("10.80.0.0/24 dev vb"), std::string::npos);

    EXPECT_EQ(iph::ipDeletePrimary(vb), iph::kOk);
    EXPECT_EQ(addresses("vb"), "");
    // An interface without an address gets one.
    EXPECT_EQ(iph::ipSetPrimary(vb, ipv4("10.81.0.2"), ipv4("255.255.255.0")), iph::kOk);
    EXPECT_NE(addresses("vb").find("inet 10.81.0.2/24"), std::string::npos);
}

TEST_F(KernelNetworkTest, ArpEntriesOfDirectNeighboursAreDeleted)
{
    // Two static neighbours, one on each interface, so the test can check that only the matching
    // one is deleted.
    ASSERT_EQ(
        ns->run({"ip", "neigh", "add", "10.77.0.9", "lladdr", "02:00:00:00:00:09", "dev", "va"}).exitCode, 0);
    ASSERT_EQ(
        ns->run({"ip", "neigh", "add", "10.78.0.9", "lladdr", "02:00:00:00:00:0a", "dev", "vb"}).exitCode, 0);
    ASSERT_EQ(iph::rtAdd(ipv4("192.168.50.0"), ipv4("255.255.255.0"), ipv4("10.77.0.2"), va), iph::kOk);

    // arpDelete ignores its first argument; it matches the entry by address across Ethernet-like
    // interfaces.
    EXPECT_EQ(iph::arpDelete(0, ipv4("10.77.0.9")), iph::kOk);
    EXPECT_EQ(neighbours().find("10.77.0.9"), std::string::npos) << neighbours();
    EXPECT_NE(neighbours().find("10.78.0.9"), std::string::npos) << "another entry stays";
    // Gone now, and an address behind a gateway never had one.
    EXPECT_EQ(iph::arpDelete(0, ipv4("10.77.0.9")), iph::kSyscallFailed);
    // Hosts behind a gateway get no neighbour entry, so this address has none to delete.
    EXPECT_EQ(iph::arpDelete(0, ipv4("192.168.50.1")), iph::kSyscallFailed);
}

} // namespace
