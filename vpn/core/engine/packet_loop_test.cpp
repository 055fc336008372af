// The packet loop over the in-process fake adapter: batched reads reach the consumer, queued
// frames leave in batches, and every pooled packet comes back.
#include "core/engine/packet_loop.h"

#include "core/adapter/fake_adapter_device.h"
#include "core/engine/vpn_driver.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include "core/cmn/engine_log.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace vpncore {
namespace {

using State = vpnapi::FakeAdapterDevice::State;

class FramesSeen : public IDriverPacketConsumer {
public:
    void driverPacketReceived(DriverPacket* packet) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        frames.emplace_back(packet->frame, packet->frame + packet->length);
        changed.notify_all();
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::vector<uint8_t>> frames;
};

class PacketLoopTest : public ::testing::Test {
protected:
    PacketLoopTest()
        : state(std::make_shared<State>()), device(std::make_unique<vpnapi::FakeAdapterDevice>(state))
    {
        uint32_t ifIndex = 0;
        EXPECT_EQ(device.open(&ifIndex), 0);
    }

    void inject(const std::vector<uint8_t>& frame) { vpnapi::FakeAdapterDevice(state).inject(frame); }

    DriverPacket* filled(PacketLoop& loop, uint8_t marker)
    {
        DriverPacket* p = loop.acquirePacketForSend();
        EXPECT_EQ(p->length, kFrameSpace);
        p->length = 60;
        std::fill(p->frame, p->frame + 60, marker);
        return p;
    }

    std::shared_ptr<State> state;
    VpnDriver device;
    FramesSeen seen;
};

TEST_F(PacketLoopTest, FramesReadFromTheDeviceReachTheConsumerInOrder)
{
    PacketLoop loop(device, &seen);
    for (uint8_t i = 0; i < 40; ++i)
        inject(std::vector<uint8_t>(64, i)); // more than one batch
    std::unique_lock<std::mutex> lock(seen.mutex);
    ASSERT_TRUE(
        seen.changed.wait_for(lock, std::chrono::seconds(5), [&] { return seen.frames.size() == 40; }));
    for (uint8_t i = 0; i < 40; ++i)
        EXPECT_EQ(seen.frames[i], std::vector<uint8_t>(64, i));
}

TEST_F(PacketLoopTest, StoppingCancelsABlockedRead)
{
    auto loop = std::make_unique<PacketLoop>(device, &seen);
    const auto start = std::chrono::steady_clock::now();
    loop.reset(); // the read would block for ever
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_LT(took, zt::test::scaled(std::chrono::seconds(5))) << took.count() << " ms";
}

TEST_F(PacketLoopTest, OnePacketMoreThanAFullQueueFlushesTheQueueInOneWrite)
{
    constexpr unsigned kFull = PacketLoop::kSendQueueSize;
    PacketLoop loop(device, &seen);
    for (unsigned i = 0; i <= kFull; ++i)
        loop.queuePacketForSend(filled(loop, static_cast<uint8_t>(i)));
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        ASSERT_EQ(state->writes.size(), 1u);
        ASSERT_EQ(state->writes[0].size(), kFull);
        for (unsigned i = 0; i < kFull; ++i)
            EXPECT_EQ(state->writes[0][i], std::vector<uint8_t>(60, static_cast<uint8_t>(i)));
    }
    loop.sendQueuedPackets();
    std::lock_guard<std::mutex> lock(state->mutex);
    ASSERT_EQ(state->writes.size(), 2u);
    EXPECT_EQ(state->writes[1], std::vector<std::vector<uint8_t>>{std::vector<uint8_t>(60, static_cast<uint8_t>(kFull))});
}

TEST_F(PacketLoopTest, AFailedWriteStillReturnsEveryPacketToThePool)
{
    PacketLoop loop(device, &seen);
    const size_t before = loop.poolSize();
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->failWrites = true;
    }
    for (uint8_t i = 0; i < 5; ++i)
        loop.queuePacketForSend(filled(loop, i));
    loop.sendQueuedPackets();
    EXPECT_EQ(loop.poolSize(), before);
    loop.releasePacketWithoutSending(loop.acquirePacketForSend());
    EXPECT_EQ(loop.poolSize(), before);
}

TEST_F(PacketLoopTest, ThePoolGrowsWhenItRunsDryAndKeepsTheNewPacket)
{
    PacketLoop loop(device, &seen);
    std::vector<DriverPacket*> taken;
    for (unsigned i = 0; i < PacketLoop::kInitialPool; ++i)
        taken.push_back(loop.acquirePacketForSend());
    EXPECT_EQ(loop.poolSize(), 0u);
    DriverPacket* extra = loop.acquirePacketForSend();
    ASSERT_NE(extra, nullptr);
    EXPECT_EQ(extra->length, kFrameSpace);
    taken.push_back(extra);
    for (DriverPacket* p : taken)
        loop.releasePacketWithoutSending(p);
    EXPECT_EQ(loop.poolSize(), PacketLoop::kInitialPool + 1);
}

// A sink that counts the lines it gets.
class CountingSink : public cmn::LogCallback {
public:
    void vlog(int level, int, const char* fmt, va_list) override
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++lines;
            if (level == kLevelError) errors.push_back(fmt);
        }
        changed.notify_all();
    }
    int count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return lines;
    }
    bool awaitError()
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(20), [&] { return !errors.empty(); });
    }
    std::mutex mutex;
    std::condition_variable changed;
    int lines = 0;
    std::vector<std::string> errors;
};

TEST_F(PacketLoopTest, ADeviceThatFailsForGoodDoesNotMakeTheReaderSpin)
{
    auto sink = boost::make_shared<CountingSink>();
    setLogCallback(sink);
    device.close(); // every read now fails at once
    auto loop = std::make_unique<PacketLoop>(device, &seen);
    // A reader retrying at once would write thousands of lines in this time.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LT(sink->count(), 20);
    loop.reset();
    setLogCallback(nullptr);
    EXPECT_EQ(sink->errors.size(), 1u); // said once
}

// A stop cuts the pause after a failed read short. The pauses last twice the bound here and the
// stop comes once the reader sleeps in its first one, so a pause that missed the stop would cost
// seconds. The time includes the reader's end and join, which a loaded machine may hold up for a
// second or two: the bound, 5 s in a plain build, leaves them room.
TEST_F(PacketLoopTest, AStopCutsThePauseAfterAFailedReadShort)
{
    const auto bound = zt::test::scaled(std::chrono::seconds(5));
    auto sink = boost::make_shared<CountingSink>();
    setLogCallback(sink);
    device.close(); // every read now fails at once
    auto loop = std::make_unique<PacketLoop>(device, &seen, 2 * bound);
    const bool failed = sink->awaitError();
    setLogCallback(nullptr);
    ASSERT_TRUE(failed) << "no failed read";
    ASSERT_TRUE(zt::test::awaitThreadAsleep(zt::test::threadNamed("vpncore::reader")))
        << "the reader never paused";
    const auto stopping = std::chrono::steady_clock::now();
    loop.reset();
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopping);
    EXPECT_LT(took, bound) << took.count() << " ms for the stop, the reader's end and its join";
}

} // namespace
} // namespace vpncore
