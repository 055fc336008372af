// The adapter's side of an offloading TAP, over a SOCK_SEQPACKET pair that keeps each frame
// with its virtio-net header as one message, as the TAP does: super-frames split across the
// caller's batches, joined from slot and spill, frames finished or dropped, and writes merged.
// The segments' contents are checked against an independent implementation elsewhere
// (frame_segmenter_test.py); here the bookkeeping around them.
#include "core/adapter/linux/tap_offload.h"

#include <endian.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "core/cmn/byte_order.h"
#include "core/offload/inet_checksum.h"
#include "core/adapter/packet_slot_test_support.h"
#include "test_support.h"
#include "utils/sys/unique_fd.h"

namespace vpnapi {
namespace {

using test::PacketSlot;

using vpnoffload::VirtioNetHeader;

// The MTU handed to the TapOffload under test; each segment read back must fit it once the 14-byte
// Ethernet header is left out.
constexpr std::uint32_t kMtu = 1434;
// 66 bytes in all. The TCP header's data offset of 8 words gives the 32 bytes, and tsoHeader
// reports the same total as the header length.
constexpr std::uint32_t kHeaders = 14 + 20 + 32; // Ethernet, IP, TCP with timestamps

// A batch of slots of one capacity, as the packet loop offers them.
struct Batch {
    // Each slot is built with its capacity first, and the pointers are collected in a second loop.
    // Emplacing may move the vector's elements, so a pointer taken between two emplaces could be
    // left pointing at moved storage.
    Batch(unsigned count, std::uint32_t capacity)
    {
        for (unsigned i = 0; i < count; ++i)
            slots.emplace_back(capacity);
        for (PacketSlot& slot : slots)
            packets.push_back(slot.packet());
    }
    // Must run before every read. TapOffload::read takes each slot's length as its capacity and
    // overwrites it with the frame's length.
    void reset()
    {
        for (PacketSlot& slot : slots)
            slot.packet()->length = slot.capacity;
    }
    std::vector<PacketSlot> slots;
    std::vector<Packet*> packets;
};

// A TCP/IPv4 frame with timestamps; checksums valid, or the TCP field holding the partial sum
// when it is to be a super-frame.
std::vector<std::uint8_t> tcpFrame(std::uint32_t sequence, std::uint16_t id,
                                   const std::vector<std::uint8_t>& payload, bool partial)
{
    // For example, a payload of 1000 bytes gives a frame of 1066 bytes.
    std::vector<std::uint8_t> frame(kHeaders + payload.size());
    const std::uint8_t ethernet[14] = {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x02,
                                       0x5a, 0,    0,    0,    2,    0x08, 0x00};
    std::memcpy(frame.data(), ethernet, 14);
    std::uint8_t* ip = frame.data() + 14;
    const std::uint32_t ipLength = static_cast<std::uint32_t>(frame.size() - 14);
    // Version 4 with a 20-byte header, total length and id big-endian, the don't-fragment flag,
    // TTL 64, protocol 6 (TCP), and a zero checksum that is filled in below.
    const std::uint8_t ipHeader[20] = {0x45,
                                       0,
                                       std::uint8_t(ipLength >> 8),
                                       std::uint8_t(ipLength),
                                       std::uint8_t(id >> 8),
                                       std::uint8_t(id),
                                       0x40,
                                       0,
                                       64,
                                       6,
                                       0,
                                       0,
                                       10,
                                       200,
                                       0,
                                       2,
                                       10,
                                       201,
                                       0,
                                       1};
    std::memcpy(ip, ipHeader, 20);
    // The complement of the folded sum is taken over the header while its checksum field is still
    // zero. It is stored as foldedSum returns it, with no byte swap.
    const std::uint16_t ipSum = static_cast<std::uint16_t>(~vpnoffload::foldedSum(ip, 20));
    std::memcpy(ip + 10, &ipSum, 2);
    std::uint8_t* tcp = ip + 20;
    // Ports, a zero sequence number overwritten below, ack 7, data offset 8 words, ACK flag,
    // window, a zero checksum, then two NOPs and a timestamp option of 10 bytes.
    const std::uint8_t tcpHeader[32] = {0x9c, 0x40, 0x14, 0x51, 0,    0, 0, 0, 0, 0, 0,
                                        7,    0x80, 0x10, 0x02, 0x00, 0, 0, 0, 0, 1, 1,
                                        8,    10,   0,    0,    0,    1, 0, 0, 0, 2};
    std::memcpy(tcp, tcpHeader, 32);
    cmn::writeBe32(tcp + 4, sequence);
    std::memcpy(tcp + 32, payload.data(), payload.size());
    const std::uint32_t tcpLength = ipLength - 20;
    const std::uint64_t pseudo = vpnoffload::pseudoHeaderSum(ip, 6, tcpLength);
    // For a super-frame, the field keeps only the uncomplemented pseudo-header sum. The finishing
    // code adds the segment's bytes to it. Otherwise the field gets the full complemented checksum
    // over pseudo-header and segment.
    const std::uint16_t sum =
        partial ? vpnoffload::foldedSum(nullptr, 0, pseudo)
                : static_cast<std::uint16_t>(~vpnoffload::foldedSum(tcp, tcpLength, pseudo));
    std::memcpy(tcp + 16, &sum, 2);
    return frame;
}

// The header the kernel would attach to a TCPv4 super-frame. checksumStart 34 (14 + 20) is where
// TCP begins and checksumOffset 16 is its checksum field. Fields are little-endian, hence htole16.
VirtioNetHeader tsoHeader(std::uint16_t segmentSize)
{
    VirtioNetHeader header{};
    header.flags = VirtioNetHeader::kNeedsChecksum;
    header.gsoType = VirtioNetHeader::kGsoTcpV4;
    header.headerLength = htole16(kHeaders);
    header.gsoSize = htole16(segmentSize);
    header.checksumStart = htole16(34);
    header.checksumOffset = htole16(16);
    return header;
}

class TapOffloadTest : public ::testing::Test {
protected:
    // SOCK_SEQPACKET keeps each header-and-frame as one message. Non-blocking makes read return
    // once the socket is drained, on EAGAIN, and makes the loop in written() end.
    void SetUp() override
    {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
        tap_.reset(fds[0]);
        kernel_.reset(fds[1]);
        // A large send buffer lets give() queue every super-frame of a test before anything is
        // read. On this non-blocking socket, a full buffer would fail the send and so the
        // assertion.
        int size = 4 << 20;
        ::setsockopt(kernel_.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }

    // What the kernel side hands over: a header and a frame as one message.
    void give(const VirtioNetHeader& header, const std::vector<std::uint8_t>& frame)
    {
        std::vector<std::uint8_t> message(sizeof header + frame.size());
        std::memcpy(message.data(), &header, sizeof header);
        std::memcpy(message.data() + sizeof header, frame.data(), frame.size());
        ASSERT_EQ(::send(kernel_.get(), message.data(), message.size(), 0),
                  static_cast<ssize_t>(message.size()));
    }

    // Everything the adapter side wrote, one message each.
    std::vector<std::vector<std::uint8_t>> written()
    {
        std::vector<std::vector<std::uint8_t>> out;
        // 70000 exceeds the largest message: the header plus 14 + 65535 bytes.
        std::vector<std::uint8_t> buffer(70000);
        // Ends when recv fails, here with EAGAIN once the adapter's writes are all taken.
        for (ssize_t n; (n = ::recv(kernel_.get(), buffer.data(), buffer.size(), 0)) >= 0;)
            out.emplace_back(buffer.begin(), buffer.begin() + n);
        return out;
    }

    zanto::utils::UniqueFd tap_, kernel_;
    // One object serves every capacity in the first test. Segments still pending would leak into
    // the next pass, so each pass checks pending() at its end.
    TapOffload offload_{kMtu};
};

TEST_F(TapOffloadTest, SuperFramesSplitAcrossBatchesInOrder)
{
    // Slot capacities around the super-frames' sizes: all in the slot, split between slot and
    // spill, and the segments of one super-frame spread over several small batches.
    std::mt19937 rng(5);
    // 2048 is below most super-frames, so they are joined from slot and spill. read caps the slot
    // part at 8192, so 9000 uses 8192 as well.
    for (std::uint32_t capacity : {2048u, 8192u, 9000u}) {
        SCOPED_TRACE(capacity);
        std::vector<std::uint8_t> stream;
        // The sequence wraps through zero after 4096 bytes, inside the second super-frame.
        std::uint32_t sequence = 0xFFFFF000; // wraps
        std::uint16_t id = 0xFFF0;
        // 65535 - 20 - 32 makes an IP total length of exactly 65535. The payload of 1 makes a
        // one-byte segment.
        for (std::size_t payload : {1000u, 5000u, 60000u, 65535u - 20 - 32, 1u}) {
            auto bytes = zt::test::randomBytes(payload, rng);
            give(tsoHeader(1368), tcpFrame(sequence, id, bytes, true));
            stream.insert(stream.end(), bytes.begin(), bytes.end());
            sequence += static_cast<std::uint32_t>(payload);
            // The id advances by one per segment, the ceiling of payload / 1368. For 5000 bytes
            // that is (5000 + 1367) / 1368 = 4.
            id = static_cast<std::uint16_t>(id + (payload + 1367) / 1368);
        }
        // A zeroed header means no GSO and no checksum to finish. Its sequence and id follow the
        // last segment.
        const auto plain = tcpFrame(sequence, id, {1, 2, 3}, false);
        give(VirtioNetHeader{}, plain);

        // Seven slots are far fewer than the 44 segments of the 60000-byte payload, so segments
        // wait across reads.
        Batch batch(7, capacity);
        std::vector<std::uint8_t> received;
        std::uint32_t expectSequence = 0xFFFFF000;
        std::uint16_t expectId = 0xFFF0;
        std::vector<std::vector<std::uint8_t>> frames;
        // Reading stops at the first read that yields nothing. The bound only keeps a fault from
        // looping forever.
        for (int reads = 0; reads < 1000; ++reads) {
            batch.reset();
            std::uint32_t count = 0;
            ASSERT_EQ(offload_.read(tap_.get(), batch.packets.data(), 7, count), 0);
            if (count == 0) break;
            for (std::uint32_t i = 0; i < count; ++i) {
                const Packet* p = batch.packets[i];
                frames.emplace_back(p->frame, p->frame + p->length);
            }
        }
        EXPECT_FALSE(offload_.pending());
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(frames.back(), plain) << "the plain frame comes after every segment";
        frames.pop_back();
        for (const auto& frame : frames) {
            ASSERT_GT(frame.size(), kHeaders);
            EXPECT_LE(frame.size() - 14, kMtu);
            // Offset 38 is 14 + 20 + 4, the TCP sequence field. Offset 18 is 14 + 4, the IP id.
            EXPECT_EQ(cmn::readBe32(frame.data() + 38), expectSequence);
            EXPECT_EQ(cmn::readBe16(frame.data() + 18), expectId);
            // A folded sum over a header whose checksum is right comes to 0xFFFF.
            EXPECT_EQ(vpnoffload::foldedSum(frame.data() + 14, 20), 0xFFFF) << "IP checksum";
            const std::uint32_t tcpLength = static_cast<std::uint32_t>(frame.size() - 34);
            EXPECT_EQ(vpnoffload::foldedSum(frame.data() + 34, tcpLength,
                                            vpnoffload::pseudoHeaderSum(frame.data() + 14, 6, tcpLength)),
                      0xFFFF)
                << "TCP checksum";
            received.insert(received.end(), frame.begin() + kHeaders, frame.end());
            expectSequence += static_cast<std::uint32_t>(frame.size() - kHeaders);
            ++expectId;
        }
        EXPECT_TRUE(received == stream) << "payloads joined";
    }
}

TEST_F(TapOffloadTest, FramesThatCannotBeFinishedAreDroppedAndTheRestDelivered)
{
    // A finished frame of 166 bytes. It fits the 1200-byte slots, and a zeroed header asks nothing
    // of the adapter.
    const auto good = tcpFrame(1, 1, std::vector<std::uint8_t>(100, 7), false);
    VirtioNetHeader udp = tsoHeader(500);
    // completeChecksum is never called for this frame, because its GSO type sends it to the
    // segmenter, which refuses it.
    udp.gsoType = 3; // UDP fragmentation, never offered
    give(udp, tcpFrame(1, 1, std::vector<std::uint8_t>(3000, 1), true));
    VirtioNetHeader badChecksum{};
    badChecksum.flags = VirtioNetHeader::kNeedsChecksum;
    // 200 lies past the 166-byte frame, so completeChecksum fails and the frame is skipped.
    badChecksum.checksumStart = htole16(200); // past the frame's end
    give(badChecksum, good);
    // Only 1200 bytes land in the slot. The rest runs into the spill, and length > slotPart drops
    // the frame.
    give(VirtioNetHeader{}, std::vector<std::uint8_t>(3000, 9)); // longer than the slot
    // Segments longer than the slots: the rest of the super-frame goes.
    give(tsoHeader(1368), tcpFrame(1, 1, std::vector<std::uint8_t>(5000, 2), true));
    give(VirtioNetHeader{}, good);

    Batch batch(4, 1200);
    batch.reset();
    std::uint32_t count = 0;
    ASSERT_EQ(offload_.read(tap_.get(), batch.packets.data(), 4, count), 0);
    // Only the last frame survives, and the drained socket ends the read with 0.
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(std::vector<std::uint8_t>(batch.packets[0]->frame,
                                        batch.packets[0]->frame + batch.packets[0]->length),
              good);
    EXPECT_FALSE(offload_.pending());
}

TEST_F(TapOffloadTest, WrittenSegmentsOfOneFlowGoOutAsOneOffloadedFrame)
{
    std::vector<std::vector<std::uint8_t>> frames;
    // Back-to-back segments of one flow: each sequence starts where the previous payload ended.
    for (std::uint32_t i = 0; i < 40; ++i)
        frames.push_back(tcpFrame(1000 + i * 1368, static_cast<std::uint16_t>(9 + i),
                                  std::vector<std::uint8_t>(1368, i), false));
    // This frame breaks the run, so the segments before and after it cannot merge.
    frames.push_back(std::vector<std::uint8_t>(60, 0xff)); // no TCP: alone
    // More than the merging batch: written in parts.
    for (std::uint32_t i = 40; i < 160; ++i)
        frames.push_back(tcpFrame(1000 + i * 1368, static_cast<std::uint16_t>(9 + i),
                                  std::vector<std::uint8_t>(1368, i), false));
    std::vector<PacketSlot> slots;
    std::vector<Packet*> packets;
    for (const auto& frame : frames) {
        // Slots are sized exactly to their frames, since write only reads them.
        slots.emplace_back(static_cast<std::uint32_t>(frame.size()));
        slots.back().packet()->length = static_cast<std::uint32_t>(frame.size());
        std::memcpy(slots.back().packet()->frame, frame.data(), frame.size());
    }
    for (PacketSlot& slot : slots)
        packets.push_back(slot.packet());
    // 0 means no writev failed.
    ASSERT_EQ(offload_.write(tap_.get(), packets.data(), static_cast<std::uint32_t>(packets.size())), 0);

    // 48 segments would need 48 × 1368 = 65664 payload bytes, more than fits in 65535. The first
    // part of 128 frames is 40 + 1 + 87, and 87 = 47 + 40. The second part holds 161 - 128 = 33.
    std::vector<unsigned> segments;
    for (const auto& message : written()) {
        ASSERT_GE(message.size(), sizeof(VirtioNetHeader));
        VirtioNetHeader header;
        std::memcpy(&header, message.data(), sizeof header);
        const std::size_t length = message.size() - sizeof header;
        if (header.gsoType == VirtioNetHeader::kGsoNone) {
            // A frame sent without offload goes behind a header with no flags.
            EXPECT_EQ(header.flags, 0);
            segments.push_back(1);
        } else {
            EXPECT_EQ(header.gsoType, VirtioNetHeader::kGsoTcpV4);
            EXPECT_EQ(le16toh(header.gsoSize), 1368);
            // The count of segments is the ceiling of payload / gsoSize.
            segments.push_back(static_cast<unsigned>((length - kHeaders + 1367) / 1368));
        }
    }
    // 40 segments, the lone frame, then 120 segments: 47 fill a 64 KB frame, the next 40 end
    // with the first part of 128 frames, the last 33 make the second part.
    EXPECT_EQ(segments, (std::vector<unsigned>{40, 1, 47, 40, 33}));
}

} // namespace
} // namespace vpnapi
