// The facade's status numbers and lines against the real engine over the in-process adapter
// (interface index 7, MAC 02-00-00-11-22-33), with the recording stand-in of the iph functions.
#include "core/facade/zvpn.h"

#include "core/adapter/fake_adapter_device.h"
#include "core/cipher/cipher.h"
#include "core/cmn/engine_log.h"
#include "core/engine/engine_test_util.h"
#include "core/facade/local_routes.h"
#include "core/iph/fake_iph.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>

namespace {

using vpncore::test::ip;
using State = vpnapi::FakeAdapterDevice::State;

// The index the in-process adapter reports. It appears in rtAdd arguments, in ipSetPrimary and as
// "vpn: 0x7" in lines.
constexpr std::uint32_t kAdapterIndex = 7;

// Keeps every engine line. All access goes through mutex_, so vlog and the test's reads never
// overlap.
class Lines : public cmn::LogCallback {
public:
    void vlog(int, int, const char* fmt, va_list args) override
    {
        char text[512];
        vsnprintf(text, sizeof text, fmt, args);
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(text);
    }
    // rfind at position 0 tests the prefix. Lines keep the order they were logged in.
    std::vector<std::string> oldapi()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> out;
        for (const std::string& line : lines_)
            if (line.rfind("oldapi: ", 0) == 0) out.push_back(line);
        return out;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// kSize bytes, every one set to fill.
std::vector<std::uint8_t> secretBytes(std::uint8_t fill)
{
    return std::vector<std::uint8_t>(vpncore::Secret::kSize, fill);
}

// One call of a table: its status and, where given, its line.
struct Expect {
    const char* name;
    std::function<int()> call;
    int status;
    const char* line;
};

class FacadeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fresh sink and a reset fake per test, so lines, results and routes from one test never
        // reach the next.
        sink = boost::make_shared<Lines>();
        vpncore::setLogCallback(sink);
        iph::fake::reset();
    }
    void TearDown() override
    {
        ZVpnClose();
        vpncore::setLogCallback(nullptr);
        iph::fake::reset();
    }

    int init()
    {
        // The State is shared by the test and the device, so the test can set failOpen or read
        // open after the device is gone. Each call makes a new one.
        state = std::make_shared<State>();
        return ZVpnInit(false, nullptr, nullptr, nullptr, std::make_unique<vpnapi::FakeAdapterDevice>(state));
    }
    // The one "oldapi: " line since the last call.
    std::string lastLine()
    {
        // Clearing all lines, not just these, means the next call sees only lines logged after
        // this one. "(none)" marks that nothing matched.
        std::vector<std::string> lines = sink->oldapi();
        sink->clear();
        return lines.empty() ? "(none)" : lines.back();
    }

    void checkTable(const std::vector<Expect>& table)
    {
        for (const Expect& e : table) {
            SCOPED_TRACE(e.name);
            // Discards earlier lines, so the line compared is the one from this row's own call.
            lastLine();
            EXPECT_EQ(e.call(), e.status);
            if (e.line != nullptr) {
                EXPECT_EQ(lastLine(), e.line);
            }
        }
    }

    boost::shared_ptr<Lines> sink;
    std::shared_ptr<State> state;
};

TEST_F(FacadeTest, WithoutAnEngine)
{
    std::uint32_t value = 0x55;
    std::uint16_t port = 0x55;
    std::uint8_t mac[6] = {1, 2, 3, 4, 5, 6};
    std::uint32_t count = 0;
    const auto secret = secretBytes(1);
    ROUTING_TABLE_STRUCT row{};
    // Status 13 goes with the ERROR_API_CLOSED lines. Rows with a null line are only checked for
    // not crashing and their status.
    const std::vector<Expect> table{
        {"index", [&] { return ZVpnGetVpnAdapterIndex(&value); }, 13,
         "oldapi: ZVpnGetVpnAdapterIndex() -> ERROR_API_CLOSED"},
        {"configure", [&] { return ZVpnConfigureNetMask(&value, &value); }, 13,
         "oldapi: ZVpnConfigureNetMask() -> ERROR_API_CLOSED"},
        {"check", [&] { return ZVpnCheckNetMask(0, 0, &row); }, 13,
         "oldapi: ZVpnCheckNetMask() -> ERROR_API_CLOSED"},
        {"mac", [&] { return ZVpnGetHwAddress(mac); }, 13, "oldapi: ZVpnGetHwAddress() -> ERROR_API_CLOSED"},
        {"find", [&] { return ZVpnFindRoute(1, &value, &port); }, 13,
         "oldapi: ZVpnFindRoute() -> ERROR_API_CLOSED"},
        {"primary", [&] { return ZVpnSetPrimaryIp(1, 2, nullptr); }, 13,
         "oldapi: ZVpnSetPrimaryIp() -> ERROR_API_CLOSED"},
        {"remove primary", [&] { return ZVpnRemovePrimaryIp(); }, 13,
         "oldapi: ZVpnRemovePrimaryIp() -> ERROR_API_CLOSED"},
        // Functions the caller may only call with an engine answer the same instead of crashing.
        {"udp port", [&] { return ZVpnSetUdpPort(1); }, 13, nullptr},
        {"local routes", [&] { return ZVpnGetLocalRoutes(nullptr, &count, {}); }, 13, nullptr},
        {"add", [&] { return ZVpnConnectionAdd(1, 1, 1, 1, 1, 2, 1, 0, 0, 0, 2, secret.data(), "", 0, 0); },
         13, nullptr},
        {"delete", [&] { return ZVpnConnectionDelete(1, 1, 1, secret.data()); }, 13, nullptr},
        {"status", [&] { return ZVpnConnectionGetStatus(1, 1, 1, nullptr, nullptr, nullptr, nullptr); }, 13,
         nullptr},
        {"route", [&] { return ZVpnRouteAdd(1, 1, 1, 1, 1, 0, 0); }, 13, nullptr},
        {"secret", [&] { return ZVpnSecretStartSending(1, 1); }, 13, nullptr},
        {"cipher", [&] { return ZVpnCipherAdd(1, 1, nullptr, 0, 1, 1, 0, nullptr); }, 13, nullptr},
        {"close", [&] { return ZVpnClose(); }, 0, "oldapi: ZVpnClose() -> vpnCore deleted, SUCCESS"},
    };
    // After the table, the outputs show what failed calls wrote: the MAC zeroed, value and port
    // never touched.
    checkTable(table);
    EXPECT_EQ(std::vector<std::uint8_t>(mac, mac + 6), std::vector<std::uint8_t>(6, 0))
        << "the MAC is cleared";
    EXPECT_EQ(value, 0x55u);
    EXPECT_EQ(port, 0x55);

    std::string version = "unchanged";
    // On failure the string is left as it was, and the line names vpnAdapterVersion rather than
    // the Z-prefixed function.
    EXPECT_FALSE(ZVpnAdapterVersion(version));
    EXPECT_EQ(version, "unchanged");
    EXPECT_EQ(lastLine(), "oldapi: vpnAdapterVersion() -> ERROR_API_CLOSED");

    std::uint16_t secretPort = 9;
    std::uint32_t flag = 9;
    std::uint32_t local = 9;
    // Even without an engine, every output is zeroed along with the 13.
    EXPECT_EQ(ZVpnSecretReceived(1, secret.data(), &secretPort, &flag, &local), 13);
    EXPECT_EQ(secretPort, 0);
    EXPECT_EQ(flag, 0u);
    EXPECT_EQ(local, 0u);
}

TEST_F(FacadeTest, StubsOfTheOldInterface)
{
    // The engine is up before the table runs, so the 13 rows answer API closed even with an
    // engine. The rtmon callback fails the test if it is ever invoked.
    const std::vector<Expect> table{
        {"watchdog", [] { return ZVpnWatchDogReset(); }, 0, "oldapi: ZVpnWatchDogReset() -> empty, SUCCESS"},
        {"rtmon start", [] { return ZVpnRtMonStart([](void*) { FAIL() << "never called"; }, nullptr); }, 0,
         "oldapi: ZVpnRtMonStart() -> deprecated, SUCCESS"},
        {"rtmon stop", [] { return ZVpnRtMonStop(); }, 0, "oldapi: ZVpnRtMonStop() -> deprecated, SUCCESS"},
        {"last error", [] { return ZVpnGetLastError(); }, 13,
         "oldapi: ZVpnGetLastError() -> ERROR_API_CLOSED"},
        {"connections", [] { return ZVpnConnectionList(nullptr, 0); }, 13,
         "oldapi: ZVpnConnectionList() -> ERROR_API_CLOSED"},
        {"interfaces", [] { return ZVpnInterfaceList(nullptr, 0); }, 13,
         "oldapi: ZVpnInterfaceList() -> ERROR_API_CLOSED"},
    };
    ASSERT_EQ(init(), 0);
    checkTable(table);
    VpnWatchDog watchDog;
    EXPECT_EQ(watchDog.start(), 0);
    watchDog.stop();
}

TEST_F(FacadeTest, StatusTexts)
{
    struct Case {
        int status;
        std::size_t length;
        const char* text;
    } cases[] = {
        {13, 256, "API closed."},
        {1, 256, "Unable to read VPN driver configuration from registry - unable to open registry."},
        {26, 256, "Buffer too small."},
        {30, 256, "Incorrect VPN driver version."},
        {27, 256, "Unknown error"},
        {0, 256, "Unknown error"},
        {-1, 256, "Unknown error"},
        {27, 5, "Unkn"},
        {18, 1, ""},
    };
    for (const Case& c : cases) {
        char buffer[256];
        // Filling with 'x' makes a missing terminator show as a failed string compare.
        std::memset(buffer, 'x', sizeof buffer);
        // The return value is the buffer itself. Length 5 gives "Unkn", four characters and the
        // NUL, and length 1 leaves only the NUL, whatever the text.
        EXPECT_EQ(ZVpnStatusString(c.status, buffer, c.length), buffer);
        EXPECT_STREQ(buffer, c.text) << c.status << "/" << c.length;
        EXPECT_EQ(lastLine(), "oldapi: ZVpnStatusString()");
    }
}

TEST_F(FacadeTest, EngineLife)
{
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(lastLine(), "oldapi: ZVpnInit() -> vpnCore created, SUCCESS");
    // Init restores the name servers first, exactly once.
    EXPECT_EQ(iph::fake::calls("dnsRestore").size(), 1u) << "what a crashed run left is undone first";
    vpncore::VpnCore* first = vpnCore;
    ASSERT_NE(first, nullptr);
    // A second engine is refused; the first one stays.
    EXPECT_EQ(init(), 99);
    EXPECT_EQ(lastLine(), "oldapi: ZVpnInit() - ERROR");
    EXPECT_EQ(vpnCore, first);

    std::uint32_t index = 0;
    EXPECT_EQ(ZVpnGetVpnAdapterIndex(&index), 0);
    EXPECT_EQ(index, kAdapterIndex);
    std::uint8_t mac[6] = {};
    EXPECT_EQ(ZVpnGetHwAddress(mac), 0);
    EXPECT_EQ(lastLine(), "oldapi: ZVpnGetHwAddress(02-00-00-11-22-33) -> SUCCESS");
    std::string version;
    EXPECT_TRUE(ZVpnAdapterVersion(version));
    EXPECT_EQ(version, "fake 1.0");

    EXPECT_EQ(ZVpnClose(), 0);
    EXPECT_EQ(vpnCore, nullptr);
    // Closing the engine also closes the adapter device it was given.
    EXPECT_FALSE(state->open) << "the device is closed";

    // An adapter that cannot be opened.
    auto failing = std::make_shared<State>();
    failing->failOpen = true;
    EXPECT_EQ(
        ZVpnInit(false, nullptr, nullptr, nullptr, std::make_unique<vpnapi::FakeAdapterDevice>(failing)), 99);
    EXPECT_EQ(lastLine(), "oldapi: ZVpnInit() - ERROR");
    EXPECT_EQ(vpnCore, nullptr);
}

// One tunnel to a loopback "server" and the answers of every tunnel function, known peer and not.
TEST_F(FacadeTest, TunnelFunctions)
{
    ASSERT_EQ(init(), 0);
    vpncore::test::LoopbackSocket server;
    const std::uint32_t peer = ip("127.0.0.1");
    const std::uint16_t port = server.port();
    // Flipping one bit of the host-order port always gives a different port. For example, 50000
    // (0xC350) becomes 0x8350, or 33616.
    const std::uint16_t otherPort = htons(ntohs(port) ^ 0x4000);
    const auto secret = secretBytes(0x11);
    // aesBlob wraps these key bytes into the blob ZVpnCipherAdd takes with its size.
    const auto blob = vpncore::test::aesBlob(vpncore::test::fromHex("2b7e151628aed2a6abf7158809cf4f3c"));

    EXPECT_EQ(ZVpnSetUdpPort(htons(0)), 0);
    EXPECT_EQ(lastLine(), "oldapi: ZVpnSetUdpPort(0) -> SUCCESS");
    // The same connection number 42 each time, so the second add is refused as a duplicate.
    auto add = [&] {
        return ZVpnConnectionAdd(42, ip("10.8.0.2"), ip("255.255.0.0"), peer, port, 2, 5, ip("10.8.0.53"), 0,
                                 peer, 2, secret.data(), "corp.example", 0, 0);
    };
    std::uint8_t slot = 9;
    std::uint32_t sent = 9;
    std::uint32_t received = 9;
    bool dead = true;
    std::uint32_t foundPeer = 0;
    std::uint16_t foundPort = 0;
    const std::vector<Expect> table{
        {"add", add, 0, "oldapi: ZVpnConnectionAdd(42) -> SUCCESS"},
        {"add again", add, 99, "oldapi: ZVpnConnectionAdd(42) -> ERROR"},
        {"add without secret",
         [&] {
             // Connection 43 on otherPort is new, so its refusal comes from the null secret alone.
             return ZVpnConnectionAdd(43, 1, 1, peer, otherPort, 2, 5, 0, 0, peer, 2, nullptr, nullptr, 0, 0);
         },
         99, "oldapi: ZVpnConnectionAdd(43) -> ERROR"},
        {"start", [&] { return ZVpnSecretStartSending(peer, port); }, 0,
         "oldapi: ZVpnSecretStartSending() -> SUCCESS"},
        {"start unknown", [&] { return ZVpnSecretStartSending(peer, otherPort); }, 18,
         "oldapi: ZVpnSecretStartSending() -> ERROR_CONNECTION_NOT_FOUND"},
        {"stop", [&] { return ZVpnSecretStopSending(peer, port); }, 0,
         "oldapi: ZVpnSecretStopSending() -> SUCCESS"},
        {"stop unknown", [&] { return ZVpnSecretStopSending(peer, otherPort); }, 18,
         "oldapi: ZVpnSecretStopSending() -> ERROR_CONNECTION_NOT_FOUND"},
        {"cipher",
         [&] {
             return ZVpnCipherAdd(peer, port, nullptr, 0, vpncore::kCipherAesGcm, 1, blob.size(),
                                  blob.data());
         },
         0, "oldapi: ZVpnCipherAdd() -> SUCCESS"},
        {"cipher bad slot",
         [&] {
             // Slot 0 is accepted, slot 2 is refused with 99.
             return ZVpnCipherAdd(peer, port, nullptr, 2, vpncore::kCipherAesGcm, 1, blob.size(),
                                  blob.data());
         },
         99, "oldapi: ZVpnCipherAdd() -> ERROR"},
        {"cipher unknown",
         [&] {
             return ZVpnCipherAdd(peer, otherPort, nullptr, 0, vpncore::kCipherAesGcm, 1, blob.size(),
                                  blob.data());
         },
         99, "oldapi: ZVpnCipherAdd() -> ERROR"},
        {"primary", [&] { return ZVpnCipherSetAsPrimary(peer, port, 0); }, 0,
         "oldapi: ZVpnCipherSetAsPrimary() -> SUCCESS"},
        {"primary unknown", [&] { return ZVpnCipherSetAsPrimary(peer, otherPort, 0); }, 99,
         "oldapi: ZVpnCipherSetAsPrimary() -> ERROR"},
        {"status", [&] { return ZVpnConnectionGetStatus(42, peer, port, &slot, &sent, &received, &dead); }, 0,
         "oldapi: ZVpnConnectionGetStatus() -> SUCCESS"},
        {"status null outputs",
         [&] { return ZVpnConnectionGetStatus(42, peer, port, nullptr, nullptr, nullptr, nullptr); }, 0,
         nullptr},
        {"status unknown",
         [&] { return ZVpnConnectionGetStatus(42, peer, otherPort, &slot, &sent, &received, &dead); }, 99,
         "oldapi: ZVpnConnectionGetStatus() -> ERROR"},
        // Without useGateway the gateway is ignored: no system route. Host bits are masked.
        {"route",
         [&] {
             return ZVpnRouteAdd(1, ip("192.168.70.77"), ip("255.255.255.0"), peer, port, 0, ip("10.8.0.1"));
         },
         0, nullptr},
        {"mirrored route",
         [&] { return ZVpnRouteAdd(2, ip("172.16.5.9"), ip("255.255.0.0"), peer, port, 1, ip("10.8.0.1")); },
         0, nullptr},
        {"route unknown",
         [&] { return ZVpnRouteAdd(3, ip("172.17.0.0"), ip("255.255.0.0"), peer, otherPort, 0, 0); }, 99,
         nullptr},
        {"find", [&] { return ZVpnFindRoute(ip("172.16.200.1"), &foundPeer, &foundPort); }, 0, nullptr},
        {"find none", [&] { return ZVpnFindRoute(ip("172.18.0.1"), &foundPeer, &foundPort); }, 21, nullptr},
        {"route delete", [&] { return ZVpnRouteDelete(2, ip("172.16.0.0"), ip("255.255.0.0")); }, 0,
         "oldapi: ZVpnRouteDelete(172.16.0.0/255.255.0.0) -> SUCCESS"},
        {"route delete again", [&] { return ZVpnRouteDelete(2, ip("172.16.0.0"), ip("255.255.0.0")); }, 99,
         "oldapi: ZVpnRouteDelete(172.16.0.0/255.255.0.0) -> ERROR"},
    };
    checkTable(table);
    // The status row wrote slot 0 and dead false over the values set before.
    EXPECT_EQ(slot, 0);
    EXPECT_FALSE(dead);
    EXPECT_EQ(foundPeer, peer);
    EXPECT_EQ(foundPort, port);

    std::vector<iph::fake::Call> added = iph::fake::calls("rtAdd");
    ASSERT_EQ(added.size(), 1u) << "only the mirrored route reaches the system";
    EXPECT_EQ(added[0].args[0], ip("172.16.0.0"));
    EXPECT_EQ(added[0].args[1], ip("255.255.0.0"));
    EXPECT_EQ(added[0].args[2], ip("10.8.0.1"));
    EXPECT_EQ(added[0].args[3], kAdapterIndex);
    EXPECT_EQ(ZVpnFindRoute(ip("192.168.70.200"), &foundPeer, &foundPort), 0) << "the masked route matches";

    // The route lines show the arguments as given, the port in host order.
    ZVpnRouteAdd(4, ip("10.9.0.0"), ip("255.255.0.0"), peer, port, 0, 0);
    char expected[128];
    std::snprintf(expected, sizeof expected,
                  "oldapi: ZVpnRouteAdd(10.9.0.0/255.255.0.0 -> 127.0.0.1:%d) -> SUCCESS", ntohs(port));
    EXPECT_EQ(lastLine(), expected);

    std::uint16_t learnedPort = 0;
    std::uint32_t flag = 9;
    std::uint32_t local = 0;
    // The tunnel is found by peer and secret, and reports its port. flag is written as 0.
    EXPECT_EQ(ZVpnSecretReceived(peer, secret.data(), &learnedPort, &flag, &local), 0);
    EXPECT_EQ(learnedPort, port);
    EXPECT_EQ(flag, 0u);
    _ZVPNDRV_SECRET_RECEIVED record{};
    record.peerAddress = peer;
    std::memset(record.secret, 0x22, sizeof record.secret);
    // The struct overload with an unknown secret (all 0x22) gives 18, ERROR_CONNECTION_NOT_FOUND.
    EXPECT_EQ(ZVpnSecretReceived(record), 18);
    EXPECT_EQ(lastLine(), "oldapi: ZVpnSecretReceived() -> ERROR_CONNECTION_NOT_FOUND");

    EXPECT_EQ(ZVpnConnectionDelete(42, peer, port, nullptr), 99) << "the secret is required";
    _ZVPNDRV_VPNCONNECTION_DEL del{};
    del.peerAddress = peer;
    del.peerPort = port;
    std::memcpy(del.secret, secret.data(), sizeof del.secret);
    del.connectionNumber = 42;
    // The struct carries the same fields as the plain call. Deleting twice shows the second delete
    // finds nothing.
    EXPECT_EQ(ZVpnConnectionDelete(del), 0);
    EXPECT_EQ(lastLine(), "oldapi: ZVpnConnectionDelete(42) -> SUCCESS");
    EXPECT_EQ(ZVpnConnectionDelete(del), 99);
    EXPECT_EQ(lastLine(), "oldapi: ZVpnConnectionDelete(42) -> ERROR");
    // 21 now shows that the tunnel's routes went with the connection.
    EXPECT_EQ(ZVpnFindRoute(ip("192.168.70.200"), &foundPeer, &foundPort), 21)
        << "the tunnel's routes went with it";
}

TEST_F(FacadeTest, LocalAddressUpWithANullSecretMeansZeroBytes)
{
    ASSERT_EQ(init(), 0);
    const std::uint32_t peer = ip("127.0.0.1");
    const auto zero = secretBytes(0);
    // The port is learned later: the tunnel is found by its secret.
    ASSERT_EQ(ZVpnConnectionAdd(7, ip("10.8.0.2"), ip("255.255.0.0"), peer, 0, 2, 5, 0, 0, peer, 2,
                                zero.data(), "", 0, 0),
              0);
    // Gives the fake's ipList this address on the adapter before the call.
    iph::fake::setAddresses({{ip("10.8.0.2"), ip("255.255.0.0"), kAdapterIndex, true}});
    volatile bool abort = false;
    // The null secret is taken as kSize zero bytes, matching connection 7's secret.
    EXPECT_EQ(ZVpnConnectionLocalIpUp(7, peer, 0, nullptr, &abort), 0);
    EXPECT_EQ(lastLine(), "oldapi: ZVpnConnectionLocalIpUp(7) -> SUCCESS");
    const auto primary = iph::fake::calls("ipSetPrimary");
    ASSERT_EQ(primary.size(), 1u);
    // The primary address and mask are set on the adapter index.
    EXPECT_EQ(primary[0].args,
              (std::vector<std::uint32_t>{kAdapterIndex, ip("10.8.0.2"), ip("255.255.0.0")}));

    const auto other = secretBytes(5);
    // Connection 8 was never added, so 99.
    EXPECT_EQ(ZVpnConnectionLocalIpUp(8, peer, 0, other.data(), &abort), 99);
    EXPECT_EQ(lastLine(), "oldapi: ZVpnConnectionLocalIpUp(8) -> ERROR");
}

TEST_F(FacadeTest, SystemRoutes)
{
    // No init: system routes work without an engine.
    const std::vector<Expect> table{
        {"add", [] { return ZVpnSysRouteAdd(ip("10.1.0.0"), ip("255.255.0.0"), ip("192.168.1.1"), 2); }, 0,
         "oldapi: ZVpnSysRouteAdd((10.1.0.0/255.255.0.0 -> 192.168.1.1) -> SUCCESS"},
        {"delete", [] { return ZVpnSysRouteDelete(ip("10.1.0.0"), ip("255.255.0.0"), ip("192.168.1.1"), 2); },
         0, "oldapi: ZVpnSysRouteDelete(10.1.0.0/255.255.0.0 -> 192.168.1.1) -> SUCCESS"},
        {"add refused",
         [] {
             // A setResult lasts until reset, so rtAdd keeps answering kNoInterface after this
             // row. The line carries the iph result number.
             iph::fake::setResult("rtAdd", iph::kNoInterface);
             return ZVpnSysRouteAdd(ip("10.1.0.0"), ip("255.255.0.0"), ip("192.168.1.1"), 2);
         },
         99, "oldapi: ZVpnSysRouteAdd(10.1.0.0/255.255.0.0 -> 192.168.1.1) failed: 6 -> ERROR"},
        {"delete refused",
         [] {
             iph::fake::setResult("rtDelete", iph::kSyscallFailed);
             return ZVpnSysRouteDelete(ip("10.1.0.0"), ip("255.255.0.0"), ip("192.168.1.1"), 2);
         },
         99, "oldapi: ZVpnSysRouteDelete(10.1.0.0/255.255.0.0 -> 192.168.1.1) failed: 3 -> ERROR"},
    };
    checkTable(table);
    // The first recorded rtAdd is the successful add, with the bool flag as 0.
    EXPECT_EQ(iph::fake::calls("rtAdd")[0].args,
              (std::vector<std::uint32_t>{ip("10.1.0.0"), ip("255.255.0.0"), ip("192.168.1.1"), 2, 0}));

    iph::fake::setRoutes({{0, 0, ip("192.168.1.1"), 2, 0}, {ip("10.1.0.0"), ip("255.255.0.0"), 0, 3, 0}});
    std::uint32_t gateway = 9;
    std::uint32_t mask = 9;
    std::uint32_t ifIndex = 9;
    EXPECT_EQ(ZVpnGetRoute(ip("8.8.8.8"), &gateway, &mask, &ifIndex, nullptr), 0);
    EXPECT_EQ(lastLine(), "oldapi: ZVpnGetRoute(8.8.8.8) -> 192.168.1.1 [0x2] ZVPN_STATUS_SUCCESS");
    EXPECT_EQ(gateway, ip("192.168.1.1"));
    EXPECT_EQ(mask, 0u);
    EXPECT_EQ(ifIndex, 2u);
    EXPECT_EQ(ZVpnGetRoute(ip("10.1.1.1"), nullptr, nullptr, nullptr, nullptr), 0);
    const iph::RtEntry fallback{0, 0, ip("192.168.1.1"), 2, 0};
    EXPECT_EQ(ZVpnGetRoute(ip("8.8.8.8"), nullptr, nullptr, nullptr, &fallback), 21);
    EXPECT_EQ(lastLine(), "oldapi: ZVpnGetRoute(8.8.8.8) -> ZVPN_STATUS_ROUTE_NOT_FOUND");

    EXPECT_TRUE(ZVpnExactRouteExists(ip("10.1.0.0"), ip("255.255.0.0")));
    EXPECT_EQ(lastLine(), "oldapi: ZVpnExactRouteExists(10.1.0.0/255.255.0.0) -> true");
    // Network and mask must both match. The same network under /24 is not an exact route.
    EXPECT_FALSE(ZVpnExactRouteExists(ip("10.1.0.0"), ip("255.255.255.0")));
    EXPECT_EQ(lastLine(), "oldapi: ZVpnExactRouteExists(10.1.0.0/255.255.255.0) -> false");
}

TEST_F(FacadeTest, LocalRoutesInTwoCalls)
{
    ASSERT_EQ(init(), 0);
    std::uint32_t count = 0;
    EXPECT_EQ(ZVpnGetLocalRoutes(nullptr, &count, {}), 0) << "no routes at all";
    EXPECT_EQ(count, 0u);

    iph::fake::setRoutes({{ip("10.8.0.0"), ip("255.255.0.0"), 0, kAdapterIndex, 0}, // the adapter's own
                          {ip("192.168.1.0"), ip("255.255.255.0"), 0, 2, 0},
                          {ip("172.16.0.0"), ip("255.240.0.0"), 0, 3, 0},
                          {ip("10.20.0.0"), ip("255.255.0.0"), 0, 4, 0}});
    count = 0;
    // Of four routes, the adapter's own is not counted and {4} leaves out the one on interface 4,
    // so count 2 comes back with 26, buffer too small.
    EXPECT_EQ(ZVpnGetLocalRoutes(nullptr, &count, {4}), 26);
    EXPECT_EQ(count, 2u);
    // One row more than needed: the call accepts the larger capacity and writes count back to 2.
    std::vector<ROUTING_TABLE_STRUCT> rows(count + 1);
    count = static_cast<std::uint32_t>(rows.size());
    EXPECT_EQ(ZVpnGetLocalRoutes(rows.data(), &count, {4}), 0);
    EXPECT_EQ(lastLine(), "oldapi: ZVpnGetLocalRoutes() -> SUCCESS");
    ASSERT_EQ(count, 2u);
    // Sorted by mask, shortest first; fields in the old record's order.
    EXPECT_EQ(rows[0].network, ip("172.16.0.0"));
    EXPECT_EQ(rows[0].ifIndex, 3u);
    EXPECT_EQ(rows[0].reserved, 0u);
    EXPECT_EQ(rows[0].gateway, 0u);
    EXPECT_EQ(rows[0].mask, ip("255.240.0.0"));
    EXPECT_EQ(rows[1].network, ip("192.168.1.0"));

    iph::fake::setResult("rtList", iph::kSyscallFailed);
    // When rtList fails, the call gives 99 whatever the buffer.
    EXPECT_EQ(ZVpnGetLocalRoutes(rows.data(), &count, {}), 99);
    EXPECT_EQ(lastLine(), "oldapi: ZVpnGetLocalRoutes() -> ERROR");
}

TEST_F(FacadeTest, NetworkOfTheAdapter)
{
    ASSERT_EQ(init(), 0);
    iph::fake::setRoutes({{ip("192.168.1.0"), ip("255.255.255.0"), 0, 2, 0},
                          {ip("10.189.0.0"), ip("255.255.0.0"), 0, kAdapterIndex, 0}});
    std::uint32_t network = 0;
    std::uint32_t mask = 0;
    EXPECT_EQ(ZVpnConfigureNetMask(&network, &mask), 0);
    EXPECT_EQ(mask, ip("255.255.255.0"));
    const std::vector<std::uint32_t> bases(std::begin(vpncore::VpnNetworks), std::end(vpncore::VpnNetworks));
    EXPECT_NE(std::find(bases.begin(), bases.end(), network & ip("255.255.0.0")), bases.end());

    network = ip("192.168.0.0");
    mask = ip("255.255.0.0");
    EXPECT_EQ(ZVpnConfigureNetMask(&network, &mask), 25);
    EXPECT_EQ(lastLine(), "oldapi: ZVpnConfigureNetMask(192.168.0.0, 255.255.0.0) vpn: 0x7 -> "
                          "ERROR_CANNOT_DETECT_NETWORK (192.168.1.0/255.255.255.0 0x2)");
    ROUTING_TABLE_STRUCT conflict{};
    EXPECT_EQ(ZVpnCheckNetMask(ip("192.168.1.0"), ip("255.255.255.0"), &conflict), 25);
    EXPECT_EQ(lastLine(),
              "oldapi: ZVpnCheckNetMask(192.168.1.0, 255.255.255.0) -> ERROR_CANNOT_DETECT_NETWORK");
    EXPECT_EQ(conflict.network, ip("192.168.1.0"));
    EXPECT_EQ(conflict.mask, ip("255.255.255.0"));
    EXPECT_EQ(conflict.ifIndex, 2u);
    // A route through the adapter itself is no clash.
    EXPECT_EQ(ZVpnCheckNetMask(ip("10.189.0.0"), ip("255.255.0.0"), nullptr), 0);
    EXPECT_EQ(lastLine(), "oldapi: ZVpnCheckNetMask(10.189.0.0, 255.255.0.0) -> SUCCESS");
}

} // namespace
