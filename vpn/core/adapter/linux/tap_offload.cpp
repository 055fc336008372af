#include "core/adapter/linux/tap_offload.h"

#include <linux/if_tun.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vpnapi {
namespace {

using vpnoffload::FrameSegmenter;
using vpnoffload::VirtioNetHeader;

// The part of a read that may land in the caller's slot.
constexpr std::uint32_t kSlotPart = 8192;
// The largest frame a TAP hands over: an IPv4 packet of 64 KB with its Ethernet header.
constexpr std::uint32_t kMaxFrame = 14 + 65535;

} // namespace

const unsigned TapOffload::kOffloads = TUN_F_CSUM | TUN_F_TSO4;

TapOffload::TapOffload(std::uint32_t mtu)
    : mtu_(mtu), spill_(std::make_unique_for_overwrite<std::uint8_t[]>(kSlotPart + kMaxFrame))
{
    sink_ = [this](const iovec* pieces, unsigned count) {
        ssize_t n;
        do {
            n = ::writev(writeFd_, pieces, static_cast<int>(count));
        } while (n < 0 && errno == EINTR);
        if (n < 0) writeError_ = errno;
    };
}

int TapOffload::read(int fd, Packet* const* packets, std::uint32_t capacity, std::uint32_t& count)
{
    for (;;) {
        while (segmenter_.pending() && count < capacity) {
            Packet* packet = packets[count];
            if (segmenter_.nextLength() > packet->length) {
                segmenter_.clear(); // a slot too small for a segment: the rest is dropped
                break;
            }
            packet->length = segmenter_.next(packet->frame);
            ++count;
        }
        if (count >= capacity) return 0;

        Packet* packet = packets[count];
        const std::uint32_t slotPart = std::min(packet->length, kSlotPart);
        VirtioNetHeader header;
        iovec pieces[3] = {
            {&header, sizeof header}, {packet->frame, slotPart}, {spill_.get() + kSlotPart, kMaxFrame}};
        const ssize_t n = ::readv(fd, pieces, 3);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
            return errno;
        }
        if (n <= static_cast<ssize_t>(sizeof header)) continue;
        const auto length = static_cast<std::uint32_t>(n - sizeof header);

        if (header.gsoType == VirtioNetHeader::kGsoNone) {
            if (length > slotPart) continue; // longer than the slot
            if ((header.flags & VirtioNetHeader::kNeedsChecksum) &&
                !FrameSegmenter::completeChecksum(header, packet->frame, length))
                continue;
            packet->length = length;
            ++count;
            continue;
        }
        // A super-frame: joined in the spill buffer, then split into the slots.
        const std::uint32_t inSlot = std::min(length, slotPart);
        std::uint8_t* frame = spill_.get() + kSlotPart - inSlot;
        std::memcpy(frame, packet->frame, inSlot);
        segmenter_.start(header, frame, length, mtu_); // a frame it refuses is dropped
    }
}

int TapOffload::write(int fd, Packet* const* packets, std::uint32_t count)
{
    writeFd_ = fd;
    writeError_ = 0;
    for (std::uint32_t done = 0; done < count;) {
        const std::uint32_t part = std::min(count - done, kBatch);
        for (std::uint32_t i = 0; i < part; ++i)
            views_[i] = {packets[done + i]->frame, packets[done + i]->length};
        coalescer_.coalesce(views_, part, sink_);
        done += part;
    }
    return writeError_;
}

} // namespace vpnapi
