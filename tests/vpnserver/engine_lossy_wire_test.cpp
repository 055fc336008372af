// The whole engine against the test server's session over a lossy wire: datagrams dropped,
// duplicated and reordered (never by more than the replay window), the server's key changed
// halfway into the other slot while datagrams under the old key still arrive, and the engine
// clock moved on by more than the dead time over the run. Every datagram that arrives reaches
// the adapter exactly once, and the tunnel stays alive.
#include "server_session.h"

#include "core/adapter/fake_adapter_device.h"
#include "core/cmn/clock.h"
#include "core/engine/engine_test_util.h"
#include "core/engine/tunnel_protocol.h"
#include "core/iph/fake_iph.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <utility>
#include <vector>

namespace vpncore {
namespace {

using test::Bytes;
using test::ip;
using State = vpnapi::FakeAdapterDevice::State;

const Bytes kKey = test::fromHex("2b7e151628aed2a6abf7158809cf4f3c");
const Bytes kNextKey = test::fromHex("101112131415161718191a1b1c1d1e1f");
constexpr uint64_t kDay = 24 * 3600 * 1000ull;
// Where the frames of the test carry their number: behind the Ethernet, IPv4 and UDP headers.
constexpr size_t kIndexOffset = 14 + 20 + 8;
constexpr uint16_t kProbeEtherType = 0x88B5; // the frame of the server's CONNECT answer

class EngineLossyWireTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        iph::fake::reset();
        offset_ = cmn::ms64Offset.load();
        cmn::ms64Offset += 10 * kDay; // far from the clock's start
        state_ = std::make_shared<State>();
        core_ = test::engineOverFakeAdapter(state_);
        ASSERT_NE(core_, nullptr);
        test::LoopbackSocket probe;
        inboundPort_ = probe.port();
        std::memset(secret_.bytes, 0x3c, sizeof secret_.bytes);
    }
    void TearDown() override
    {
        core_.reset();
        iph::fake::reset();
        cmn::ms64Offset = offset_;
    }

    ConnectionList& engine() { return core_->list(); }

    // A type-1 tunnel to the server socket with the first key in slot 0 and the next in slot 1.
    void addTunnel()
    {
        ASSERT_TRUE(test::addLoopbackTunnel(engine(), secret_, inboundPort_, server_.port()));
        for (uint8_t slot : {0, 1}) {
            const Bytes blob = test::aesBlob(slot == 0 ? kKey : kNextKey);
            ASSERT_TRUE(engine().configureCipher(ip("127.0.0.1"), server_.port(), secret_, slot,
                                                 kCipherAesGcm, slot == 0, blob.data(),
                                                 uint16_t(blob.size())));
        }
    }

    // The next datagram from the engine of the given packet type, skipping others.
    Bytes awaitFromEngine(uint8_t type, uint16_t* fromPort = nullptr)
    {
        Bytes datagram;
        while (server_.receive(datagram, 5000, fromPort))
            if (datagram.size() >= kPacketHeaderSize && datagram[2] == type) return datagram;
        ADD_FAILURE() << "no packet of type " << int(type) << " from the engine";
        return {};
    }

    std::vector<Bytes> awaitAdapterFrames(size_t count) { return test::awaitAdapterFrames(*state_, count); }

    // Moves the engine clock on in steps just over the keepalive interval until a tick sends a
    // keepalive (the engine has nothing else to send); the time moved. Ticks come once a second.
    uint64_t advanceToKeepalive()
    {
        uint64_t moved = 0;
        Bytes datagram;
        for (int step = 0; step < 5; ++step) {
            cmn::ms64Offset += kKeepaliveIntervalMs + 1;
            moved += kKeepaliveIntervalMs + 1;
            while (server_.receive(datagram, 1500))
                if (datagram.size() == kKeepalivePacketSize && datagram[2] == kPacketKeepalive) return moved;
        }
        ADD_FAILURE() << "no keepalive from the engine";
        return moved;
    }

    Bytes datagramFor(vpnserver::ServerSession& session, uint32_t index)
    {
        Bytes payload(8, 0x5a);
        std::memcpy(payload.data(), &index, sizeof index);
        const Bytes frame = test::ipv4UdpFrame(ip("10.8.9.9"), ip("10.8.0.2"), 5000, 6000, payload);
        uint8_t buffer[kFrameSpace];
        std::memcpy(buffer, frame.data(), frame.size());
        Bytes datagram(kMaxDatagramSize);
        uint32_t length = 0;
        EXPECT_TRUE(session.encodeData(buffer, uint32_t(frame.size()), datagram.data(), length));
        datagram.resize(length);
        return datagram;
    }

    Secret secret_;
    std::shared_ptr<State> state_;
    std::unique_ptr<VpnCore> core_;
    uint16_t inboundPort_ = 0;
    test::LoopbackSocket server_;

private:
    uint64_t offset_ = 0;
};

TEST_F(EngineLossyWireTest, EachDatagramReachesTheAdapterOnceAndTheTunnelStaysAlive)
{
    addTunnel();
    vpnserver::ServerSession session(secret_, {kCipherAesGcm, test::aesBlob(kKey), 0, 2});

    // The engine's CONNECT starts the server's session; its answer reaches the adapter.
    ASSERT_TRUE(engine().startSendingSecret(ip("127.0.0.1"), server_.port()));
    uint16_t clientPort = 0;
    const Bytes connect = awaitFromEngine(kPacketConnect, &clientPort);
    ASSERT_FALSE(connect.empty());
    sockaddr_in client{};
    client.sin_family = AF_INET;
    client.sin_addr.s_addr = ip("127.0.0.1");
    client.sin_port = clientPort;
    Bytes answer(kMaxDatagramSize);
    uint32_t answerLength = 0;
    ASSERT_EQ(session.acceptConnect(connect.data(), connect.size(), client, answer.data(), answerLength),
              vpnserver::ServerSession::ConnectResult::NewSession);
    answer.resize(answerLength);
    server_.sendTo(inboundPort_, answer);
    ASSERT_EQ(awaitAdapterFrames(1).size(), 1u);
    ASSERT_TRUE(engine().stopSendingSecret(ip("127.0.0.1"), server_.port()));

    std::mt19937 rng(11);
    std::vector<uint32_t> sent; // numbers that left the server and were not dropped
    std::set<uint32_t> arrived; // numbers sent so far, in wire order
    constexpr uint32_t kRounds = 4, kPerRound = 150;
    uint32_t index = 0;
    uint64_t moved = 0; // engine clock moved during the rounds
    for (uint32_t round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<std::pair<uint32_t, Bytes>> wire;
        for (uint32_t i = 0; i < kPerRound; ++i, ++index) {
            if (index == kRounds * kPerRound / 2) { // the key change, in the middle of a round
                ASSERT_TRUE(session.installKey(1, test::aesBlob(kNextKey)));
                ASSERT_TRUE(session.setPrimary(1));
            }
            Bytes datagram = datagramFor(session, index);
            if (rng() % 10 == 0) continue; // dropped
            sent.push_back(index);
            if (rng() % 10 == 0) wire.push_back({index, datagram}); // duplicated
            wire.push_back({index, std::move(datagram)});
        }
        // Reordered: sorted by place plus up to 20, so nothing moves by more than 20 places.
        std::vector<std::pair<size_t, size_t>> order;
        for (size_t k = 0; k < wire.size(); ++k)
            order.push_back({k + rng() % 21, k});
        std::stable_sort(order.begin(), order.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        // Sent a few at a time, so that the socket's receive buffer never overflows.
        for (size_t k = 0; k < order.size(); ++k) {
            const auto& [number, datagram] = wire[order[k].second];
            server_.sendTo(inboundPort_, datagram);
            arrived.insert(number);
            if (k % 25 == 24 || k + 1 == order.size()) {
                ASSERT_GE(awaitAdapterFrames(1 + arrived.size()).size(), 1 + arrived.size());
            }
        }

        // Moved on by less than the dead time per round and by more than it over the run: only
        // the data received keeps the tunnel alive.
        cmn::ms64Offset += 15000;
        moved += 15000 + advanceToKeepalive();
        ConnectionStatus status;
        ASSERT_TRUE(engine().getStatus(ip("127.0.0.1"), server_.port(), status));
        EXPECT_FALSE(status.dead);
    }

    EXPECT_GT(moved, kDeadAfterMs);

    // A last datagram, sent after every duplicate: once it is through, nothing else is coming.
    server_.sendTo(inboundPort_, datagramFor(session, index));
    sent.push_back(index);
    const std::vector<Bytes> frames = awaitAdapterFrames(1 + sent.size());
    std::map<uint32_t, int> delivered;
    int probes = 0;
    for (const Bytes& frame : frames) {
        if (frame.size() >= 14 && frame[12] == (kProbeEtherType >> 8) &&
            frame[13] == (kProbeEtherType & 0xff)) {
            ++probes;
            continue;
        }
        ASSERT_GE(frame.size(), kIndexOffset + 4);
        uint32_t number;
        std::memcpy(&number, frame.data() + kIndexOffset, sizeof number);
        ++delivered[number];
    }
    EXPECT_EQ(probes, 1);
    for (const auto& [number, times] : delivered)
        EXPECT_EQ(times, 1) << "datagram " << number;
    EXPECT_EQ(delivered.size(), sent.size());
    for (uint32_t number : sent)
        EXPECT_TRUE(delivered.count(number)) << "datagram " << number << " lost";
}

} // namespace
} // namespace vpncore
