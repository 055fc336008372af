/*
 * Turns one oversized TCP-over-IPv4 Ethernet frame, described by a virtio-net header, into frames
 * that each fit a given IP length, and separately finishes a partial checksum. start validates the
 * headers, clips the segment size and records shared state; callers then size a buffer with
 * nextLength and call next until it returns 0. The source frame must stay valid throughout.
 */
#include "core/offload/frame_segmenter.h"

#include "core/cmn/byte_order.h"
#include "core/offload/frame_layout.h"
#include "core/offload/inet_checksum.h"

#include <endian.h>

#include <cstddef>
#include <cstring>

namespace vpnoffload {
namespace {

// Byte-for-byte stores keep a value already in network order unchanged and need no alignment.
void storeWord(std::uint8_t* p, std::uint16_t word)
{
    std::memcpy(p, &word, 2);
}

std::uint16_t loadWord(const std::uint8_t* p)
{
    std::uint16_t word;
    std::memcpy(&word, p, 2);
    return word;
}

} // namespace

bool FrameSegmenter::completeChecksum(const VirtioNetHeader& header, std::uint8_t* frame,
                                      std::uint32_t length)
{
    const std::uint32_t start = le16toh(header.checksumStart);
    // The header's fields are little-endian; with start 34 and offset 16 the result goes at byte
    // 50, so length must be at least 52.
    const std::uint32_t field = start + le16toh(header.checksumOffset);
    if (start >= length || field + 2 > length) return false;
    std::uint16_t sum = static_cast<std::uint16_t>(~foldedSum(frame + start, length - start));
    // An offset of 6 is taken as UDP, where 0 means no checksum, so a zero result is sent as
    // 0xFFFF, its one's-complement equal.
    if (sum == 0 && le16toh(header.checksumOffset) == kUdpChecksumOffset) sum = 0xFFFF; // 0: no checksum
    storeWord(frame + field, sum);
    return true;
}

bool FrameSegmenter::start(const VirtioNetHeader& header, const std::uint8_t* frame, std::uint32_t length,
                           std::uint32_t maxIpLength)
{
    clear();
    // The ECN bit is masked off so that ECN-marked TCPv4 runs are still accepted.
    if ((header.gsoType & ~VirtioNetHeader::kGsoEcn) != VirtioNetHeader::kGsoTcpV4) return false;
    if (!(header.flags & VirtioNetHeader::kNeedsChecksum)) return false;
    if (length < kEthernetSize + kIpMinHeaderSize || cmn::readBe16(frame + kEtherTypeOffset) != kEtherTypeIpv4) return false;
    const std::uint8_t* ip = frame + kEthernetSize;
    const std::uint32_t ipHeaderLength = (ip[0] & 0x0F) * 4u;
    if ((ip[0] >> 4) != 4 || ipHeaderLength < kIpMinHeaderSize || ip[9] != kIpProtocolTcp) return false;
    const std::uint32_t tcpStart = kEthernetSize + ipHeaderLength;
    // The header's hint of the header length is not used: the kernel may count payload in it.
    if (le16toh(header.checksumStart) != tcpStart || le16toh(header.checksumOffset) != kTcpChecksumOffset ||
        tcpStart + kTcpMinHeaderSize > length)
        return false;
    // The data-offset nibble counts 32-bit words (0x50 gives 20); requiring the headers to end
    // before length guarantees at least one payload byte.
    const std::uint32_t tcpHeaderLength = (frame[tcpStart + 12] >> 4) * 4u;
    if (tcpHeaderLength < kTcpMinHeaderSize || tcpStart + tcpHeaderLength >= length) return false;
    const std::uint32_t headerLength = tcpStart + tcpHeaderLength;
    std::uint32_t segmentSize = le16toh(header.gsoSize);
    const std::uint32_t ipHeaders = ipHeaderLength + tcpHeaderLength;
    if (maxIpLength <= ipHeaders || segmentSize == 0) return false;
    // With maxIpLength 1500 and 40 bytes of IP and TCP headers, each segment carries at most 1460
    // payload bytes.
    if (segmentSize > maxIpLength - ipHeaders) segmentSize = maxIpLength - ipHeaders;

    frame_ = frame;
    length_ = length;
    offset_ = headerLength;
    headerLength_ = headerLength;
    ipHeaderLength_ = ipHeaderLength;
    segmentSize_ = segmentSize;
    index_ = 0;
    firstSequence_ = cmn::readBe32(frame + tcpStart + 4);
    firstId_ = cmn::readBe16(ip + 4);
    // The field holds the pseudo-header sum over the whole TCP length; take that length out
    // (adding its complement), each segment adds its own.
    const std::uint32_t tcpLength = length - tcpStart;
    partialBase_ = foldedSum(nullptr, 0,
                             std::uint64_t{loadWord(frame + tcpStart + kTcpChecksumOffset)} +
                                 static_cast<std::uint16_t>(~networkWord(tcpLength)));
    return true;
}

std::uint32_t FrameSegmenter::nextLength() const
{
    if (!pending()) return 0;
    const std::uint32_t payload = length_ - offset_ < segmentSize_ ? length_ - offset_ : segmentSize_;
    return headerLength_ + payload;
}

std::uint32_t FrameSegmenter::next(std::uint8_t* out)
{
    const std::uint32_t frameLength = nextLength();
    if (frameLength == 0) return 0;
    const std::uint32_t payload = frameLength - headerLength_;
    // first and last decide which TCP flags this segment keeps.
    const bool first = index_ == 0;
    const bool last = offset_ + payload == length_;
    std::memcpy(out, frame_, headerLength_);
    std::memcpy(out + headerLength_, frame_ + offset_, payload);

    std::uint8_t* ip = out + kEthernetSize;
    storeWord(ip + 2, networkWord(frameLength - kEthernetSize));
    storeWord(ip + 4, networkWord(static_cast<std::uint16_t>(firstId_ + index_)));
    // The IP checksum field is zeroed before summing the header, since it lies inside the bytes
    // summed.
    storeWord(ip + 10, 0);
    storeWord(ip + 10, static_cast<std::uint16_t>(~foldedSum(ip, ipHeaderLength_)));

    std::uint8_t* tcp = ip + ipHeaderLength_;
    // The sequence number advances by the payload already emitted: the second 1460-byte segment
    // gets the first sequence plus 1460.
    cmn::writeBe32(tcp + 4, firstSequence_ + (offset_ - headerLength_));
    // FIN and PSH belong only to the final segment, CWR only to the first.
    if (!last) tcp[kTcpFlagsOffset] &= static_cast<std::uint8_t>(~(kTcpFin | kTcpPsh));
    if (!first) tcp[kTcpFlagsOffset] &= static_cast<std::uint8_t>(~kTcpCwr);
    const std::uint32_t tcpLength = frameLength - kEthernetSize - ipHeaderLength_;
    storeWord(tcp + kTcpChecksumOffset, 0);
    // Adding this segment's TCP length back to the base rebuilds its pseudo-header sum before the
    // header and payload are summed.
    const std::uint16_t sum = foldedSum(tcp, tcpLength, std::uint64_t{partialBase_} + networkWord(tcpLength));
    storeWord(tcp + kTcpChecksumOffset, static_cast<std::uint16_t>(~sum));

    offset_ += payload;
    ++index_;
    return frameLength;
}

} // namespace vpnoffload
