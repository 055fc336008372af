// Replay window of one cipher slot: accepts each packet id once, within 64 ids below the
// highest accepted one. Touched by the receiver thread only.
#pragma once

#include <cstdint>

#include "core/cmn/drop_reason.h"

namespace vpncore {

class PacketId {
public:
    // Ids from here up are never accepted.
    static constexpr std::uint32_t kIdLimit = 0xFFFFFFC0u;
    static constexpr std::uint32_t kWindow = 64;

    PacketId() { reset(); }

    // kNone when the id is new and recent enough, and marks it as seen; otherwise why not
    // (kIdTooHigh, kTooOld, kReplayed).
    DropReason checkId(std::uint32_t id);
    void reset();

    std::uint32_t highestId() const { return highest_; }

    // The two halves of checkId: an id below the highest, an id above it.
    DropReason checkLowerId(std::uint32_t id);
    void setHigherId(std::uint32_t id);

private:
    std::uint8_t marks_[kWindow];
    std::uint32_t highest_;
};

} // namespace vpncore
