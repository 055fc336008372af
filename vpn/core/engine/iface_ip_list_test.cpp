// The adapter address list against the recording system-route double and the fake adapter.
#include "core/engine/iface_ip_list.h"

#include "core/adapter/fake_adapter_device.h"
#include "core/cmn/engine_log.h"
#include "core/cmn/recording_sink.h"
#include "core/engine/dhcp_server.h"
#include "core/engine/vpn_driver.h"
#include "core/iph/fake_iph.h"
#include "engine_test_util.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <sys/resource.h>

namespace vpncore {
namespace {

using test::ip;
using State = vpnapi::FakeAdapterDevice::State;
using iph::fake::Call;

constexpr uint32_t kIfIndex = 7; // the fake adapter's

// The address deletions asked of the system so far.
std::vector<Call> deletions()
{
    return iph::fake::calls("ipDelete");
}

Call deletion(uint32_t address)
{
    return Call{"ipDelete", {kIfIndex, address}, ""};
}

// The primary addresses set and the addresses deleted so far, in order.
std::vector<Call> addressChanges()
{
    std::vector<Call> changes;
    for (const Call& call : iph::fake::calls())
        if (call.function == "ipSetPrimary" || call.function == "ipDelete") changes.push_back(call);
    return changes;
}

Call primarySet(uint32_t address, uint32_t mask)
{
    return Call{"ipSetPrimary", {kIfIndex, address, mask}, ""};
}

class IfaceIpListTest : public ::testing::Test {
protected:
    explicit IfaceIpListTest(bool dhcpMode = false)
        : state(makeState(dhcpMode)), device(std::make_unique<vpnapi::FakeAdapterDevice>(state))
    {
        iph::fake::reset();
        uint32_t ifIndex = 0;
        EXPECT_EQ(device.open(&ifIndex), 0);
        list = std::make_unique<IfaceIpList>(device, dhcp);
    }
    ~IfaceIpListTest() override { iph::fake::reset(); }

    static std::shared_ptr<State> makeState(bool dhcpMode)
    {
        auto s = std::make_shared<State>();
        s->dhcpMode = dhcpMode;
        return s;
    }
    static VpnInterfaceConfig config(const char* address, const char* mask, const char* dns = nullptr)
    {
        VpnInterfaceConfig c;
        c.ip = ip(address);
        c.mask = ip(mask);
        if (dns) c.dns1 = ip(dns);
        return c;
    }
    int cable()
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        return state->cableStatus;
    }

    std::shared_ptr<State> state;
    VpnDriver device;
    DhcpServer dhcp;
    std::unique_ptr<IfaceIpList> list;
};

TEST_F(IfaceIpListTest, TunnelsWithTheSameAddressShareItUntilTheLastRelease)
{
    const auto c = config("10.0.0.5", "255.255.255.0", "10.0.0.53");
    ASSERT_TRUE(list->add(c, nullptr));
    EXPECT_EQ(cable(), 1);
    EXPECT_EQ(iph::fake::calls("ipSetPrimary").size(), 1u);
    EXPECT_EQ(iph::fake::calls("dnsSet").size(), 1u);
    ASSERT_TRUE(list->add(c, nullptr));
    EXPECT_EQ(list->referenceCount(c.ip), 2u);
    EXPECT_EQ(iph::fake::calls("ipSetPrimary").size(), 1u);

    ASSERT_TRUE(list->release(c.ip));
    EXPECT_EQ(cable(), 1);
    EXPECT_TRUE(deletions().empty());
    ASSERT_TRUE(list->release(c.ip));
    EXPECT_EQ(cable(), 0);
    EXPECT_EQ(iph::fake::calls("dnsRestore").size(), 1u);
    // A link that is down keeps its address: the address goes explicitly.
    EXPECT_EQ(deletions(), std::vector<Call>{deletion(c.ip)});
    EXPECT_TRUE(list->empty());
    EXPECT_FALSE(list->release(c.ip));
}

TEST_F(IfaceIpListTest, RefusalsLeaveTheListAsItWas)
{
    ASSERT_TRUE(list->add(config("10.0.0.5", "255.255.255.0"), nullptr));
    EXPECT_FALSE(list->add(config("10.0.0.5", "255.255.0.0"), nullptr));   // same address, other mask
    EXPECT_FALSE(list->add(config("10.0.0.6", "255.255.255.0"), nullptr)); // multiple addresses not allowed
    EXPECT_FALSE(list->setPrimary(ip("10.0.0.7"), ip("255.255.255.0"), nullptr)); // list not empty
    EXPECT_EQ(list->referenceCount(ip("10.0.0.5")), 1u);
    EXPECT_EQ(list->referenceCount(ip("10.0.0.6")), 0u);
    EXPECT_TRUE(iph::fake::calls("ipAdd").empty());
}

TEST_F(IfaceIpListTest, FailedSystemStepsAreRefusedOrRolledBack)
{
    iph::fake::setResult("ipSetPrimary", iph::kSyscallFailed);
    EXPECT_FALSE(list->add(config("10.0.0.5", "255.255.255.0"), nullptr));
    EXPECT_TRUE(list->empty());

    iph::fake::reset();
    ASSERT_TRUE(list->setPrimary(ip("10.0.0.5"), ip("255.255.255.0"), nullptr));
    ASSERT_TRUE(list->add(config("10.0.1.5", "255.255.255.0"), nullptr));
    iph::fake::setResult("ipDelete", iph::kSyscallFailed);
    EXPECT_FALSE(list->release(ip("10.0.1.5")));
    EXPECT_EQ(list->referenceCount(ip("10.0.1.5")), 1u); // kept for another try
}

TEST_F(IfaceIpListTest, SetPrimaryAllowsFurtherAddressesAndRemovePrimaryReleasesThePrimaryEntry)
{
    // The primary address is not the smallest one, so releasing "the first entry" would be wrong.
    ASSERT_TRUE(list->setPrimary(ip("10.0.0.9"), ip("255.255.255.0"), nullptr));
    ASSERT_TRUE(list->add(config("10.0.0.2", "255.255.255.0"), nullptr));
    EXPECT_EQ(iph::fake::calls("ipAdd").size(), 1u);

    ASSERT_TRUE(list->removePrimary());
    EXPECT_EQ(list->referenceCount(ip("10.0.0.9")), 0u);
    EXPECT_EQ(list->referenceCount(ip("10.0.0.2")), 1u);
    EXPECT_EQ(cable(), 0); // the link follows the primary address
    EXPECT_EQ(deletions(), std::vector<Call>{deletion(ip("10.0.0.9"))}); // the other address stays
    EXPECT_FALSE(list->add(config("10.0.0.3", "255.255.255.0"), nullptr)); // no longer multi-address
}

// Whether a failed deletion counts is judged by what the adapter shows afterwards. The release
// completes either way, and the next tunnel sets its own primary address.
TEST_F(IfaceIpListTest, FailedAddressRemovalIsReportedOnlyWhileTheAddressStays)
{
    struct Case {
        const char* what;
        int deleteResult;
        int listResult;
        bool stillListed;
        bool reported;
    };
    const Case cases[] = {
        {"already gone", iph::kSyscallFailed, iph::kOk, false, false},
        {"adapter gone", iph::kNoInterface, iph::kOk, false, false},
        {"still on the adapter", iph::kSyscallFailed, iph::kOk, true, true},
        {"adapter unreadable", iph::kSyscallFailed, iph::kSyscallFailed, false, true},
    };
    const auto c = config("10.0.0.5", "255.255.255.0");
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        iph::fake::reset();
        ASSERT_TRUE(list->add(c, nullptr));
        auto sink = boost::make_shared<cmn::test::RecordingSink>();
        setLogCallback(sink);
        iph::fake::setResult("ipDelete", k.deleteResult);
        iph::fake::setResult("ipList", k.listResult);
        if (k.stillListed) iph::fake::setAddresses({{c.ip, c.mask, kIfIndex, true}});

        EXPECT_TRUE(list->release(c.ip));
        setLogCallback(nullptr);
        EXPECT_TRUE(list->empty());
        EXPECT_EQ(cable(), 0);
        EXPECT_EQ(sink->contains("Unable to remove IP 10.0.0.5 from VPN adapter"), k.reported);
        EXPECT_FALSE(sink->contains("ROLLBACK"));
        ASSERT_TRUE(list->add(config("10.0.0.6", "255.255.255.0"), nullptr));
        EXPECT_EQ(iph::fake::calls("ipSetPrimary").size(), 2u);
        ASSERT_TRUE(list->release(ip("10.0.0.6")));
    }
}

// The link will not go down after the primary address and the DNS settings went: the release
// is reported and still ends, so that the next tunnel, with this address or another, puts its
// address and DNS settings on the adapter again (a reference kept would hand it a link with no
// address, and refuse any other address).
TEST_F(IfaceIpListTest, ALinkThatWillNotGoDownStillEndsTheReleaseOfThePrimaryAddress)
{
    const auto c = config("10.0.0.5", "255.255.255.0", "10.0.0.53");
    for (const char* next : {"10.0.0.5", "10.0.0.6"}) {
        SCOPED_TRACE(next);
        iph::fake::reset();
        ASSERT_TRUE(list->add(c, nullptr));
        auto sink = boost::make_shared<cmn::test::RecordingSink>();
        setLogCallback(sink);
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->failCable = true;
        }
        EXPECT_FALSE(list->release(c.ip));
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->failCable = false;
        }
        setLogCallback(nullptr);
        EXPECT_TRUE(sink->contains("Unable to take the VPN adapter's link down"));
        EXPECT_EQ(iph::fake::calls("dnsRestore").size(), 1u);
        EXPECT_TRUE(list->empty());

        const auto later = config(next, "255.255.255.0", "10.0.0.53");
        ASSERT_TRUE(list->add(later, nullptr));
        EXPECT_EQ(addressChanges(),
                  (std::vector<Call>{primarySet(c.ip, c.mask), deletion(c.ip), primarySet(later.ip, later.mask)}));
        EXPECT_EQ(iph::fake::calls("dnsSet").size(), 2u);
        EXPECT_EQ(cable(), 1);
        EXPECT_EQ(list->referenceCount(later.ip), 1u);
        ASSERT_TRUE(list->release(later.ip));
        EXPECT_TRUE(list->empty());
    }
}

class IfaceIpListDhcpTest : public IfaceIpListTest {
protected:
    IfaceIpListDhcpTest() : IfaceIpListTest(true) {}
};

// The calling thread's voluntary context switches so far: every sleep counts (being preempted
// on a loaded machine does not).
long voluntarySwitches()
{
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nvcsw;
}

TEST_F(IfaceIpListDhcpTest, AbortedWaitLooksOnceAndGivesUp)
{
    const volatile bool abort = true;
    const long switches = voluntarySwitches();
    EXPECT_FALSE(list->add(config("10.0.0.5", "255.255.255.0"), &abort));
    EXPECT_EQ(voluntarySwitches() - switches, 0) << "the aborted wait slept";
    EXPECT_EQ(iph::fake::calls("ipList").size(), 1u);
    VpnInterfaceConfig served;
    EXPECT_TRUE(dhcp.isEnabled(served)); // the DHCP server serves the tunnel's settings
    EXPECT_EQ(served.ip, ip("10.0.0.5"));
    EXPECT_EQ(cable(), 0); // taken down again
    EXPECT_TRUE(list->empty());
    // The adapter's client may still take the offered address: it is asked to go all the same.
    EXPECT_EQ(deletions(), std::vector<Call>{deletion(ip("10.0.0.5"))});
}

TEST_F(IfaceIpListDhcpTest, AddressSeenOnTheAdapterCompletesTheSetUp)
{
    iph::fake::setAddresses({{ip("10.0.0.5"), ip("255.255.255.0"), 7, true}});
    EXPECT_TRUE(list->add(config("10.0.0.5", "255.255.255.0"), nullptr));
    EXPECT_EQ(cable(), 1);
    EXPECT_TRUE(iph::fake::calls("ipSetPrimary").empty()); // the DHCP client set it
    // Giving up the lease leaves the address on Linux: it is taken off directly as well.
    ASSERT_TRUE(list->release(ip("10.0.0.5")));
    EXPECT_EQ(iph::fake::calls("dhcpRelease").size(), 1u);
    EXPECT_EQ(deletions(), std::vector<Call>{deletion(ip("10.0.0.5"))});
    EXPECT_EQ(cable(), 0);
}

} // namespace
} // namespace vpncore
