/*
 * Gives each DropReason a short name, which PrintTo uses so that test failures show reasons by
 * name.
 */
#include "core/cmn/drop_reason.h"

#include <ostream>

namespace vpncore {

const char* dropReasonName(DropReason reason)
{
    switch (reason) {
    case DropReason::kNone:
        return "none";
    case DropReason::kTooShort:
        return "too short";
    case DropReason::kTooLong:
        return "too long";
    case DropReason::kNoSlot:
        return "no slot";
    case DropReason::kEmptySlot:
        return "empty slot";
    case DropReason::kBadTag:
        return "bad tag";
    case DropReason::kBadChecksum:
        return "bad checksum";
    case DropReason::kOwnFrame:
        return "own frame";
    case DropReason::kIdTooHigh:
        return "id too high";
    case DropReason::kTooOld:
        return "too old";
    case DropReason::kReplayed:
        return "replayed";
    case DropReason::kRedirect:
        return "redirect";
    }
    // A value outside the enumerators, such as one cast from a number, falls through to "unknown".
    return "unknown";
}

// gtest finds PrintTo by argument-dependent lookup, so it must stay in namespace vpncore.
void PrintTo(DropReason reason, std::ostream* out)
{
    *out << dropReasonName(reason);
}

} // namespace vpncore
