// Turns a batch of Ethernet frames bound for a TAP opened with IFF_VNET_HDR into TAP writes,
// merging consecutive in-order TCP/IPv4 segments of one flow into one TCPv4 GSO frame: the
// receiving stack then takes one large frame per write instead of one per segment.
//
// A merged frame carries the first segment's headers with the IP total length and checksum of
// the whole, the TCP checksum field holding the pseudo-header sum over the whole TCP length
// (the partial checksum the kernel completes), PSH if the last segment had it, and a virtio-net
// header with NEEDS_CSUM, GSO TCPV4, gso_size = the first segment's payload, csum_start at the
// TCP header and csum_offset 16. Split the kernel's way (IP id counted up, sequence advanced,
// PSH on the last segment only, both checksums recomputed) it gives the segments back byte for
// byte. So only segments that split would give back are merged: same Ethernet, IP and TCP
// headers except length, id, sequence, PSH and checksums; ids and sequence numbers following
// on; every segment but the last exactly gso_size long; valid IP and TCP checksums (a damaged
// segment is written alone, so that the receiving stack still counts it). Every other frame is
// written as it is behind a virtio-net header without offload.
#pragma once

#include "core/offload/virtio_net_header.h"

#include <sys/uio.h>

#include <cstdint>
#include <functional>

namespace vpnoffload {

struct FrameView {
    const std::uint8_t* data;
    std::uint32_t length;
};

class SegmentCoalescer {
public:
    // Bound on the segments of one merged frame (and on the pieces of one write, less one).
    static constexpr unsigned kMaxSegments = 64;
    static constexpr unsigned kVirtioHeaderSize = sizeof(VirtioNetHeader);

    // One TAP write, as pieces to write in order (the virtio-net header first); they stay valid
    // until the call returns.
    using WriteSink = std::function<void(const iovec* pieces, unsigned count)>;

    // Writes the frames in their order; merging ends with the batch, nothing carries over to
    // the next call. The frames must stay in place until the call returns.
    void coalesce(const FrameView* frames, unsigned count, const WriteSink& write);

private:
    // What a mergeable TCP segment is made of; headerLength spans Ethernet, IP and TCP headers.
    struct Segment {
        const std::uint8_t* frame = nullptr;
        std::uint32_t headerLength = 0;
        std::uint32_t payloadLength = 0;
        std::uint32_t sequence = 0;
        std::uint16_t ipId = 0;
        bool push = false;
    };

    static bool parse(const FrameView& frame, Segment& segment);
    bool extends(const Segment& next) const;
    void flush(const WriteSink& write);
    void writePlain(const FrameView& frame, const WriteSink& write);

    Segment train_[kMaxSegments];
    unsigned trainLength_ = 0;
    std::uint32_t trainPayload_ = 0;
    // The virtio-net header and the merged headers of the frame being written.
    alignas(8) std::uint8_t header_[kVirtioHeaderSize + 14 + 20 + 60] = {};
};

} // namespace vpnoffload
