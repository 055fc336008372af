// The TAP adapter in a network namespace of the test: the kernel interface, frames in both
// directions through a raw socket on it, and the cancel request. Needs root.
#include "core/adapter/linux/tap_device.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "core/adapter/zvpn_api.h"
#include "core/adapter/packet_slot_test_support.h"
#include "test_support.h"

namespace vpnapi {
namespace {

using test::PacketSlot;

constexpr std::uint16_t kTestEtherType = 0x88B5; // local experimental

std::vector<std::uint8_t> testFrame(std::uint8_t tag, std::size_t length = 100)
{
    std::vector<std::uint8_t> frame(length, tag);
    const std::uint8_t header[14] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 0, 0, 0, 0, 0x01, 0x88, 0xB5};
    std::memcpy(frame.data(), header, sizeof(header));
    return frame;
}

std::uint16_t etherType(const std::uint8_t* frame)
{
    return static_cast<std::uint16_t>((frame[12] << 8) | frame[13]);
}

// A raw socket on the interface; receives give up after a few seconds instead of hanging.
class RawSocket {
public:
    explicit RawSocket(unsigned ifIndex) : ifIndex_(ifIndex)
    {
        fd_ = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
        EXPECT_GE(fd_, 0);
        sockaddr_ll address{};
        address.sll_family = AF_PACKET;
        address.sll_protocol = htons(ETH_P_ALL);
        address.sll_ifindex = static_cast<int>(ifIndex);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        timeval timeout{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    }
    ~RawSocket() { ::close(fd_); }

    bool send(const std::vector<std::uint8_t>& frame)
    {
        sockaddr_ll address{};
        address.sll_family = AF_PACKET;
        address.sll_ifindex = static_cast<int>(ifIndex_);
        address.sll_halen = 6;
        std::memcpy(address.sll_addr, frame.data(), 6);
        return ::sendto(fd_, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&address),
                        sizeof(address)) == static_cast<ssize_t>(frame.size());
    }

    // The next incoming frame of the test's ether type; empty on time-out.
    std::vector<std::uint8_t> receiveTestFrame()
    {
        std::uint8_t buffer[9000];
        for (;;) {
            sockaddr_ll from{};
            socklen_t fromLength = sizeof(from);
            ssize_t n =
                ::recvfrom(fd_, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
            // A socket bound while the interface was down reports that once.
            if (n < 0 && errno == ENETDOWN) continue;
            if (n < 0) return {};
            if (from.sll_pkttype != PACKET_OUTGOING && n >= 14 && etherType(buffer) == kTestEtherType)
                return std::vector<std::uint8_t>(buffer, buffer + n);
        }
    }

private:
    int fd_ = -1;
    unsigned ifIndex_;
};

class TapDeviceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!zt::test::isRoot()) GTEST_SKIP() << "needs root";
        ns_ = std::make_unique<zt::test::NetNamespace>();
        inside_ = std::make_unique<zt::test::NetNamespace::Enter>(*ns_);
    }
    void TearDown() override
    {
        api_.close();
        inside_.reset();
        ns_.reset();
        setTapDhcpModeForTests(false);
    }

    std::string link() { return ns_->run({"ip", "-d", "link", "show", "vifnet0"}).out; }

    std::unique_ptr<zt::test::NetNamespace> ns_;
    std::unique_ptr<zt::test::NetNamespace::Enter> inside_;
    ZVpnApi api_;
};

TEST_F(TapDeviceTest, OpensTapInterfaceThatComesUpAndGoesAway)
{
    std::uint32_t ifIndex = 0;
    ASSERT_EQ(api_.open(&ifIndex), 0);
    EXPECT_EQ(ifIndex, if_nametoindex("vifnet0"));
    std::uint32_t again = 0;
    EXPECT_EQ(api_.get_if_index(&again), 0);
    EXPECT_EQ(again, ifIndex);

    std::string text = link();
    EXPECT_NE(text.find("tun type tap"), std::string::npos) << text;
    EXPECT_NE(text.find("mtu 1434"), std::string::npos) << text;
    EXPECT_EQ(text.find(",UP"), std::string::npos) << text;

    ASSERT_EQ(api_.set_cable_status(1), 0);
    EXPECT_NE(link().find(",UP"), std::string::npos);
    ASSERT_EQ(api_.set_cable_status(2), 0);
    EXPECT_NE(link().find(",UP"), std::string::npos) << "status 2 leaves the flags";
    ASSERT_EQ(api_.set_cable_status(0), 0);
    EXPECT_EQ(link().find(",UP"), std::string::npos);

    // The reported MAC is the kernel interface's own.
    std::uint8_t mac[6];
    ASSERT_EQ(api_.get_mac(mac, sizeof(mac)), 0);
    char macText[18];
    std::snprintf(macText, sizeof(macText), "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3],
                  mac[4], mac[5]);
    EXPECT_NE(link().find(std::string("link/ether ") + macText), std::string::npos) << macText;
    char version[32];
    ASSERT_EQ(api_.get_version_string(version, sizeof(version)), 0);
    EXPECT_STREQ(version, TapDevice::kAdapterVersion);

    EXPECT_FALSE(api_.shouldBeIpSetByDhcp());
    setTapDhcpModeForTests(true);
    EXPECT_TRUE(api_.shouldBeIpSetByDhcp());

    // Not persistent: closing removes the interface.
    ASSERT_EQ(api_.close(), 0);
    EXPECT_NE(ns_->run({"ip", "link", "show", "vifnet0"}).exitCode, 0);
}

TEST_F(TapDeviceTest, FramesFlowBothWays)
{
    std::uint32_t ifIndex = 0;
    ASSERT_EQ(api_.open(&ifIndex), 0);
    ASSERT_EQ(api_.set_cable_status(1), 0);
    RawSocket raw(ifIndex);

    // Into the adapter: frames the system sends on the interface reach the reader in batches.
    const int frames = 5;
    for (int i = 0; i < frames; ++i)
        ASSERT_TRUE(raw.send(testFrame(static_cast<std::uint8_t>(i), 60 + i)));
    std::vector<PacketSlot> slots(32);
    std::vector<Packet*> packets;
    for (PacketSlot& s : slots)
        packets.push_back(s.packet());
    int seen = 0;
    while (seen < frames) {
        for (PacketSlot& s : slots)
            s.packet()->length = 8192;
        std::uint32_t count = packets.size();
        auto reading = std::async(std::launch::async, [&] { return api_.read(packets.data(), &count); });
        ASSERT_EQ(reading.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "reader stuck";
        ASSERT_GE(reading.get(), 0);
        for (std::uint32_t i = 0; i < count; ++i) {
            const Packet* p = packets[i];
            if (p->length < 14 || etherType(p->frame) != kTestEtherType)
                continue; // the kernel's own traffic on the new link
            EXPECT_EQ(p->length, 60u + seen);
            EXPECT_EQ(p->frame[20], seen);
            ++seen;
        }
    }

    // Out of the adapter: a written batch arrives frame by frame on the interface.
    std::vector<PacketSlot> out(3);
    std::vector<Packet*> outPackets;
    for (int i = 0; i < 3; ++i) {
        auto frame = testFrame(static_cast<std::uint8_t>(0x40 + i), 200 + i);
        out[i].packet()->length = frame.size();
        std::memcpy(out[i].packet()->frame, frame.data(), frame.size());
        outPackets.push_back(out[i].packet());
    }
    ASSERT_EQ(api_.write(outPackets.data(), outPackets.size()), 3);
    for (int i = 0; i < 3; ++i) {
        auto frame = raw.receiveTestFrame();
        ASSERT_EQ(frame.size(), 200u + i);
        EXPECT_EQ(frame[20], 0x40 + i);
    }
}

// A tunnel's first frame can come before the interface is up, which the kernel refuses (EIO):
// the frame waits and reaches the interface when it comes up.
TEST_F(TapDeviceTest, FrameWrittenWhileDownArrivesWhenTheInterfaceComesUp)
{
    std::uint32_t ifIndex = 0;
    ASSERT_EQ(api_.open(&ifIndex), 0);
    ASSERT_EQ(link().find(",UP"), std::string::npos);
    RawSocket raw(ifIndex);

    PacketSlot slot;
    const auto frame = testFrame(0x5A, 60);
    slot.packet()->length = frame.size();
    std::memcpy(slot.packet()->frame, frame.data(), frame.size());
    Packet* packets[1] = {slot.packet()};
    ASSERT_EQ(api_.write(packets, 1), 1) << std::strerror(errno);

    ASSERT_EQ(api_.set_cable_status(1), 0);
    const auto arrived = raw.receiveTestFrame();
    ASSERT_EQ(arrived.size(), frame.size());
    EXPECT_EQ(arrived[20], 0x5A);
    // Once up, frames go straight through.
    ASSERT_EQ(api_.write(packets, 1), 1);
    EXPECT_EQ(raw.receiveTestFrame().size(), frame.size());
}

TEST_F(TapDeviceTest, CancelStopsBlockedReader)
{
    std::uint32_t ifIndex = 0;
    ASSERT_EQ(api_.open(&ifIndex), 0);
    PacketSlot slot;
    Packet* packets[1] = {slot.packet()};

    // A cancel that comes before the read is not lost.
    ASSERT_EQ(api_.cancel_pending_read(), 0);
    std::uint32_t count = 1;
    EXPECT_EQ(api_.read(packets, &count), 0);
    EXPECT_EQ(count, 0u);

    // The interface is down, so nothing arrives: the reader blocks until the cancel.
    count = 1;
    auto start = std::chrono::steady_clock::now();
    auto reader = std::async(std::launch::async, [&] { return api_.read(packets, &count); });
    EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout) << "reader blocks";
    ASSERT_EQ(api_.cancel_pending_read(), 0);
    ASSERT_EQ(reader.wait_for(zt::test::scaled(std::chrono::seconds(10))), std::future_status::ready);
    EXPECT_EQ(reader.get(), 0);
    EXPECT_EQ(count, 0u);
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_LT(took, zt::test::scaled(std::chrono::seconds(5))) << took.count() << " ms";
}

} // namespace
} // namespace vpnapi
