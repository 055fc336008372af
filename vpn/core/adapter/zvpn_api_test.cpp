// The device operations over the in-process adapter: argument and state checks, the version
// check, and a blocked read woken by a cancel.
#include "core/adapter/zvpn_api.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/adapter/fake_adapter_device.h"
#include "core/adapter/packet_slot_test_support.h"

namespace vpnapi {
namespace {

using test::PacketSlot;

// One recorded log line: error tells logErr lines from logDbg lines, value holds logErr's error
// argument (0 for logDbg lines), and text holds the formatted message.
struct Line {
    bool error;
    int value;
    std::string text;
};

// Records the object's lines.
class RecordingApi : public ZVpnApi {
public:
    explicit RecordingApi(std::unique_ptr<AdapterDevice> device) : ZVpnApi(std::move(device)) {}

    void logDbg(const char* fmt, ...) override
    {
        va_list args;
        va_start(args, fmt);
        add(false, 0, fmt, args);
        va_end(args);
    }
    void logErr(int error, const char* fmt, ...) override
    {
        va_list args;
        va_start(args, fmt);
        add(true, error, fmt, args);
        va_end(args);
    }

    std::vector<Line> lines;

private:
    // vsnprintf truncates longer messages to 255 characters and always terminates the text, so an
    // overlong line cannot overrun the buffer.
    void add(bool error, int value, const char* fmt, va_list args)
    {
        char buffer[256];
        vsnprintf(buffer, sizeof(buffer), fmt, args);
        lines.push_back({error, value, buffer});
    }
};

class ZVpnApiTest : public ::testing::Test {
protected:
    ZVpnApiTest()
    {
        auto device = std::make_unique<FakeAdapterDevice>();
        // The shared state is taken before the device moves into the api, so the test can still
        // see the fake after giving up ownership.
        state = device->state();
        api = std::make_unique<RecordingApi>(std::move(device));
    }

    std::shared_ptr<FakeAdapterDevice::State> state;
    std::unique_ptr<RecordingApi> api;
};

TEST_F(ZVpnApiTest, OpenChecksArgumentsStateAndVersion)
{
    // Exactly one line is expected: the argument check fails before anything else runs.
    EXPECT_EQ(api->open(nullptr), -1);
    ASSERT_EQ(api->lines.size(), 1u);
    EXPECT_EQ(api->lines[0].text, "Invalid parameters.");
    EXPECT_FALSE(state->open) << "the device is not touched";

    // 99 is a sentinel; a successful open must overwrite it with the index the fake reports, 7.
    std::uint32_t ifIndex = 99;
    ASSERT_EQ(api->open(&ifIndex), 0);
    EXPECT_EQ(ifIndex, 7u);
    EXPECT_TRUE(api->isOpen());
    EXPECT_EQ(api->open(&ifIndex), -1);
    EXPECT_EQ(api->lines.back().text, "VPN device is already opened.");
    EXPECT_EQ(api->close(), 0);
    EXPECT_FALSE(state->open);
    EXPECT_EQ(api->close(), 0) << "closing twice is fine";

    // Minor 107 against the required 108 fails the check after the device has opened, so open has
    // to close it again.
    state->info.versionMinor = 107;
    EXPECT_EQ(api->open(&ifIndex), -1);
    EXPECT_TRUE(api->lines.back().error);
    EXPECT_EQ(api->lines.back().text, "Invalid API version of VPN kernel extension.");
    EXPECT_FALSE(state->open) << "closed again after a failed check";
    EXPECT_FALSE(api->isOpen());

    state->info.versionMinor = 108;
    // With failOpen the device itself refuses, and its line arrives through the api's log hooks.
    // ifIndex reads 0 because do_open zeroed it before calling the device.
    state->failOpen = true;
    EXPECT_EQ(api->open(&ifIndex), -1);
    EXPECT_EQ(api->lines.back().text, "Couldn't open VPN device.");
    EXPECT_EQ(ifIndex, 0u);
}

TEST_F(ZVpnApiTest, OperationsRefuseClosedDeviceAndBadArguments)
{
    PacketSlot slot(2048);
    Packet* packets[1] = {slot.packet()};
    std::uint32_t count = 1;
    std::uint8_t mac[6];
    char version[32];

    // Before open, every operation that checks fd_ refuses, whatever its arguments.
    EXPECT_EQ(api->read(packets, &count), -1);
    EXPECT_EQ(api->lines.back().text, "ZVpnApi::read(): Device isn't opened.");
    EXPECT_EQ(api->write(packets, 1), -1);
    EXPECT_EQ(api->cancel_pending_read(), -1);
    EXPECT_EQ(api->lines.back().text, "ZVpnApi::cancel_pending_read(): Device isn't opened.");
    EXPECT_EQ(api->get_mac(mac, 6), -1);
    EXPECT_EQ(api->set_cable_status(1), -1);

    std::uint32_t ifIndex;
    ASSERT_EQ(api->open(&ifIndex), 0);
    // A count of zero is refused even though the slot itself is valid.
    count = 0;
    EXPECT_EQ(api->read(packets, &count), -1);
    EXPECT_EQ(api->lines.back().text, "ZVpnApi::read(): Invalid parameters.");
    EXPECT_EQ(api->read(nullptr, &count), -1);
    EXPECT_EQ(api->write(packets, 0), -1);
    EXPECT_EQ(api->get_mac(mac, 5), -1);
    // 31 is one byte short of the 32-byte version field.
    EXPECT_EQ(api->get_version_string(version, 31), -1);

    ASSERT_EQ(api->get_mac(mac, 6), 0);
    EXPECT_EQ(0, std::memcmp(mac, state->info.mac, 6));
    ASSERT_EQ(api->get_version_string(version, 32), 0);
    EXPECT_STREQ(version, "fake 1.0");

    // Status 2 is neither down nor up; the fake records the value it was given.
    EXPECT_EQ(api->set_cable_status(2), 0);
    EXPECT_EQ(state->cableStatus, 2);
    EXPECT_FALSE(api->shouldBeIpSetByDhcp());
    EXPECT_EQ(api->load_module(nullptr), -1);
    EXPECT_EQ(api->unload_module(nullptr), -1);
    EXPECT_EQ(api->lines.back().text, "ZVpnApi::unload_module(): Invalid parameters.");
}

TEST_F(ZVpnApiTest, ReadsBatchesAndWritesFrames)
{
    std::uint32_t ifIndex;
    ASSERT_EQ(api->open(&ifIndex), 0);
    // A second fake over the same shared state queues frames for the api's device to read.
    FakeAdapterDevice injector(state);
    for (std::uint8_t i = 1; i <= 3; ++i)
        injector.inject(std::vector<std::uint8_t>(60, i));

    PacketSlot a(2048), b(2048);
    Packet* packets[2] = {a.packet(), b.packet()};
    std::uint32_t count = 2;
    // Three 60-byte frames, each filled with its own number, are queued. The first read fills both
    // slots with frames 1 and 2; the second puts frame 3 into slot a and returns 1.
    ASSERT_EQ(api->read(packets, &count), 2);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(a.packet()->length, 60u);
    EXPECT_EQ(b.packet()->frame[0], 2);
    count = 2;
    ASSERT_EQ(api->read(packets, &count), 1);
    EXPECT_EQ(a.packet()->frame[0], 3);

    // Both slots go out in one call, which the fake records as a single batch of two frames.
    ASSERT_EQ(api->write(packets, 2), 2);
    ASSERT_EQ(state->writes.size(), 1u);
    EXPECT_EQ(state->writes[0].size(), 2u);
    state->failWrites = true;
    EXPECT_EQ(api->write(packets, 1), -1);
    // rfind at position 0 checks only that the line starts with the prefix, since the error number
    // after it varies.
    EXPECT_EQ(api->lines.back().text.rfind("ZVpnApi::do_write(): write(): ", 0), 0u);
}

TEST_F(ZVpnApiTest, CancelWakesBlockedReader)
{
    std::uint32_t ifIndex;
    ASSERT_EQ(api->open(&ifIndex), 0);
    PacketSlot slot(2048);
    Packet* packets[1] = {slot.packet()};
    std::uint32_t count = 1;
    auto reader = std::async(std::launch::async, [&] { return api->read(packets, &count); });
    {
        // Waiting until one read is blocked makes the cancel wake a waiting reader, rather than
        // leave a cancel pending for a read that has not started yet.
        std::unique_lock<std::mutex> lock(state->mutex);
        state->changed.wait(lock, [&] { return state->readsWaiting == 1; });
    }
    ASSERT_EQ(api->cancel_pending_read(), 0);
    // The bounded wait keeps a reader that never wakes from hanging the test.
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(reader.get(), 0);
    // A cancelled read succeeds with 0 and reports zero frames delivered.
    EXPECT_EQ(count, 0u);
}

} // namespace
} // namespace vpnapi
