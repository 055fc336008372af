// The TAP adapter with the kernel's offloads, in a network namespace of the test: datagrams and
// connection requests the system sends through the adapter arrive with valid checksums,
// whether the kernel left the checksum to the adapter (offload on) or computed it (plain mode).
// The checksums are verified here with a summation of the test's own. Needs root.
#include "core/adapter/linux/tap_device.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/adapter/zvpn_api.h"
#include "core/adapter/packet_slot_test_support.h"
#include "test_support.h"

namespace vpnapi {
namespace {

using test::PacketSlot;

constexpr const char* kPeer = "10.77.0.2";
constexpr std::uint16_t kPeerPort = 4791;

// The Internet checksum over the IPv4 pseudo-header and the transport bytes, summed in 16-bit
// big-endian words; 0 when the stored checksum is right.
std::uint16_t transportChecksum(const std::uint8_t* ip, const std::uint8_t* transport, std::size_t length)
{
    std::uint32_t sum = 0;
    for (int i = 12; i < 20; i += 2)
        sum += (ip[i] << 8) | ip[i + 1];
    sum += ip[9];
    sum += static_cast<std::uint32_t>(length);
    for (std::size_t i = 0; i < length; i += 2)
        sum += (transport[i] << 8) | (i + 1 < length ? transport[i + 1] : 0);
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

class TapDeviceOffloadTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        if (!zt::test::isRoot()) GTEST_SKIP() << "needs root";
        if (!GetParam()) ::setenv("ZT_TAP_OFFLOAD", "off", 1);
        ns_ = std::make_unique<zt::test::NetNamespace>();
        inside_ = std::make_unique<zt::test::NetNamespace::Enter>(*ns_);
        std::uint32_t ifIndex = 0;
        ASSERT_EQ(api_.open(&ifIndex), 0);
        ASSERT_EQ(api_.set_cable_status(1), 0);
        for (const auto& argv : std::vector<std::vector<std::string>>{
                 {"ip", "addr", "add", "10.77.0.1/24", "dev", "vifnet0"},
                 {"ip", "neigh", "add", kPeer, "lladdr", "02:00:00:00:77:02", "dev", "vifnet0"}})
            ASSERT_EQ(ns_->run(argv).exitCode, 0);
        for (PacketSlot& slot : slots_)
            packets_.push_back(slot.packet());
    }
    void TearDown() override
    {
        ::unsetenv("ZT_TAP_OFFLOAD");
        api_.close();
        inside_.reset();
        ns_.reset();
    }

    // The next IPv4 frame to the peer with the protocol, from reads that give up after a time.
    std::vector<std::uint8_t> nextFrameTo(std::uint8_t protocol)
    {
        const std::uint32_t peer = zt::test::ipv4(kPeer);
        for (int reads = 0; reads < 100; ++reads) {
            for (PacketSlot& slot : slots_)
                slot.packet()->length = 8192;
            std::uint32_t count = static_cast<std::uint32_t>(packets_.size());
            auto reading = std::async(std::launch::async, [&] { return api_.read(packets_.data(), &count); });
            if (reading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
                api_.cancel_pending_read();
                ADD_FAILURE() << "nothing read";
                return {};
            }
            if (reading.get() < 0) return {};
            for (std::uint32_t i = 0; i < count; ++i) {
                const Packet* p = packets_[i];
                if (p->length < 34 || p->frame[12] != 0x08 || p->frame[13] != 0x00 ||
                    p->frame[23] != protocol)
                    continue;
                std::uint32_t destination;
                std::memcpy(&destination, p->frame + 30, 4);
                if (destination == peer) return std::vector<std::uint8_t>(p->frame, p->frame + p->length);
            }
        }
        ADD_FAILURE() << "no frame of protocol " << int(protocol);
        return {};
    }

    static void expectValidChecksums(const std::vector<std::uint8_t>& frame)
    {
        ASSERT_GE(frame.size(), 34u);
        const std::uint8_t* ip = frame.data() + 14;
        const std::size_t ipHeader = (ip[0] & 0x0F) * 4u;
        const std::size_t ipLength = (ip[2] << 8) | ip[3];
        ASSERT_LE(14 + ipLength, frame.size());
        EXPECT_EQ(transportChecksum(ip, ip + ipHeader, ipLength - ipHeader), 0)
            << "checksum of protocol " << int(ip[9]);
    }

    std::unique_ptr<zt::test::NetNamespace> ns_;
    std::unique_ptr<zt::test::NetNamespace::Enter> inside_;
    ZVpnApi api_;
    std::vector<PacketSlot> slots_ = std::vector<PacketSlot>(8);
    std::vector<Packet*> packets_;
};

TEST_P(TapDeviceOffloadTest, SentDatagramsAndConnectionRequestsCarryValidChecksums)
{
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(kPeerPort);
    peer.sin_addr.s_addr = zt::test::ipv4(kPeer);

    // An odd length, so that the last byte is summed alone.
    zanto::utils::UniqueFd udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(udp.valid());
    const std::string text(1001, 'u');
    ASSERT_EQ(
        ::sendto(udp.get(), text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer),
        static_cast<ssize_t>(text.size()));
    const auto datagram = nextFrameTo(17);
    expectValidChecksums(datagram);
    ASSERT_EQ(datagram.size(), 14u + 20 + 8 + text.size());
    EXPECT_EQ(std::string(datagram.end() - text.size(), datagram.end()), text);

    zanto::utils::UniqueFd tcp(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(tcp.valid());
    ASSERT_NE(::connect(tcp.get(), reinterpret_cast<sockaddr*>(&peer), sizeof peer), 0);
    ASSERT_EQ(errno, EINPROGRESS);
    const auto syn = nextFrameTo(6);
    expectValidChecksums(syn);
    EXPECT_EQ(syn[14 + 20 + 13] & 0x02, 0x02) << "a SYN";
}

INSTANTIATE_TEST_SUITE_P(Modes, TapDeviceOffloadTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Offloaded" : "Plain"; });

} // namespace
} // namespace vpnapi
