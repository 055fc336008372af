// The receiver's batches over the whole engine: a run of datagrams that the kernel hands over
// as one buffer is taken apart and checked datagram by datagram; and an engine needs the
// adapter device its creator hands in.
#include "core/adapter/fake_adapter_device.h"
#include "core/cipher/cipher.h"
#include "core/engine/connection_list_impl.h"
#include "core/engine/tunnel_packet.h"
#include "core/engine/udp_socket.h"
#include "core/iph/fake_iph.h"
#include "engine_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace vpncore {
namespace {

using test::Bytes;
using test::ip;
using State = vpnapi::FakeAdapterDevice::State;

TEST(EngineCreation, NoAdapterDeviceGivesNoEngine)
{
    std::unique_ptr<VpnCore> core(VpnCore::create(false, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(core, nullptr);
}

// A server that sends a run of datagrams with one call to the tunnel's coalescing socket: the
// kernel hands the run over as one buffer, which the engine cuts into its datagrams by the
// reported size, the shorter last one included; each goes through every check on its own, so
// the tampered one is dropped as unauthenticated and the others reach the adapter in order.
TEST(EngineReceiveBatch, CoalescedDatagramsAreCheckedOneByOne)
{
    iph::fake::reset();
    auto state = std::make_shared<State>();
    std::unique_ptr<VpnCore> core = test::engineOverFakeAdapter(state);
    ASSERT_NE(core, nullptr);
    std::unique_ptr<UdpSocket> server(UdpSocket::create(ip("127.0.0.1"), 0));
    ASSERT_NE(server, nullptr);
    ASSERT_TRUE(server->segmentationOffload()) << "this kernel has no UDP segmentation offload";
    const uint16_t serverPort = server->localPort();

    // A tunnel on an inbound port the test picks, keyed like the server.
    uint16_t inboundPort = 0;
    {
        test::LoopbackSocket probe;
        inboundPort = probe.port();
    }
    ConnectionList& engine = core->list();
    Secret secret;
    std::memset(secret.bytes, 0x47, sizeof secret.bytes);
    ASSERT_TRUE(test::addLoopbackTunnel(engine, secret, inboundPort, serverPort));
    const Bytes blob = test::aesBlob(test::fromHex("2b7e151628aed2a6abf7158809cf4f3c"));
    ASSERT_TRUE(engine.configureCipher(ip("127.0.0.1"), serverPort, secret, 0, kCipherAesGcm, true, blob.data(),
                                       uint16_t(blob.size())));
    Cipher serverCipher;
    ASSERT_TRUE(serverCipher.configure(0, kCipherAesGcm, true, blob.data(), uint16_t(blob.size())));
    UdpSocket* tunnelSocket = core->engine().socketList().getSocket(ip("127.0.0.1"), inboundPort);
    ASSERT_NE(tunnelSocket, nullptr);
    const bool coalescing = tunnelSocket->receiveCoalescing();
    core->engine().socketList().releaseSocket(tunnelSocket);
    ASSERT_TRUE(coalescing) << "this kernel has no UDP receive coalescing";

    std::vector<Bytes> frames;
    for (uint8_t i = 0; i < 8; ++i)
        frames.push_back(test::ipv4UdpFrame(ip("10.8.9.9"), ip("10.8.0.2"), 5000, 6000, Bytes(1000, i)));
    frames.push_back(test::ipv4UdpFrame(ip("10.8.9.9"), ip("10.8.0.2"), 5000, 6000, Bytes(200, 0xEE)));
    constexpr size_t kTampered = 3;
    Bytes run;
    uint32_t segmentSize = 0;
    static uint8_t buffer[kFrameSpace];
    for (size_t i = 0; i < frames.size(); ++i) {
        std::memcpy(buffer, frames[i].data(), frames[i].size());
        Bytes datagram(kMaxDatagramSize);
        uint32_t length = 0;
        ASSERT_TRUE(encodeDataPacket(serverCipher, 2, buffer, uint32_t(frames[i].size()), datagram.data(), length));
        datagram.resize(length);
        if (i == 0) segmentSize = length;
        if (i == kTampered) datagram.back() ^= 1;
        run.insert(run.end(), datagram.begin(), datagram.end());
    }
    ASSERT_EQ(server->sendRun(run.data(), run.size(), segmentSize, uint32_t(frames.size()), ip("127.0.0.1"),
                              inboundPort),
              frames.size());

    const std::vector<Bytes> written = test::awaitAdapterFrames(*state, frames.size() - 1);
    ASSERT_EQ(written.size(), frames.size() - 1);
    for (size_t i = 0, w = 0; i < frames.size(); ++i) {
        if (i == kTampered) continue;
        SCOPED_TRACE(i);
        ASSERT_EQ(written[w].size(), frames[i].size());
        EXPECT_TRUE(std::equal(frames[i].begin() + 12, frames[i].end(), written[w].begin() + 12));
        ++w;
    }
    EXPECT_EQ(core->engine().drops(ip("127.0.0.1"), serverPort, DropReason::kBadTag), 1u);
    ConnectionStatus status;
    ASSERT_TRUE(engine.getStatus(ip("127.0.0.1"), serverPort, status));
    EXPECT_EQ(status.lastReceivedId, frames.size()); // the short last datagram came through too
    core.reset();
    iph::fake::reset();
}

} // namespace
} // namespace vpncore
