// A tunnel's timers driven with chosen clock values, and the adapter-side dispatch rules that
// show only in the log: malformed frames and zero-configuration traffic.
#include "core/adapter/fake_adapter_device.h"
#include "core/cmn/clock.h"
#include "core/cmn/engine_log.h"
#include "core/engine/connection.h"
#include "core/engine/connection_list_impl.h"
#include "core/engine/iface_ip_list.h"
#include "core/engine/tunnel_packet.h"
#include "core/engine/udp_send_batch.h"
#include "core/iph/fake_iph.h"
#include "engine_test_util.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <cstdio>
#include <cstring>
#include <mutex>

namespace vpncore {
namespace {

using test::Bytes;
using test::ip;
using State = vpnapi::FakeAdapterDevice::State;

const Bytes kKeepalive = {0x5a, 0, 2, 0, 0};

class ConnectionTimers : public ::testing::Test {
protected:
    void SetUp() override
    {
        iph::fake::reset();
        state = std::make_shared<State>();
        core = test::engineOverFakeAdapter(state);
        ASSERT_NE(core, nullptr);
        VpnInterfaceConfig ifc;
        ifc.ip = ip("10.8.0.2");
        ifc.mask = ip("255.255.255.0");
        UdpConnectionConfig udp;
        udp.localIp = ip("127.0.0.1");
        udp.peerIp = ip("127.0.0.1");
        udp.peerPort = server.port();
        std::memset(udp.secret.bytes, 0x21, sizeof udp.secret.bytes);
        VpnTunnelConfig tc;
        tc.type = 2;
        tc.version = 2;
        // A tunnel outside the engine's maps: only the test drives its timer.
        ConnectionListImpl& engine = core->engine();
        tunnel = std::make_unique<Connection>(engine.socketList(), engine.addressList(), engine.packetLoop(),
                                              mac, ifc, udp, tc, nullptr);
    }
    void TearDown() override
    {
        tunnel.reset();
        core.reset();
    }
    // What the server received since the last call. A loopback datagram can still be on its way
    // when sendto returned on a loaded machine: the first `expected` ones are waited for, the
    // rest is taken as it is.
    std::vector<Bytes> received(size_t expected = 0)
    {
        std::vector<Bytes> all;
        Bytes d;
        while (all.size() < expected && server.receive(d, 5000))
            all.push_back(d);
        while (server.receive(d, 0))
            all.push_back(d);
        return all;
    }
    bool dead()
    {
        ConnectionStatus status;
        tunnel->getStatus(status);
        return status.dead;
    }

    test::LoopbackSocket server;
    MacAddress mac{{0x02, 0, 0, 0x11, 0x22, 0x33}};
    std::shared_ptr<State> state;
    std::unique_ptr<VpnCore> core;
    std::unique_ptr<Connection> tunnel;
};

TEST_F(ConnectionTimers, KeepalivesGoOutAfterFiveIdleSeconds)
{
    const uint64_t t = cmn::getMs64();
    tunnel->timerEvent(t); // the first tick only sets the base
    tunnel->timerEvent(t + 4999);
    EXPECT_TRUE(received().empty());
    tunnel->timerEvent(t + 5000);
    EXPECT_EQ(received(1), std::vector<Bytes>{kKeepalive});
    tunnel->timerEvent(t + 9999);
    EXPECT_TRUE(received().empty());
    tunnel->timerEvent(t + 10000);
    EXPECT_EQ(received(1), std::vector<Bytes>{kKeepalive});

    // Outbound data seen at a tick moves the base; inbound traffic does not.
    const Bytes blob = test::aesBlob(Bytes(16, 7));
    ASSERT_TRUE(tunnel->configureCipher(0, kCipherAesGcm, true, blob.data(), uint16_t(blob.size())));
    DriverPacket packet;
    const Bytes frame = test::ipv4UdpFrame(ip("10.8.0.2"), ip("10.9.0.1"), 1, 2, Bytes(20, 0));
    std::memcpy(packet.frame, frame.data(), frame.size());
    UdpSendBatch batch;
    ASSERT_TRUE(tunnel->handleIpFromDriver(&packet, uint32_t(frame.size()), batch));
    batch.flush();
    EXPECT_EQ(received(1).size(), 1u);
    tunnel->timerEvent(t + 12000); // finds the data: base := 12000
    tunnel->handlePacketKeepalive();
    tunnel->timerEvent(t + 16999);
    EXPECT_TRUE(received().empty());
    tunnel->timerEvent(t + 17000);
    EXPECT_EQ(received(1), std::vector<Bytes>{kKeepalive});
}

TEST_F(ConnectionTimers, SecretIsResentEveryThreeSecondsUntilStopped)
{
    tunnel->startSendingSecret();
    const uint64_t start = cmn::getMs64();
    auto packets = received(1);
    ASSERT_EQ(packets.size(), 1u);
    ASSERT_EQ(packets[0].size(), 133u);
    EXPECT_EQ(Bytes(packets[0].begin(), packets[0].begin() + 5), (Bytes{0x5a, 0, 1, 0, 0}));
    EXPECT_EQ(packets[0][5], 0x21);

    tunnel->timerEvent(start + 3100);
    packets = received(1);
    // The keepalive base is set by this first tick; only a CONNECT goes out.
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].size(), 133u);
    tunnel->timerEvent(start + 5000);
    EXPECT_TRUE(received().empty());
    tunnel->stopSendingSecret();
    tunnel->timerEvent(start + 7000);
    EXPECT_TRUE(received().empty());
}

TEST_F(ConnectionTimers, DeadAfterThirtyThreeSecondsWithoutInputOrConnect)
{
    EXPECT_TRUE(dead()); // never heard of, never sent a CONNECT
    tunnel->startSendingSecret();
    EXPECT_FALSE(dead());

    // Input noticed at a tick 40 s in the past: dead now; noticed at a tick now: alive.
    tunnel->stopSendingSecret();
    tunnel->handlePacketKeepalive();
    tunnel->timerEvent(cmn::getMs64() - 40000);
    EXPECT_TRUE(dead());
    tunnel->handlePacketKeepalive();
    tunnel->timerEvent(cmn::getMs64());
    EXPECT_FALSE(dead());
}

TEST_F(ConnectionTimers, EveryAddressReferenceIsGivenBackWithTheTunnel)
{
    ASSERT_TRUE(tunnel->localIpUp(nullptr));
    ASSERT_TRUE(tunnel->localIpUp(nullptr));
    EXPECT_EQ(core->engine().addressList().referenceCount(ip("10.8.0.2")), 2u);
    tunnel.reset();
    EXPECT_EQ(core->engine().addressList().referenceCount(ip("10.8.0.2")), 0u);
}

// Each refused datagram is counted under its own reason, so a crafted datagram cannot pass for
// the wrong one; an accepted datagram counts nowhere.
TEST_F(ConnectionTimers, RefusedDatagramsAreCountedByTheirReason)
{
    const Bytes blob = test::aesBlob(test::fromHex("000102030405060708090a0b0c0d0e0f"));
    ASSERT_TRUE(tunnel->configureCipher(0, kCipherAesGcm, true, blob.data(), uint16_t(blob.size())));
    Cipher server;
    ASSERT_TRUE(server.configure(0, kCipherAesGcm, true, blob.data(), uint16_t(blob.size())));
    const Bytes frame = test::ipv4UdpFrame(ip("10.8.0.1"), ip("10.8.0.2"), 5000, 5001, Bytes(40, 0x61));
    static uint8_t buffer[kFrameSpace];
    std::memcpy(buffer, frame.data(), frame.size());
    Bytes good(kMaxDatagramSize);
    uint32_t length = 0;
    ASSERT_TRUE(encodeDataPacket(server, 2, buffer, uint32_t(frame.size()), good.data(), length));
    good.resize(length);

    Bytes otherSlot = good, altered = good;
    otherSlot[3] = 1;
    altered.back() ^= 1;
    const struct {
        const char* name;
        Bytes datagram;
        DropReason reason;
    } steps[] = {
        {"header only", Bytes(good.begin(), good.begin() + 4), DropReason::kTooShort},
        {"slot without key", otherSlot, DropReason::kEmptySlot},
        {"altered", altered, DropReason::kBadTag},
        {"good", good, DropReason::kNone},
        {"good again", good, DropReason::kReplayed},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        EXPECT_EQ(tunnel->handlePacketData(step.datagram.data(), uint32_t(step.datagram.size())),
                  step.reason == DropReason::kNone);
    }
    for (size_t i = 1; i < kDropReasonCount; ++i) {
        const auto reason = DropReason(i);
        const bool expected = reason == DropReason::kTooShort || reason == DropReason::kEmptySlot ||
                              reason == DropReason::kBadTag || reason == DropReason::kReplayed;
        EXPECT_EQ(tunnel->drops(reason), expected ? 1u : 0u) << dropReasonName(reason);
    }
}

// A sink that keeps every line, for rules whose only trace is a log line.
class LinesSeen : public cmn::LogCallback {
public:
    void vlog(int level, int, const char* fmt, va_list args) override
    {
        char text[512];
        vsnprintf(text, sizeof text, fmt, args);
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(std::to_string(level) + " " + text);
    }
    bool has(const std::string& line)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    std::mutex mutex;
    std::vector<std::string> lines;
};

class AdapterFrames : public ::testing::Test {
protected:
    void SetUp() override
    {
        sink = boost::make_shared<LinesSeen>();
        setLogCallback(sink);
        iph::fake::reset();
        state = std::make_shared<State>();
        core = test::engineOverFakeAdapter(state);
        ASSERT_NE(core, nullptr);
    }
    void TearDown() override
    {
        core.reset();
        setLogCallback(nullptr);
    }
    void inject(const Bytes& frame) { vpnapi::FakeAdapterDevice(state).inject(frame); }
    // Frames are handled in order: once an ARP request injected last is answered, every
    // frame before it has been handled.
    void drain()
    {
        const uint8_t mac[6] = {2, 0, 0, 0, 0, 9};
        inject(test::arpRequest(mac, ip("10.8.0.2"), ip("10.8.0.1")));
        std::unique_lock<std::mutex> lock(state->mutex);
        ASSERT_TRUE(
            state->changed.wait_for(lock, std::chrono::seconds(5), [&] { return !state->writes.empty(); }));
    }

    boost::shared_ptr<LinesSeen> sink;
    std::shared_ptr<State> state;
    std::unique_ptr<VpnCore> core;
};

TEST_F(AdapterFrames, MalformedFramesAreRefusedWithTheirReason)
{
    const Bytes good = test::ipv4UdpFrame(ip("10.8.0.2"), ip("10.9.0.1"), 1, 2, Bytes(4, 0));
    auto withHeaderByte = [&](uint8_t b) {
        Bytes f = good;
        f[14] = b;
        return f;
    };
    struct Case {
        Bytes frame;
        const char* line;
    } cases[] = {
        {Bytes(13, 0), "1 Received driver packet is too short (13)"},
        {Bytes(good.begin(), good.begin() + 33), "1 Received driver IP packet is too short (33)"},
        {withHeaderByte(0x44), "1 Received driver IP packet is invalid: wrong length fields"},
        {withHeaderByte(0x64), "1 Received driver IP packet is invalid: wrong length fields"},
        {withHeaderByte(0x65), "1 Received driver IP packet is invalid: wrong IP version\n"},
        {withHeaderByte(0x4F), "1 Received driver IP packet is too short (46, ip::ihl = 15)"},
        {Bytes(good.begin(), good.end()),
         "4 Unable to send IP packet, 10.8.0.2 -> 10.9.0.1: zeroconf disabled"},
    };
    for (const Case& c : cases)
        inject(c.frame);
    drain();
    for (const Case& c : cases)
        EXPECT_TRUE(sink->has(c.line)) << c.line;
}

TEST_F(AdapterFrames, ZeroconfWithoutRouteGoesToTheOnlyTunnel)
{
    test::LoopbackSocket server;
    VpnInterfaceConfig ifc;
    ifc.ip = ip("10.8.0.2");
    ifc.mask = ip("255.255.255.0");
    UdpConnectionConfig udp;
    udp.peerIp = ip("127.0.0.1");
    udp.peerPort = server.port();
    VpnTunnelConfig tc;
    tc.type = 2;
    ASSERT_TRUE(core->list().add(ifc, udp, tc));
    const Bytes blob = test::aesBlob(Bytes(16, 1));
    ASSERT_TRUE(core->list().configureCipher(udp.peerIp, server.port(), udp.secret, 0, kCipherAesGcm, true,
                                             blob.data(), uint16_t(blob.size())));

    inject(test::ipv4UdpFrame(ip("10.8.0.2"), ip("10.9.0.1"), 1, 2, Bytes(4, 0))); // no route: dropped
    inject(test::ipv4UdpFrame(ip("10.8.0.2"), ip("224.0.0.251"), 5353, 5353, Bytes(30, 1))); // mDNS
    Bytes datagram;
    ASSERT_TRUE(server.receive(datagram, 5000));
    EXPECT_EQ(datagram.size(), 4 + (14 + 20 + 8 + 30 - 12) + 28u); // the mDNS frame, version 0: no id
    drain();
    EXPECT_TRUE(sink->has("4 Forcing Zeroconf on client side to tunnel."));
}

} // namespace
} // namespace vpncore
