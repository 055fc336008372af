/*
 * Keeps a 64-id replay window: marks_ is a ring of seen flags indexed by id modulo 64, and
 * highest_ is the highest accepted id. checkId refuses ids by range and age, then sends ids above
 * highest_ to setHigherId, which slides the window forward, and ids below to checkLowerId, which
 * tests and sets one flag. Each id up to 63 below highest_ has its own slot.
 */
#include "core/cipher/packet_id.h"

#include <cstring>

#include "core/cmn/log_rate_limit.h"

namespace vpncore {

void PacketId::reset()
{
    std::memset(marks_, 0, sizeof(marks_));
    // With highest_ at 0, id 0 counts as a duplicate until a higher id is accepted.
    highest_ = 0;
}

DropReason PacketId::checkId(std::uint32_t id)
{
    if (id >= kIdLimit) {
        LOG_DBG_LIMITED("VPN replay attack protection: ID is too high (0x%08X)", id);
        return DropReason::kIdTooHigh;
    }
    // id + kWindow cannot wrap: id is below kIdLimit.
    if (highest_ >= id + kWindow) {
        LOG_DBG_LIMITED("VPN replay attack protection: ID too old (0x%08X, last ID = 0x%08X)", id, highest_);
        return DropReason::kTooOld;
    }
    if (id == highest_) {
        LOG_DBG_LIMITED("VPN replay attack protection: duplicate ID received (0x%08X)", id);
        return DropReason::kReplayed;
    }
    // An id above the highest can't have been seen, so it is accepted without looking at its slot.
    if (id > highest_) {
        setHigherId(id);
        return DropReason::kNone;
    }
    return checkLowerId(id);
}

DropReason PacketId::checkLowerId(std::uint32_t id)
{
    // Only ids 1 to 63 below highest_ get here, and no two of them share a slot.
    std::uint8_t& mark = marks_[id % kWindow];
    if (mark) {
        LOG_DBG_LIMITED("VPN replay attack protection: duplicate (older) ID received (0x%08X)", id);
        return DropReason::kReplayed;
    }
    mark = 1;
    return DropReason::kNone;
}

void PacketId::setHigherId(std::uint32_t id)
{
    // A jump of 64 or more leaves every earlier id too old, so all flags go.
    if (id - highest_ >= kWindow) {
        std::memset(marks_, 0, sizeof(marks_));
    } else {
        // Ids skipped between the old highest and id have not been seen yet.
        for (std::uint32_t skipped = highest_ + 1; skipped != id; ++skipped)
            marks_[skipped % kWindow] = 0;
    }
    // This slot last held id - 64, which the new highest makes too old anyway.
    marks_[id % kWindow] = 1;
    highest_ = id;
}

} // namespace vpncore
