// Finishes the frames a TAP opened with IFF_VNET_HDR hands over once checksum and TCPv4
// segmentation offload are offered to the kernel (TUN_F_CSUM | TUN_F_TSO4): the work a network
// card would do, in user space.
//
// A frame whose virtio-net header asks only for a checksum (NEEDS_CSUM, no GSO) gets it: the
// ones' complement sum from checksumStart to the end, over the partial sum the kernel left in
// the field, complemented and stored at checksumStart + checksumOffset (a UDP result of 0 is
// sent as 0xFFFF). A TCPv4 GSO super-frame is split into frames of at most the given IP length:
// each carries the super-frame's Ethernet, IP (options included) and TCP headers with the IP
// total length, an IP id counted up from the first and a new IP checksum, the sequence number
// advanced by the payload before it, FIN and PSH on the last segment only, CWR on the first
// only, and the TCP checksum completed from the partial checksum in the super-frame (the
// pseudo-header sum over the whole length, corrected for the segment's length).
#pragma once

#include "core/offload/virtio_net_header.h"

#include <cstdint>

namespace vpnoffload {

class FrameSegmenter {
public:
    // Completes the checksum the header asks for, in place. False when the header's offsets do
    // not fit the frame (the frame is to be dropped).
    static bool completeChecksum(const VirtioNetHeader& header, std::uint8_t* frame, std::uint32_t length);

    // Takes a super-frame (the header's gsoType is not kGsoNone). The frame must stay in place
    // until every segment has been taken. False for a frame that cannot be split (an offload
    // other than TCPv4, headers that do not match the offload, no payload); nothing is pending
    // then.
    bool start(const VirtioNetHeader& header, const std::uint8_t* frame, std::uint32_t length,
               std::uint32_t maxIpLength);
    bool pending() const { return offset_ < length_; }
    // The length of the next segment's frame.
    std::uint32_t nextLength() const;
    // Writes the next segment's frame to out, which has room for nextLength() bytes, and
    // returns its length.
    std::uint32_t next(std::uint8_t* out);
    // Drops what is pending.
    void clear() { offset_ = length_ = 0; }

private:
    const std::uint8_t* frame_ = nullptr;
    std::uint32_t length_ = 0;       // of the super-frame
    std::uint32_t offset_ = 0;       // of the next segment's payload
    std::uint32_t headerLength_ = 0; // Ethernet, IP and TCP headers
    std::uint32_t ipHeaderLength_ = 0;
    std::uint32_t segmentSize_ = 0; // payload bytes of each segment but the last
    std::uint32_t index_ = 0;       // of the next segment
    std::uint32_t firstSequence_ = 0;
    std::uint16_t firstId_ = 0;
    std::uint16_t partialBase_ = 0; // the partial checksum without the length's share
};

} // namespace vpnoffload
