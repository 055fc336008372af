// The frame path of a TAP opened with IFF_VNET_HDR, every frame behind a virtio-net header.
// Reads: the kernel may hand over frames that still need their checksum and TCPv4 super-frames
// of up to 64 KB (when TUN_F_CSUM | TUN_F_TSO4 were offered); each is finished in user space
// (FrameSegmenter) into frames of at most the MTU, so the caller sees only whole frames as from
// a plain TAP. A super-frame's segments that do not fit the caller's batch wait for the next
// read. Writes: in-order TCP segments of one flow within a batch go out as one offloaded frame
// (SegmentCoalescer), every other frame behind a header without offload.
//
// Reads come from one thread and writes from one other at a time; the two share nothing.
// Nothing is allocated after construction.
#pragma once

#include "core/adapter/zvpn_api.h"
#include "core/offload/frame_segmenter.h"
#include "core/offload/segment_coalescer.h"

#include <cstdint>
#include <memory>

namespace vpnapi {

class TapOffload {
public:
    // The offloads offered to the kernel (TUNSETOFFLOAD).
    static const unsigned kOffloads;

    explicit TapOffload(std::uint32_t mtu);

    // Fills packets[count..capacity) with finished frames: first those left from a super-frame
    // read before, then frames read from fd until it has none (EAGAIN) or the batch is full.
    // Each slot's length holds its capacity before and the frame's length after. Frames that
    // cannot be finished are dropped, as a network card would. Returns 0, or the errno value
    // of a failed read (the frames before it count).
    int read(int fd, Packet* const* packets, std::uint32_t capacity, std::uint32_t& count);
    // Whether segments of a super-frame are waiting for the next read.
    bool pending() const { return segmenter_.pending(); }

    // Writes the frames to fd; 0, or the errno value of a write that failed (the later ones are
    // still written).
    int write(int fd, Packet* const* packets, std::uint32_t count);

private:
    // Frames handed to the coalescer at a time; a run of segments can merge only within one.
    static constexpr std::uint32_t kBatch = 128;

    std::uint32_t mtu_;
    // A read goes to the caller's slot first and runs on into the spill buffer behind a lead
    // as long as a slot, so that a super-frame can be made contiguous with one copy.
    std::unique_ptr<std::uint8_t[]> spill_;
    vpnoffload::FrameSegmenter segmenter_;

    vpnoffload::SegmentCoalescer coalescer_;
    vpnoffload::SegmentCoalescer::WriteSink sink_;
    vpnoffload::FrameView views_[kBatch];
    int writeFd_ = -1;
    int writeError_ = 0;
};

} // namespace vpnapi
