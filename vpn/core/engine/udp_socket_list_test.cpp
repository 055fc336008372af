// The socket list and its receiver thread against real loopback sockets.
#include "core/engine/udp_socket_list.h"

#include "core/cmn/engine_log.h"
#include "core/engine/tunnel_protocol.h"
#include "engine_test_util.h"
#include "slowdown.h"

#include <boost/shared_ptr.hpp>

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace vpncore {
namespace {

using test::Bytes;
using Clock = std::chrono::steady_clock;

// Records what the receiver thread hands over.
class RecordingConsumer : public IUdpPacketConsumer {
public:
    void udpPacketReceived(const uint8_t* data, size_t length, uint32_t sourceIp,
                           uint16_t sourcePort) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        datagrams.emplace_back(data, data + length);
        sources.emplace_back(sourceIp, sourcePort);
        changed_.notify_all();
    }
    void udpPacketCommit() override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++commits;
        changed_.notify_all();
    }
    bool waitForDatagrams(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5))
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return datagrams.size() >= count; });
    }
    size_t datagramCount()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return datagrams.size();
    }

    std::vector<Bytes> datagrams;
    std::vector<std::pair<uint32_t, uint16_t>> sources;
    int commits = 0;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
};

// Keeps the debug lines of the receiver thread.
class RecordingSink : public cmn::LogCallback {
public:
    bool dbgEnabled() const override { return true; }
    using cmn::LogCallback::vlog;
    void vlog(int, int, const char* fmt, va_list args) override
    {
        char buffer[512];
        std::vsnprintf(buffer, sizeof buffer, fmt, args);
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.emplace_back(buffer);
    }
    bool contains(const std::string& text)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& line : lines_)
            if (line.find(text) != std::string::npos) return true;
        return false;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

TEST(UdpSocketList, EveryDatagramReachesTheConsumerWithItsSource)
{
    RecordingConsumer consumer;
    UdpSocketList list(&consumer);
    UdpSocket* socket = list.getSocket(kLoopback, 0);
    ASSERT_NE(socket, nullptr);
    test::LoopbackSocket peer;

    // More than one receive batch, in bursts, so that batches are split and drained.
    constexpr size_t kCount = 200;
    for (size_t i = 0; i < kCount; ++i)
        peer.sendTo(socket->localPort(), Bytes{uint8_t(i), uint8_t(i >> 8), 0xAB});
    ASSERT_TRUE(consumer.waitForDatagrams(kCount));
    // Datagrams of one socket arrive in order, each with the sender's address and port.
    for (size_t i = 0; i < kCount; ++i) {
        EXPECT_EQ(consumer.datagrams[i], (Bytes{uint8_t(i), uint8_t(i >> 8), 0xAB}));
        EXPECT_EQ(consumer.sources[i], std::make_pair(kLoopback, peer.port()));
    }
    list.releaseSocket(socket);
}

TEST(UdpSocketList, LargestDatagramIsHandedOverWhole)
{
    RecordingConsumer consumer;
    UdpSocketList list(&consumer);
    UdpSocket* socket = list.getSocket(kLoopback, 0);
    ASSERT_NE(socket, nullptr);
    test::LoopbackSocket peer;
    Bytes big(kMaxDatagramSize);
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = uint8_t(i);
    peer.sendTo(socket->localPort(), big);
    peer.sendTo(socket->localPort(), Bytes{}); // an empty datagram does not stop the drain
    peer.sendTo(socket->localPort(), Bytes{1});
    ASSERT_TRUE(consumer.waitForDatagrams(3));
    EXPECT_EQ(consumer.datagrams[0], big);
    EXPECT_TRUE(consumer.datagrams[1].empty());
    EXPECT_EQ(consumer.datagrams[2], Bytes{1});
    list.releaseSocket(socket);
}

// Datagrams longer than any a peer builds arrive cut short; they are dropped, with a log line,
// and the ones around them still arrive.
TEST(UdpSocketList, TruncatedDatagramsAreDropped)
{
    boost::shared_ptr<RecordingSink> sink(new RecordingSink);
    setLogCallback(sink);
    RecordingConsumer consumer;
    UdpSocketList list(&consumer);
    UdpSocket* socket = list.getSocket(kLoopback, 0);
    ASSERT_NE(socket, nullptr);
    test::LoopbackSocket peer;
    const struct {
        size_t size;
        bool kept;
    } cases[] = {{9000, false}, {kMaxDatagramSize, true}, {kMaxDatagramSize + 1, false}, {1, true}};
    std::vector<Bytes> expected;
    for (const auto& c : cases) {
        const Bytes datagram(c.size, uint8_t(c.size));
        peer.sendTo(socket->localPort(), datagram);
        if (c.kept) expected.push_back(datagram);
    }
    ASSERT_TRUE(consumer.waitForDatagrams(expected.size()));
    list.releaseSocket(socket);
    list.stopReceiverThread();
    EXPECT_EQ(consumer.datagrams, expected);
    setLogCallback(nullptr);
    EXPECT_TRUE(sink->contains("longer than 8224 bytes"));
}

TEST(UdpSocketList, StopWakesTheReceiverAtOnce)
{
    // Unwoken, the receiver would wait twice the bound.
    const auto bound = zt::test::scaled(std::chrono::seconds(5));
    RecordingConsumer consumer;
    auto list = std::make_unique<UdpSocketList>(&consumer, 2 * bound);
    const auto start = Clock::now();
    list.reset();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    EXPECT_LT(took, bound) << took.count() << " ms";
}

TEST(UdpSocketList, SocketsOfTheSameAddressAndPortAreSharedByReference)
{
    RecordingConsumer consumer;
    UdpSocketList list(&consumer);
    UdpSocket* first = list.getSocket(kLoopback, 0);
    ASSERT_NE(first, nullptr);
    const uint16_t port = first->localPort();

    UdpSocket* second = list.getSocket(kLoopback, port);
    EXPECT_EQ(second, first);
    EXPECT_EQ(list.referenceCount(kLoopback, port), 2u);

    list.releaseSocket(first);
    EXPECT_EQ(list.referenceCount(kLoopback, port), 1u);
    test::LoopbackSocket peer;
    peer.sendTo(port, Bytes{7, 7, 7, 7, 7});
    ASSERT_TRUE(consumer.waitForDatagrams(1)); // still open and received

    list.releaseSocket(second);
    // The next pass closes it: open another socket (which wakes the receiver) and wait until a
    // datagram on that one is received, which happens only after the pass that deletes.
    UdpSocket* other = list.getSocket(kLoopback, 0);
    ASSERT_NE(other, nullptr);
    peer.sendTo(other->localPort(), Bytes{9});
    ASSERT_TRUE(consumer.waitForDatagrams(2));
    EXPECT_EQ(list.socketCount(), 1u);
    EXPECT_EQ(list.referenceCount(kLoopback, port), 0u);
    list.releaseSocket(other);
}

TEST(UdpSocketList, EveryPortZeroRequestOpensASocketOfItsOwn)
{
    RecordingConsumer consumer;
    UdpSocketList list(&consumer);
    UdpSocket* a = list.getSocket(kLoopback, 0);
    UdpSocket* b = list.getSocket(kLoopback, 0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_NE(a->localPort(), b->localPort());
    EXPECT_EQ(list.socketCount(), 2u);
    list.releaseSocket(a);
    list.releaseSocket(b);
}

TEST(UdpSocketList, BindFailureGivesNoSocket)
{
    RecordingConsumer consumer;
    UdpSocketList list(&consumer);
    // 192.0.2.1 (TEST-NET-1) is not an address of this machine, so bind fails.
    EXPECT_EQ(list.getSocket(inet_addr("192.0.2.1"), 0), nullptr);
    EXPECT_EQ(list.socketCount(), 0u);
}

TEST(UdpSocketList, DatagramsFromManySendersWhileSocketsComeAndGo)
{
    RecordingConsumer consumer;
    UdpSocketList list(&consumer);
    UdpSocket* socket = list.getSocket(kLoopback, 0);
    ASSERT_NE(socket, nullptr);
    constexpr int kThreads = 4, kEach = 50;
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t)
        senders.emplace_back([&] {
            test::LoopbackSocket peer;
            for (int i = 0; i < kEach; ++i)
                peer.sendTo(socket->localPort(), Bytes{1, 2, 3});
        });
    // Meanwhile other sockets are opened and released, which rebuilds the receiver's set.
    for (int i = 0; i < 20; ++i)
        list.releaseSocket(list.getSocket(kLoopback, 0));
    for (auto& s : senders)
        s.join();
    EXPECT_TRUE(consumer.waitForDatagrams(kThreads * kEach));
    list.releaseSocket(socket);
}

} // namespace
} // namespace vpncore
