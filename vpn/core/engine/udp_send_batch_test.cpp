// The send batch over real loopback sockets: whatever the runs look like, every datagram
// arrives once, intact and in order, and counts one on its own counter; where the kernel
// refuses segmented sends, the datagrams still go out one by one.
#include "core/engine/tunnel_protocol.h"
#include "core/engine/udp_send_batch.h"
#include "core/engine/udp_socket.h"
#include "engine_test_util.h"
#include "test_support.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace vpncore {
namespace {

using test::Bytes;

const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

struct Send {
    unsigned peer;   // index of the receiving socket
    uint32_t length; // datagram length
};

std::vector<Send> run(unsigned peer, uint32_t length, unsigned count)
{
    return std::vector<Send>(count, Send{peer, length});
}

std::vector<Send> operator+(std::vector<Send> a, const std::vector<Send>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A datagram that tells its place in the sequence in every byte.
Bytes datagramFor(unsigned index, uint32_t length)
{
    Bytes d(length);
    for (uint32_t i = 0; i < length; ++i)
        d[i] = static_cast<uint8_t>(index * 31 + i);
    return d;
}

std::unique_ptr<UdpSocket> loopbackSender()
{
    return std::unique_ptr<UdpSocket>(UdpSocket::create(kLoopback, 0));
}

// Sends the sequence through one batch to the given receivers, flushes, and checks that each
// receiver got exactly its datagrams in order and that each counter counted them.
void sendAndCheck(UdpSendBatch& batch, UdpSocket& sender, const std::vector<test::LoopbackSocket*>& peers,
                  const std::vector<Send>& sends, uint32_t peerIp = kLoopback)
{
    std::vector<std::atomic<uint32_t>> counters(peers.size());
    std::vector<std::vector<Bytes>> expected(peers.size());
    for (unsigned i = 0; i < sends.size(); ++i) {
        const Bytes d = datagramFor(i, sends[i].length);
        uint8_t* room = batch.prepare(sender, peerIp, peers[sends[i].peer]->port(), counters[sends[i].peer]);
        std::memcpy(room, d.data(), d.size());
        batch.add(sends[i].length);
        expected[sends[i].peer].push_back(d);
    }
    batch.flush();
    EXPECT_TRUE(batch.empty());
    for (unsigned p = 0; p < peers.size(); ++p) {
        SCOPED_TRACE("peer " + std::to_string(p));
        for (unsigned i = 0; i < expected[p].size(); ++i) {
            Bytes got;
            ASSERT_TRUE(peers[p]->receive(got, 2000)) << "datagram " << i << " missing";
            ASSERT_EQ(got, expected[p][i]) << "datagram " << i;
        }
        Bytes extra;
        EXPECT_FALSE(peers[p]->receive(extra, 0)) << "an extra datagram of " << extra.size() << " bytes";
        EXPECT_EQ(counters[p].load(), expected[p].size());
    }
}

struct RunCase {
    const char* name;
    std::vector<Send> sends;
};

TEST(UdpSendBatch, EveryDatagramArrivesOnceIntactAndInOrder)
{
    const RunCase cases[] = {
        {"a single datagram", run(0, 100, 1)},
        {"a run longer than one send", run(0, 1000, 70)},
        {"a shorter last datagram", run(0, 1400, 10) + run(0, 600, 1)},
        {"a shorter datagram ends a run", run(0, 1400, 5) + run(0, 600, 1) + run(0, 1400, 5)},
        {"a longer datagram starts a run", run(0, 600, 3) + run(0, 1400, 4)},
        {"peers take turns", run(0, 1200, 2) + run(1, 1200, 2) + run(0, 1200, 1) + run(1, 1200, 3)},
        {"a run over the byte limit", run(0, 1462, 50)},
        {"the largest datagrams", run(0, kMaxDatagramSize, 12)},
    };
    auto sender = loopbackSender();
    ASSERT_NE(sender, nullptr);
    ASSERT_TRUE(sender->segmentationOffload()) << "this kernel has no UDP segmentation offload";
    test::LoopbackSocket first, second;
    UdpSendBatch batch;
    for (const RunCase& c : cases) {
        SCOPED_TRACE(c.name);
        sendAndCheck(batch, *sender, {&first, &second}, c.sends);
    }
    EXPECT_TRUE(sender->segmentationOffload());
}

// Random sequences of (peer, length) against the same check: runs closed by a shorter datagram,
// broken by a longer one, by a change of peer, by the count and byte limits, in any mix. The
// lengths sit around the edges (one byte either side of a segment size); a round stays well
// below a loopback socket's receive buffer.
TEST(UdpSendBatch, RandomSequencesArriveAsSent)
{
    auto sender = loopbackSender();
    ASSERT_NE(sender, nullptr);
    test::LoopbackSocket first, second, third;
    UdpSendBatch batch;
    std::mt19937 rng(19);
    const uint32_t lengths[] = {1, 59, 60, 61, 1400, 1461, 1462, 1463, 4000, uint32_t(kMaxDatagramSize)};
    for (int round = 0; round < 40; ++round) {
        std::vector<Send> sends;
        uint32_t bytes = 0;
        unsigned peer = 0;
        uint32_t length = 1400;
        while (bytes < 90000 && sends.size() < 100) {
            if (rng() % 4 == 0) peer = rng() % 3;
            if (rng() % 3 == 0) length = lengths[rng() % std::size(lengths)];
            const unsigned repeat = 1 + rng() % 70;
            for (unsigned i = 0; i < repeat && bytes < 90000; ++i) {
                sends.push_back({peer, length});
                bytes += length;
            }
        }
        SCOPED_TRACE("round " + std::to_string(round));
        sendAndCheck(batch, *sender, {&first, &second, &third}, sends);
        if (HasFatalFailure() || HasFailure()) return;
    }
}

TEST(UdpSendBatch, FailedSendsCountNothingAndKeepOffload)
{
    auto sender = loopbackSender();
    ASSERT_NE(sender, nullptr);
    test::LoopbackSocket server;
    UdpSendBatch batch;
    std::atomic<uint32_t> counter{0};
    // Port 0 is refused for every datagram, segmented or not.
    for (unsigned i = 0; i < 5; ++i) {
        uint8_t* room = batch.prepare(*sender, kLoopback, 0, counter);
        std::memset(room, 0x5a, 500);
        batch.add(500);
    }
    batch.flush();
    EXPECT_EQ(counter.load(), 0u);
    // The refusal was about the destination, not the offload.
    EXPECT_TRUE(sender->segmentationOffload());
    sendAndCheck(batch, *sender, {&server}, run(0, 500, 5));
}

// Where the kernel refuses the segmented send, each datagram goes alone and arrives whole, and
// the socket gives up offload for its later runs.
void expectSingleSendsRemembered(UdpSocket& sender, test::LoopbackSocket& receiver, uint32_t peerIp)
{
    ASSERT_TRUE(sender.segmentationOffload());
    UdpSendBatch batch;
    sendAndCheck(batch, sender, {&receiver}, run(0, 1400, 6), peerIp);
    EXPECT_FALSE(sender.segmentationOffload());
    sendAndCheck(batch, sender, {&receiver}, run(0, 1400, 6) + run(0, 300, 1), peerIp);
}

// A loopback whose MTU is below the segment size: the kernel refuses the segmented send
// (EINVAL) but fragments single datagrams, which arrive whole.
TEST(UdpSendBatch, SegmentsAboveTheMtuFallBackToSingleSends)
{
    ZT_REQUIRE_ROOT();
    zt::test::NetNamespace ns;
    ASSERT_EQ(ns.run({"ip", "link", "set", "lo", "mtu", "1280"}).exitCode, 0);
    zt::test::NetNamespace::Enter inside(ns);
    test::LoopbackSocket server;
    auto sender = loopbackSender();
    ASSERT_NE(sender, nullptr);
    expectSingleSendsRemembered(*sender, server, kLoopback);

    // Segments that fit the MTU keep the offload on another socket.
    auto small = loopbackSender();
    ASSERT_NE(small, nullptr);
    UdpSendBatch batch;
    sendAndCheck(batch, *small, {&server}, run(0, 1000, 8));
    EXPECT_TRUE(small->segmentationOffload());
}

// A device without transmit checksum offload: older kernels refuse the segmented send (EIO),
// newer ones checksum each segment in software. Either way every datagram arrives whole (the
// receiving kernel drops any with a wrong checksum), and a refusal is remembered.
TEST(UdpSendBatch, ADeviceWithoutChecksumOffloadStillGetsEveryDatagram)
{
    ZT_REQUIRE_ROOT();
    if (!zt::test::haveProgram("ethtool")) GTEST_SKIP() << "needs ethtool";
    zt::test::NetNamespace client, server;
    const std::string clientSide = zt::test::uniqueName("zg"), serverSide = zt::test::uniqueName("zg");
    zt::test::runOrFail({"ip", "-n", client.name(), "link", "add", clientSide, "type", "veth", "peer", "name",
                         serverSide, "netns", server.name()});
    zt::test::runOrFail(client.exec({"ip", "addr", "add", "10.77.0.1/24", "dev", clientSide}));
    zt::test::runOrFail(server.exec({"ip", "addr", "add", "10.77.0.2/24", "dev", serverSide}));
    zt::test::runOrFail(client.exec({"ip", "link", "set", clientSide, "up"}));
    zt::test::runOrFail(server.exec({"ip", "link", "set", serverSide, "up"}));
    zt::test::runOrFail(client.exec({"ethtool", "-K", clientSide, "tx", "off"}));

    std::unique_ptr<test::LoopbackSocket> receiver;
    {
        zt::test::NetNamespace::Enter inside(server);
        receiver = std::make_unique<test::LoopbackSocket>(test::ip("10.77.0.2"));
    }
    zt::test::NetNamespace::Enter inside(client);
    std::unique_ptr<UdpSocket> sender(UdpSocket::create(test::ip("10.77.0.1"), 0));
    ASSERT_NE(sender, nullptr);
    UdpSendBatch batch;
    for (int i = 0; i < 2; ++i)
        sendAndCheck(batch, *sender, {receiver.get()}, run(0, 1400, 6) + run(0, 300, 1),
                     test::ip("10.77.0.2"));
}

} // namespace
} // namespace vpncore
