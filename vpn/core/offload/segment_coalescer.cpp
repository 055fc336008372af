/*
 * Merges TCP/IPv4 segments. coalesce walks the batch, parse checks that a frame is a mergeable
 * segment and records its fields, and extends decides whether that segment continues the current
 * train. flush writes the train out, either as the lone original frame or as one GSO frame. The
 * train (train_, trainLength_, trainPayload_) is the state these steps share, and flush leaves it
 * empty on every path. header_ holds the rebuilt header bytes only until the sink returns.
 */
#include "core/offload/segment_coalescer.h"

#include "core/cmn/byte_order.h"
#include "core/offload/frame_layout.h"
#include "core/offload/inet_checksum.h"

#include <endian.h>

#include <cstring>

namespace vpnoffload {
namespace {

constexpr std::uint32_t kIpHeaderSize = kIpMinHeaderSize; // frames with IP options are never merged
constexpr std::uint32_t kTcpOffset = kEthernetSize + kIpHeaderSize;
constexpr std::uint32_t kMaxIpLength = 65535;

using cmn::readBe16;
using cmn::readBe32;

void writeBe16(std::uint8_t* p, std::uint32_t value)
{
    const std::uint16_t word = networkWord(value);
    std::memcpy(p, &word, 2);
}

const VirtioNetHeader kPlainHeader = {}; // no offload, checksums as they are

} // namespace

bool SegmentCoalescer::parse(const FrameView& frame, Segment& segment)
{
    const std::uint8_t* f = frame.data;
    // The frame must be long enough for Ethernet, a 20-byte IP header and a 20-byte TCP header,
    // and must carry EtherType IPv4.
    if (frame.length < kTcpOffset + kTcpMinHeaderSize || readBe16(f + kEtherTypeOffset) != kEtherTypeIpv4) return false;
    const std::uint8_t* ip = f + kEthernetSize;
    if (ip[0] != 0x45 || ip[9] != kIpProtocolTcp) return false;
    const std::uint32_t ipLength = readBe16(ip + 2);
    // No Ethernet padding, no fragments (MF or an offset).
    if (kEthernetSize + ipLength != frame.length || (readBe16(ip + 6) & 0x3FFF) != 0) return false;
    const std::uint8_t* tcp = ip + kIpHeaderSize;
    const std::uint32_t tcpHeaderLength = (tcp[12] >> 4) * 4u;
    // The >= test rejects segments with no payload: with ipLength 52 and a 32-byte TCP header, 20
    // + 32 >= 52, so the frame is refused.
    if (tcpHeaderLength < kTcpMinHeaderSize || kIpHeaderSize + tcpHeaderLength >= ipLength) return false; // no payload
    const std::uint8_t flags = tcp[kTcpFlagsOffset];
    // Only segments with ACK set and none of FIN, SYN, RST, URG or CWR merge; PSH alone is allowed
    // and recorded.
    if (!(flags & kTcpAck) || (flags & (kTcpFin | kTcpSyn | kTcpRst | kTcpUrg | kTcpCwr))) return false;
    const std::uint32_t tcpLength = ipLength - kIpHeaderSize;
    if (foldedSum(ip, kIpHeaderSize) != 0xFFFF) return false;
    if (foldedSum(tcp, tcpLength, pseudoHeaderSum(ip, kIpProtocolTcp, tcpLength)) != 0xFFFF) return false;

    segment.frame = f;
    segment.headerLength = kTcpOffset + tcpHeaderLength;
    segment.payloadLength = tcpLength - tcpHeaderLength;
    segment.sequence = readBe32(tcp + 4);
    segment.ipId = readBe16(ip + 4);
    segment.push = flags & kTcpPsh;
    return true;
}

bool SegmentCoalescer::extends(const Segment& next) const
{
    const Segment& first = train_[0];
    const Segment& last = train_[trainLength_ - 1];
    // Merging needs free room in train_ and the same header length, because the merged frame
    // carries only the first segment's headers.
    if (trainLength_ >= kMaxSegments || next.headerLength != first.headerLength) return false;
    if (next.payloadLength > first.payloadLength) return false;
    // Keeps the merged IP length within 16 bits: 20 + 20 + 65000 already in the train + 1460 gives
    // 66500, which ends the train.
    if (kIpHeaderSize + (first.headerLength - kTcpOffset) + trainPayload_ + next.payloadLength > kMaxIpLength)
        return false;
    // Ids and sequence numbers must follow on the way a split counts them; the cast lets id 65535
    // be followed by 0.
    if (next.ipId != static_cast<std::uint16_t>(last.ipId + 1)) return false;
    if (next.sequence != last.sequence + last.payloadLength) return false;

    const std::uint8_t* a = first.frame;
    const std::uint8_t* b = next.frame;
    const std::uint8_t* ipA = a + kEthernetSize;
    const std::uint8_t* ipB = b + kEthernetSize;
    const std::uint8_t* tcpA = a + kTcpOffset;
    const std::uint8_t* tcpB = b + kTcpOffset;
    // Ethernet; IP version, TOS; flags, TTL, protocol; addresses.
    if (std::memcmp(a, b, kEthernetSize) != 0 || std::memcmp(ipA, ipB, 2) != 0 ||
        std::memcmp(ipA + 6, ipB + 6, 4) != 0 || std::memcmp(ipA + 12, ipB + 12, 8) != 0)
        return false;
    // TCP ports; acknowledgement, data offset; flags but PSH; window; urgent pointer, options.
    const std::uint32_t tcpHeaderLength = first.headerLength - kTcpOffset;
    // Sequence bytes 4 to 7, flags byte 13 except PSH, and checksum bytes 16 and 17 are left out
    // of the comparison, because a split rewrites them.
    return std::memcmp(tcpA, tcpB, 4) == 0 && std::memcmp(tcpA + 8, tcpB + 8, 5) == 0 &&
           (tcpA[kTcpFlagsOffset] & ~kTcpPsh) == (tcpB[kTcpFlagsOffset] & ~kTcpPsh) && std::memcmp(tcpA + 14, tcpB + 14, 2) == 0 &&
           std::memcmp(tcpA + 18, tcpB + 18, tcpHeaderLength - 18) == 0;
}

void SegmentCoalescer::writePlain(const FrameView& frame, const WriteSink& write)
{
    const iovec pieces[2] = {{const_cast<VirtioNetHeader*>(&kPlainHeader), sizeof kPlainHeader},
                             {const_cast<std::uint8_t*>(frame.data), frame.length}};
    write(pieces, 2);
}

void SegmentCoalescer::flush(const WriteSink& write)
{
    if (trainLength_ == 0) return;
    const Segment& first = train_[0];
    if (trainLength_ == 1) {
        // A lone segment needs no GSO, so its original frame goes out behind the plain header.
        writePlain({first.frame, first.headerLength + first.payloadLength}, write);
        trainLength_ = 0;
        return;
    }

    // The headers are rebuilt right after the room for the virtio-net header, so both go out as
    // one piece. header_ fits 14 bytes of Ethernet, 20 of IP and up to 60 of TCP.
    std::uint8_t* frame = header_ + kVirtioHeaderSize;
    std::memcpy(frame, first.frame, first.headerLength);
    std::uint8_t* ip = frame + kEthernetSize;
    std::uint8_t* tcp = frame + kTcpOffset;
    const std::uint32_t tcpLength = first.headerLength - kTcpOffset + trainPayload_;
    writeBe16(ip + 2, kIpHeaderSize + tcpLength);
    ip[10] = ip[11] = 0;
    const std::uint16_t ipChecksum = static_cast<std::uint16_t>(~foldedSum(ip, kIpHeaderSize));
    std::memcpy(ip + 10, &ipChecksum, 2);
    // A PSH segment always ends its train, so in a merged train only the last segment can carry
    // PSH.
    if (train_[trainLength_ - 1].push) tcp[kTcpFlagsOffset] |= kTcpPsh;
    // The partial checksum: the pseudo-header's sum, not complemented; the kernel adds the rest.
    const std::uint16_t partial = foldedSum(nullptr, 0, pseudoHeaderSum(ip, kIpProtocolTcp, tcpLength));
    std::memcpy(tcp + kTcpChecksumOffset, &partial, 2);

    VirtioNetHeader vnet{};
    vnet.flags = VirtioNetHeader::kNeedsChecksum;
    vnet.gsoType = VirtioNetHeader::kGsoTcpV4;
    vnet.headerLength = htole16(static_cast<std::uint16_t>(first.headerLength));
    vnet.gsoSize = htole16(static_cast<std::uint16_t>(first.payloadLength));
    vnet.checksumStart = htole16(static_cast<std::uint16_t>(kTcpOffset));
    vnet.checksumOffset = htole16(static_cast<std::uint16_t>(kTcpChecksumOffset));
    std::memcpy(header_, &vnet, sizeof vnet);

    iovec pieces[1 + kMaxSegments];
    // Piece 0 is the virtio-net header plus the rebuilt headers; each further piece is one
    // segment's payload, read in place from the caller's frame.
    pieces[0] = {header_, kVirtioHeaderSize + first.headerLength};
    for (unsigned i = 0; i < trainLength_; ++i)
        pieces[1 + i] = {const_cast<std::uint8_t*>(train_[i].frame) + train_[i].headerLength,
                         train_[i].payloadLength};
    write(pieces, 1 + trainLength_);
    trainLength_ = 0;
}

void SegmentCoalescer::coalesce(const FrameView* frames, unsigned count, const WriteSink& write)
{
    trainLength_ = 0;
    for (unsigned i = 0; i < count; ++i) {
        Segment segment;
        if (!parse(frames[i], segment)) {
            flush(write);
            writePlain(frames[i], write);
            continue;
        }
        // A segment that does not continue the train writes the old train out and then starts a
        // new train with itself.
        if (trainLength_ > 0 && !extends(segment)) flush(write);
        if (trainLength_ == 0) trainPayload_ = 0;
        train_[trainLength_++] = segment;
        trainPayload_ += segment.payloadLength;
        // A short segment or PSH ends the train: the next one could not be split back out.
        if (segment.push || segment.payloadLength < train_[0].payloadLength) flush(write);
    }
    flush(write);
}

} // namespace vpnoffload
