// The whole engine over the in-process fake adapter, with a loopback socket as the VPN server:
// CONNECT handling, data both ways, ARP and DHCP on the adapter, crafted datagrams.
#include "core/adapter/fake_adapter_device.h"
#include "core/cipher/cipher.h"
#include "core/cmn/clock.h"
#include "core/cmn/engine_log.h"
#include "core/engine/connection_list_impl.h"
#include "core/engine/dhcp_server.h"
#include "core/engine/tunnel_packet.h"
#include "core/iph/fake_iph.h"
#include "engine_test_util.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <boost/shared_ptr.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace vpncore {
namespace {

using test::Bytes;
using test::kAesKey;
using test::ip;
using State = vpnapi::FakeAdapterDevice::State;

const uint8_t kAdapterMac[6] = {0x02, 0x00, 0x00, 0x11, 0x22, 0x33}; // the fake's default
const uint8_t kHostMac[6] = {0x02, 0x00, 0x00, 0x11, 0x22, 0x33};

Secret secretOf(uint8_t fill)
{
    Secret s;
    std::memset(s.bytes, fill, sizeof s.bytes);
    return s;
}

Bytes connectPacket(const Secret& secret)
{
    return test::joinBytes({{0x5a, 0, 1, 0, 0}, Bytes(secret.bytes, secret.bytes + sizeof secret.bytes)});
}

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        iph::fake::reset();
        state = std::make_shared<State>();
        core = test::engineOverFakeAdapter(state);
        ASSERT_NE(core, nullptr);
        // Tunnels of type 1 bind the inbound port, which the test picks so it can send to it.
        test::LoopbackSocket probe;
        inboundPort = probe.port();
    }
    void TearDown() override
    {
        core.reset();
        iph::fake::reset();
    }

    ConnectionList& engine() { return core->list(); }

    // Adds a type-1 tunnel to the loopback server with the given secret and server port.
    bool addTunnel(const Secret& secret, uint16_t peerPort, uint16_t tunnelId = 0x0102, uint8_t version = 2,
                   uint32_t type = 1)
    {
        return test::addLoopbackTunnel(engine(), secret, inboundPort, peerPort, tunnelId, version, type);
    }
    bool configureAes(const Secret& secret, uint16_t peerPort)
    {
        const Bytes blob = test::aesBlob(kAesKey);
        return engine().configureCipher(ip("127.0.0.1"), peerPort, secret, 0, kCipherAesGcm, true,
                                        blob.data(), uint16_t(blob.size()));
    }
    // A data datagram of the frame encrypted with the cipher.
    static Bytes datagramOf(Cipher& cipher, const Bytes& frame)
    {
        static uint8_t buffer[kFrameSpace];
        std::memcpy(buffer, frame.data(), frame.size());
        Bytes d(kMaxDatagramSize);
        uint32_t length = 0;
        EXPECT_TRUE(encodeDataPacket(cipher, 2, buffer, uint32_t(frame.size()), d.data(), length));
        d.resize(length);
        return d;
    }
    // A data datagram as the server would send it.
    Bytes serverDatagram(const Bytes& frame) { return datagramOf(serverCipher, frame); }
    void inject(const Bytes& frame) { vpnapi::FakeAdapterDevice(state).inject(frame); }
    // Frames queued at once, so that the reader takes them in one read.
    void injectAll(const std::vector<Bytes>& frames)
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->inbound.insert(state->inbound.end(), frames.begin(), frames.end());
        state->changed.notify_all();
    }
    // Waits until the engine has written count batches to the adapter; all frames written.
    std::vector<Bytes> awaitWrites(size_t count)
    {
        std::unique_lock<std::mutex> lock(state->mutex);
        EXPECT_TRUE(state->changed.wait_for(lock, std::chrono::seconds(5),
                                            [&] { return state->writes.size() >= count; }));
        std::vector<Bytes> frames;
        for (const auto& batch : state->writes)
            frames.insert(frames.end(), batch.begin(), batch.end());
        return frames;
    }
    // Waits until at least count frames were written; all frames written.
    std::vector<Bytes> awaitWrittenFrames(size_t count) { return test::awaitAdapterFrames(*state, count); }
    size_t writeCount()
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        return state->writes.size();
    }

    std::shared_ptr<State> state;
    std::unique_ptr<VpnCore> core;
    uint16_t inboundPort = 0;
    test::LoopbackSocket server;
    Cipher serverCipher;
};

TEST_F(EngineTest, ConnectTeachesTheServerPortAndDataFlowsBothWays)
{
    const Secret secret = secretOf(0x5c);
    ASSERT_TRUE(addTunnel(secret, 0));
    ASSERT_TRUE(configureAes(secret, 0)); // found by its secret while the port is unknown
    const Bytes blob = test::aesBlob(kAesKey);
    ASSERT_TRUE(serverCipher.configure(0, kCipherAesGcm, true, blob.data(), uint16_t(blob.size())));

    uint16_t port = 1;
    bool conflict = true;
    uint32_t localIp = 0;
    ASSERT_TRUE(engine().secretReceived(ip("127.0.0.1"), secret, port, conflict, localIp));
    EXPECT_EQ(port, 0);
    EXPECT_FALSE(engine().startSendingSecret(ip("127.0.0.1"), server.port())); // not registered by address

    // A data packet before the CONNECT finds no tunnel; after it, the same kind of packet does.
    const Bytes frame = test::ipv4UdpFrame(ip("10.8.9.9"), ip("10.8.0.2"), 5000, 6000, Bytes(100, 0x42));
    server.sendTo(inboundPort, serverDatagram(frame));
    server.sendTo(inboundPort, connectPacket(secret));
    server.sendTo(inboundPort, serverDatagram(frame));
    auto frames = awaitWrites(1);
    ASSERT_EQ(frames.size(), 1u);
    ASSERT_EQ(frames[0].size(), frame.size());
    EXPECT_EQ(0, std::memcmp(frames[0].data(), kAdapterMac, 6)); // unicast to the adapter
    const uint8_t tunnelMac[6] = {0x44, 0x45, 0x53, 0x52, 0x02, 0x01};
    EXPECT_EQ(0, std::memcmp(frames[0].data() + 6, tunnelMac, 6));
    EXPECT_TRUE(std::equal(frame.begin() + 12, frame.end(), frames[0].begin() + 12));

    ASSERT_TRUE(engine().secretReceived(ip("127.0.0.1"), secret, port, conflict, localIp));
    EXPECT_EQ(port, server.port());
    EXPECT_FALSE(conflict);
    EXPECT_EQ(localIp, ip("127.0.0.1"));

    // To the server: a frame routed into the tunnel arrives as a datagram the server decodes.
    ASSERT_TRUE(engine().rtAdd(ip("10.9.0.0"), ip("255.255.0.0"), ip("127.0.0.1"), server.port(), 0));
    const Bytes outbound = test::ipv4UdpFrame(ip("10.8.0.2"), ip("10.9.1.1"), 6000, 5000, Bytes(300, 0x17));
    inject(outbound);
    Bytes datagram;
    ASSERT_TRUE(server.receive(datagram, 5000));
    DriverPacket decoded;
    ASSERT_TRUE(decodeDataPacket(serverCipher, 2, datagram.data(), uint32_t(datagram.size()), &decoded, {}));
    ASSERT_EQ(decoded.length, outbound.size());
    EXPECT_TRUE(std::equal(outbound.begin() + 12, outbound.end(), decoded.frame + 12));

    ConnectionStatus status;
    ASSERT_TRUE(engine().getStatus(ip("127.0.0.1"), server.port(), status));
    EXPECT_EQ(status.lastSentId, 1u);
    EXPECT_EQ(status.lastReceivedId, 2u); // the server's first datagram (id 1) found no tunnel
    EXPECT_TRUE(engine().remove(ip("127.0.0.1"), server.port(), secretOf(0)));
    EXPECT_FALSE(engine().getStatus(ip("127.0.0.1"), server.port(), status));
}

TEST_F(EngineTest, ConnectRulesForRepeatsConflictsAndShortPackets)
{
    const Secret mine = secretOf(1), other = secretOf(2);
    ASSERT_TRUE(addTunnel(mine, 0));
    ASSERT_TRUE(addTunnel(other, 0, 7));
    EXPECT_FALSE(addTunnel(mine, 0)); // (address, secret) is unique
    // Tunnels of a type other than 2 on the same local address and port share one socket.
    EXPECT_EQ(core->engine().socketList().referenceCount(ip("127.0.0.1"), inboundPort), 2u);
    ASSERT_TRUE(configureAes(mine, 0));

    Bytes shortConnect = connectPacket(mine);
    shortConnect.pop_back(); // 132 bytes
    server.sendTo(inboundPort, shortConnect);
    server.sendTo(inboundPort, connectPacket(mine));
    server.sendTo(inboundPort, connectPacket(mine));  // repeated: nothing changes
    server.sendTo(inboundPort, connectPacket(other)); // another secret from the registered address
    // The receiver handles one socket's datagrams in order: a data packet sent last and written
    // to the adapter shows that all of them were handled.
    const Bytes blob = test::aesBlob(kAesKey);
    ASSERT_TRUE(serverCipher.configure(0, kCipherAesGcm, true, blob.data(), uint16_t(blob.size())));
    server.sendTo(inboundPort,
                  serverDatagram(test::ipv4UdpFrame(ip("10.8.9.9"), ip("10.8.0.2"), 1, 2, Bytes(8, 0))));
    ASSERT_EQ(awaitWrites(1).size(), 1u);
    uint16_t port = 0;
    bool conflict = false;
    uint32_t localIp = 0;
    ASSERT_TRUE(engine().secretReceived(ip("127.0.0.1"), other, port, conflict, localIp));
    EXPECT_TRUE(conflict);
    EXPECT_EQ(port, 0); // it did not take the port
    ASSERT_TRUE(engine().secretReceived(ip("127.0.0.1"), mine, port, conflict, localIp));
    EXPECT_EQ(port, server.port());
    EXPECT_FALSE(conflict);
    EXPECT_TRUE(engine().startSendingSecret(ip("127.0.0.1"), server.port()));
    Bytes sent;
    ASSERT_TRUE(server.receive(sent, 5000));
    EXPECT_EQ(sent, connectPacket(mine));
}

TEST_F(EngineTest, ArpRequestsAreAnsweredByTheEngine)
{
    ASSERT_TRUE(addTunnel(secretOf(3), server.port(), 0x0a0b));
    ASSERT_TRUE(engine().rtAdd(ip("10.9.0.0"), ip("255.255.0.0"), ip("127.0.0.1"), server.port(), 0));

    inject(test::arpRequest(kHostMac, 0, ip("10.1.1.1")));              // probe: no answer
    inject(test::arpRequest(kHostMac, ip("10.1.1.1"), ip("10.1.1.1"))); // announcement: no answer
    Bytes shortArp = test::arpRequest(kHostMac, ip("10.8.0.2"), ip("10.1.1.1"));
    shortArp.pop_back();
    inject(shortArp);                                                   // 41 bytes: refused
    inject(test::arpRequest(kHostMac, ip("10.8.0.2"), ip("10.1.1.1"))); // no route: adapter MAC + 1
    inject(test::arpRequest(kHostMac, ip("10.8.0.2"), ip("10.9.3.4"))); // routed: tunnel MAC
    auto frames = awaitWrites(2);
    ASSERT_EQ(frames.size(), 2u);

    const uint8_t plusOne[6] = {0x02, 0x00, 0x00, 0x11, 0x22, 0x34};
    const uint8_t tunnelMac[6] = {0x44, 0x45, 0x53, 0x52, 0x0b, 0x0a};
    const uint8_t* answers[2] = {plusOne, tunnelMac};
    const uint32_t targets[2] = {ip("10.1.1.1"), ip("10.9.3.4")};
    for (int i = 0; i < 2; ++i) {
        const Bytes& f = frames[i];
        ASSERT_EQ(f.size(), 42u);
        EXPECT_EQ(0, std::memcmp(f.data(), kHostMac, 6));
        EXPECT_EQ(0, std::memcmp(f.data() + 6, answers[i], 6));
        EXPECT_EQ(f[20] << 8 | f[21], 2);
        EXPECT_EQ(0, std::memcmp(f.data() + 22, answers[i], 6));
        EXPECT_EQ(0, std::memcmp(f.data() + 28, &targets[i], 4));
        EXPECT_EQ(0, std::memcmp(f.data() + 32, kHostMac, 6));
        const uint32_t sender = ip("10.8.0.2");
        EXPECT_EQ(0, std::memcmp(f.data() + 38, &sender, 4));
    }
    uint32_t gateway = 1;
    uint16_t tunnelId = 0;
    ASSERT_TRUE(engine().rtFind(ip("10.9.200.1"), gateway, tunnelId));
    EXPECT_EQ(tunnelId, 0x0a0b);
    EXPECT_EQ(gateway, 0u);
}

TEST_F(EngineTest, DhcpRequestsGoToTheDhcpServerNeverIntoATunnel)
{
    ASSERT_TRUE(addTunnel(secretOf(4), server.port()));
    ASSERT_TRUE(configureAes(secretOf(4), server.port()));
    // Even a route covering the broadcast destination does not carry DHCP.
    ASSERT_TRUE(engine().rtAdd(0, 0, ip("127.0.0.1"), server.port(), 0));

    Bytes dhcp(240, 0);
    dhcp[0] = 1;
    const uint8_t cookie[4] = {99, 130, 83, 99};
    std::memcpy(dhcp.data() + 236, cookie, 4);
    dhcp = test::joinBytes({dhcp, {53, 1, 1, 55, 2, 1, 6, 255}});
    const uint8_t broadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    const Bytes discover = test::ipv4UdpFrame(0, 0xFFFFFFFF, 68, 67, dhcp, broadcast, kHostMac);

    inject(discover); // server disabled: dropped
    const Bytes marker = test::ipv4UdpFrame(ip("10.8.0.2"), ip("10.9.1.1"), 1, 2, Bytes(10, 0x99));
    inject(marker);
    Bytes datagram;
    ASSERT_TRUE(server.receive(datagram, 5000));
    const Bytes blob = test::aesBlob(kAesKey);
    ASSERT_TRUE(serverCipher.configure(0, kCipherAesGcm, true, blob.data(), uint16_t(blob.size())));
    DriverPacket decoded;
    ASSERT_TRUE(decodeDataPacket(serverCipher, 2, datagram.data(), uint32_t(datagram.size()), &decoded, {}));
    EXPECT_EQ(decoded.length, marker.size()); // the first datagram is the marker, not the DHCP request

    VpnInterfaceConfig served;
    served.ip = ip("10.8.0.2");
    served.mask = ip("255.255.0.0");
    static_cast<ConnectionListImpl&>(engine()).dhcpServer().enable(served);
    inject(discover);
    auto frames = awaitWrites(1);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0][42], 2); // BOOTREPLY
    uint32_t yiaddr;
    std::memcpy(&yiaddr, frames[0].data() + 42 + 16, 4);
    EXPECT_EQ(yiaddr, ip("10.8.0.2"));
}

TEST_F(EngineTest, RoutesFindTheirTunnelByLongestPrefix)
{
    test::LoopbackSocket clients;
    ASSERT_TRUE(addTunnel(secretOf(8), server.port(), 0x0102, 2, 2));
    ASSERT_TRUE(addTunnel(secretOf(9), clients.port(), 0x0304, 2, 3));
    ASSERT_TRUE(
        engine().rtAdd(ip("10.0.0.0"), ip("255.0.0.0"), ip("127.0.0.1"), server.port(), ip("192.168.1.1")));
    ASSERT_TRUE(engine().rtAdd(ip("10.1.0.0"), ip("255.255.0.0"), ip("127.0.0.1"), clients.port(), 0));
    EXPECT_FALSE(engine().rtAdd(ip("10.1.0.0"), ip("255.255.0.0"), ip("127.0.0.1"), server.port(), 0));
    EXPECT_FALSE(
        engine().rtAdd(ip("10.2.0.0"), ip("255.255.0.0"), ip("127.0.0.1"), htons(9), 0)); // no tunnel

    struct Case {
        const char* address;
        bool found;
        uint16_t tunnelId;
        uint32_t gateway;
    } cases[] = {
        {"10.1.2.3", true, 0xFFFF, 0}, // type 3: no tunnel id
        {"10.2.0.1", true, 0x0102, ip("192.168.1.1")},
        {"11.0.0.1", false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        uint32_t gateway = 7;
        uint16_t tunnelId = 7;
        ASSERT_EQ(engine().rtFind(ip(c.address), gateway, tunnelId), c.found);
        if (!c.found) continue;
        EXPECT_EQ(tunnelId, c.tunnelId);
        EXPECT_EQ(gateway, c.gateway);
    }
    // The mirrored route goes with its tunnel.
    EXPECT_EQ(iph::fake::calls("rtAdd").size(), 1u);
    ASSERT_TRUE(engine().remove(ip("127.0.0.1"), 0, secretOf(8)));
    EXPECT_EQ(iph::fake::calls("rtDelete").size(), 1u);
    uint32_t gateway;
    uint16_t tunnelId;
    EXPECT_FALSE(engine().rtFind(ip("10.2.0.1"), gateway, tunnelId));
    EXPECT_TRUE(engine().rtFind(ip("10.1.0.1"), gateway, tunnelId));
}

// Frames read together leave as runs of datagrams: each frame still makes exactly one datagram,
// in the order read, with its own packet id.
TEST_F(EngineTest, FramesReadTogetherLeaveAsOneDatagramEachInOrder)
{
    const Secret secret = secretOf(0x31);
    ASSERT_TRUE(addTunnel(secret, server.port(), 0x0102, 2, 2));
    ASSERT_TRUE(configureAes(secret, server.port()));
    ASSERT_TRUE(engine().rtAdd(ip("10.9.0.0"), ip("255.255.0.0"), ip("127.0.0.1"), server.port(), 0));
    const Bytes blob = test::aesBlob(kAesKey);
    ASSERT_TRUE(serverCipher.configure(0, kCipherAesGcm, true, blob.data(), uint16_t(blob.size())));

    // Full-size runs broken by short frames and by a longer one, in chunks that fill reads.
    const size_t lengths[] = {1380, 1380, 1380, 40, 1380, 1380, 1380, 1380, 200, 200, 1380};
    unsigned sent = 0;
    for (unsigned chunk = 0; chunk < 4; ++chunk) {
        std::vector<Bytes> frames;
        for (unsigned i = 0; i < 25; ++i, ++sent) {
            const size_t size = lengths[sent % (sizeof lengths / sizeof lengths[0])];
            frames.push_back(test::ipv4UdpFrame(ip("10.8.0.2"), ip("10.9.0.1"), 1, 2,
                                                Bytes(size, static_cast<uint8_t>(sent))));
        }
        injectAll(frames);
        for (unsigned i = 0; i < frames.size(); ++i) {
            SCOPED_TRACE("frame " + std::to_string(chunk * 25 + i));
            Bytes datagram;
            ASSERT_TRUE(server.receive(datagram, 5000));
            DriverPacket decoded;
            ASSERT_TRUE(
                decodeDataPacket(serverCipher, 2, datagram.data(), uint32_t(datagram.size()), &decoded, {}));
            ASSERT_EQ(decoded.length, frames[i].size());
            EXPECT_TRUE(std::equal(frames[i].begin() + 12, frames[i].end(), decoded.frame + 12));
        }
    }
    Bytes extra;
    EXPECT_FALSE(server.receive(extra, 0));
    ConnectionStatus status;
    ASSERT_TRUE(engine().getStatus(ip("127.0.0.1"), server.port(), status));
    EXPECT_EQ(status.lastSentId, sent);
}

// Tunnels removed while the reader is sending their frames: what the reader still holds for a
// tunnel leaves before its socket and counters go (ASan and ThreadSanitizer watch this test),
// and the tunnel that takes over the route gets none of it.
TEST_F(EngineTest, TunnelsRemovedWhileTheirFramesAreSentTakeNothingAlong)
{
    std::atomic<bool> stop{false};
    std::thread adapter([&] {
        const Bytes frame = test::ipv4UdpFrame(ip("10.8.0.2"), ip("10.9.0.1"), 1, 2, Bytes(1380, 0x77));
        const std::vector<Bytes> frames(16, frame);
        std::unique_lock<std::mutex> lock(state->mutex);
        while (!stop) {
            // Keep the reader busy without letting the queue grow without bound.
            state->changed.wait(lock, [&] { return state->inbound.size() < 32 || stop; });
            state->inbound.insert(state->inbound.end(), frames.begin(), frames.end());
            state->changed.notify_all();
        }
    });
    for (uint8_t round = 0; round < 40; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // A server of its own per round: a datagram of a removed tunnel can still be in loopback
        // after its removal, and must not be read as the next round's.
        const test::LoopbackSocket to;
        const Secret secret = secretOf(static_cast<uint8_t>(0x40 + round));
        const Bytes blob = test::aesBlob(Bytes(16, round));
        ASSERT_TRUE(addTunnel(secret, to.port(), round, 2, 2));
        ASSERT_TRUE(engine().configureCipher(ip("127.0.0.1"), to.port(), secret, 0, kCipherAesGcm, true,
                                             blob.data(), uint16_t(blob.size())));
        ASSERT_TRUE(engine().rtAdd(ip("10.9.0.0"), ip("255.255.0.0"), ip("127.0.0.1"), to.port(), 0));
        Cipher expected;
        ASSERT_TRUE(expected.configure(0, kCipherAesGcm, true, blob.data(), uint16_t(blob.size())));
        for (int i = 0; i < 20; ++i) {
            Bytes datagram;
            ASSERT_TRUE(to.receive(datagram, 5000));
            DriverPacket decoded;
            ASSERT_TRUE(
                decodeDataPacket(expected, 2, datagram.data(), uint32_t(datagram.size()), &decoded, {}))
                << "datagram " << i << " was made by another tunnel";
        }
        ASSERT_TRUE(engine().remove(ip("127.0.0.1"), to.port(), secret));
        // What this tunnel sent up to its removal was made with its own key.
        Bytes rest;
        while (to.receive(rest, 0)) {
            DriverPacket decoded;
            EXPECT_TRUE(decodeDataPacket(expected, 2, rest.data(), uint32_t(rest.size()), &decoded, {}));
        }
    }
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        stop = true;
    }
    state->changed.notify_all();
    adapter.join();
}

TEST(EngineCreation, AnAdapterThatCannotBeOpenedGivesNoEngine)
{
    auto state = std::make_shared<State>();
    state->failOpen = true;
    std::unique_ptr<VpnCore> core = test::engineOverFakeAdapter(state);
    EXPECT_EQ(core, nullptr);
    auto mismatch = std::make_shared<State>();
    mismatch->info.versionMinor = 107;
    core = test::engineOverFakeAdapter(mismatch);
    EXPECT_EQ(core, nullptr);
}

// Crafted datagrams from the registered server: each is dropped and the engine keeps working.
TEST_F(EngineTest, CraftedDatagramsAreDroppedAndTheEngineGoesOn)
{
    const Secret secret = secretOf(6);
    ASSERT_TRUE(addTunnel(secret, server.port()));
    ASSERT_TRUE(configureAes(secret, server.port()));
    const Bytes blob = test::aesBlob(kAesKey);
    ASSERT_TRUE(serverCipher.configure(0, kCipherAesGcm, true, blob.data(), uint16_t(blob.size())));
    const Bytes frame = test::ipv4UdpFrame(ip("10.8.9.9"), ip("10.8.0.2"), 1, 2, Bytes(40, 1));
    const Bytes good = serverDatagram(frame);

    std::vector<Bytes> crafted = {
        {},                                     // empty
        {0x5a},                                 // 1 byte
        {0x5a, 0, 0, 0},                        // exactly 4 bytes
        {0x41, 0, 0, 0, 0},                     // wrong marker
        {0x5a, 0, 9, 0, 0},                     // unknown type
        {0x5a, 0, 2, 0, 0},                     // keepalive: counted, nothing written
        {0x5a, 0, 1, 0, 0},                     // CONNECT of 5 bytes
        Bytes(good.begin(), good.begin() + 20), // data cut inside the IV and tag
        Bytes(good.begin(), good.end() - 1),    // data cut by one byte
    };
    Bytes wrongSlot = good;
    wrongSlot[3] = 7;
    crafted.push_back(wrongSlot);
    for (const Bytes& d : crafted)
        server.sendTo(inboundPort, d);
    server.sendTo(inboundPort, good);
    auto frames = awaitWrites(1);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].size(), frame.size());
}

// Our own datagrams captured on the path and sent back with the server's source decrypt under
// the shared key; they are dropped before their packet ids reach the replay window, so the
// server's real datagrams (with lower ids) keep getting through.
TEST_F(EngineTest, OwnFramesSentBackAreDroppedBeforeTheReplayWindow)
{
    const Secret secret = secretOf(0x61);
    ASSERT_TRUE(addTunnel(secret, server.port()));
    ASSERT_TRUE(configureAes(secret, server.port()));
    ASSERT_TRUE(engine().localIpUp(ip("127.0.0.1"), server.port(), secret, nullptr)); // 10.8.0.2
    const Bytes blob = test::aesBlob(kAesKey);
    ASSERT_TRUE(serverCipher.configure(0, kCipherAesGcm, true, blob.data(), uint16_t(blob.size())));
    // What the client sent: ids well above the server's.
    Cipher clientCipher;
    ASSERT_TRUE(clientCipher.configure(0, kCipherAesGcm, true, blob.data(), uint16_t(blob.size())));
    for (int i = 0; i < 500; ++i)
        clientCipher.sendPacketId();

    const uint8_t otherMac[6] = {0x02, 1, 2, 3, 4, 5};
    const struct {
        const char* what;
        Bytes frame;
        bool sentBack; // a burst of the client's datagrams, else one of the server's
    } cases[] = {
        {"IPv4 from our address", test::ipv4UdpFrame(ip("10.8.0.2"), ip("10.8.9.9"), 1, 2, Bytes(30, 1)), true},
        {"IPv4 from the VPN side", test::ipv4UdpFrame(ip("10.8.9.9"), ip("10.8.0.2"), 1, 2, Bytes(30, 2)), false},
        {"ARP from our address", test::arpRequest(otherMac, ip("10.8.0.2"), ip("10.8.9.9")), true},
        {"ARP from the VPN side", test::arpRequest(otherMac, ip("10.8.9.9"), ip("10.8.0.2")), false},
    };
    size_t expected = 0;
    uint32_t serverDatagrams = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.sentBack) {
            for (int i = 0; i < 20; ++i)
                server.sendTo(inboundPort, datagramOf(clientCipher, c.frame));
        } else {
            server.sendTo(inboundPort, serverDatagram(c.frame));
            ++serverDatagrams;
            ++expected;
        }
        // Then a datagram of the server: once it is written, everything before it was handled.
        const Bytes mark = test::ipv4UdpFrame(ip("10.8.9.9"), ip("10.8.0.2"), 7, 8, Bytes(10, 9));
        server.sendTo(inboundPort, serverDatagram(mark));
        ++serverDatagrams;
        ++expected;
        ASSERT_EQ(awaitWrittenFrames(expected).size(), expected);
    }
    for (const Bytes& frame : awaitWrittenFrames(expected)) {
        uint32_t source = 0;
        ASSERT_TRUE(frameSenderAddress(frame.data(), uint32_t(frame.size()), source));
        EXPECT_NE(source, ip("10.8.0.2"));
    }
    ConnectionStatus status;
    ASSERT_TRUE(engine().getStatus(ip("127.0.0.1"), server.port(), status));
    EXPECT_EQ(status.lastReceivedId, serverDatagrams); // not the client's ids from 501 on
}

// The held-back count a line carries, 0 for a line without the suffix.
unsigned suppressedIn(const std::string& text)
{
    static const std::string tail = " more suppressed)";
    if (text.size() < tail.size() || text.compare(text.size() - tail.size(), tail.size(), tail) != 0) return 0;
    return unsigned(std::stoul(text.substr(text.rfind(" (") + 2)));
}

// Keeps every line with its level.
class RecordingSink : public cmn::LogCallback {
public:
    bool dbgEnabled() const override { return false; }
    using cmn::LogCallback::vlog;
    void vlog(int level, int, const char* fmt, va_list args) override
    {
        char buffer[512];
        std::vsnprintf(buffer, sizeof buffer, fmt, args);
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(std::to_string(level) + " " + buffer);
    }
    std::vector<std::string> lines()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Errors caused by datagrams nobody authenticated: a flood of each kind gives about a line a
// second, every datagram is either logged or counted in a later line, and an error of the
// engine's own state still shows at once.
TEST_F(EngineTest, ErrorsFromUnauthenticatedDatagramsAreRateLimited)
{
    boost::shared_ptr<RecordingSink> sink(new RecordingSink);
    setLogCallback(sink);
    // The engine clock only moves forward here: call-site limits remember their last line.
    cmn::ms64Offset += 10000;

    const Secret secret = secretOf(0x71);
    ASSERT_TRUE(addTunnel(secret, server.port()));
    ASSERT_TRUE(configureAes(secret, server.port()));
    Bytes shortConnect = connectPacket(secret);
    shortConnect.resize(50);
    Bytes wrongSecret = connectPacket(secretOf(0x72));
    const Bytes blob = test::aesBlob(kAesKey);
    ASSERT_TRUE(serverCipher.configure(1, kCipherAesGcm, true, blob.data(), uint16_t(blob.size())));
    const Bytes unconfiguredSlot =
        serverDatagram(test::ipv4UdpFrame(ip("10.8.9.9"), ip("10.8.0.2"), 1, 2, Bytes(20, 3)));
    ASSERT_EQ(unconfiguredSlot[3], 1);

    const struct {
        const char* pattern;
        const Bytes& datagram;
    } kinds[] = {
        {"Invalid VPN CONNECT packet from 127.0.0.1, packet too short", shortConnect},
        {"Unable to set port for VPN connection from 127.0.0.1", wrongSecret},
        {"Unable to decode input data, cipher 1 not configured", unconfiguredSlot},
    };
    constexpr int kEach = 10000;
    ConnectionListImpl& impl = core->engine();
    // Earlier tests may have left lines held back: one line of each kind takes them along.
    for (const auto& kind : kinds)
        impl.udpPacketReceived(kind.datagram.data(), kind.datagram.size(), ip("127.0.0.1"), server.port());
    sink.reset(new RecordingSink);
    setLogCallback(sink);
    cmn::ms64Offset += 10000;
    for (int i = 0; i <= kEach; ++i) {
        // Four simulated seconds, then one more datagram of each kind a second later.
        if (i % 2500 == 0 && i > 0) cmn::ms64Offset += 1000;
        for (const auto& kind : kinds)
            impl.udpPacketReceived(kind.datagram.data(), kind.datagram.size(), ip("127.0.0.1"), server.port());
    }
    EXPECT_FALSE(engine().startSendingSecret(ip("127.0.0.1"), htons(1)));
    setLogCallback(nullptr);

    const std::vector<std::string> lines = sink->lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("Unable to start sending secret to 127.0.0.1:1") != std::string::npos;
    }));
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.pattern);
        unsigned written = 0, accounted = 0;
        for (const std::string& line : lines) {
            if (line.find(kind.pattern) == std::string::npos) continue;
            EXPECT_EQ(line.rfind("1 ", 0), 0u) << line; // still an error line
            ++written;
            accounted += 1 + suppressedIn(line);
        }
        EXPECT_EQ(written, 5u);
        EXPECT_EQ(accounted, unsigned(kEach + 1));
    }
}

} // namespace
} // namespace vpncore
