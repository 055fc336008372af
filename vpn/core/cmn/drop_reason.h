// Why the receive path refused a datagram. Returned by the decoder, the cipher and the replay
// window, and counted per tunnel; the log lines and results seen outside stay as they were.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>

namespace vpncore {

enum class DropReason : std::uint8_t {
    kNone,        // accepted
    kTooShort,    // the datagram or its plaintext is shorter than the fields it must carry
    kTooLong,     // the plaintext does not fit a frame
    kNoSlot,      // the slot number is neither 0 nor 1
    kEmptySlot,   // the slot has no key
    kBadTag,      // AES-GCM authentication failed, or a Blowfish payload is malformed
    kBadChecksum, // the Blowfish checksum does not match
    kOwnFrame,    // our own frame sent back to us
    kIdTooHigh,   // a packet id from the top of the range, which is never accepted
    kTooOld,      // a packet id below the replay window
    kReplayed,    // a packet id already seen
    kRedirect,    // an ICMP redirect, which a tunnel never carries
};

inline constexpr std::size_t kDropReasonCount = std::size_t(DropReason::kRedirect) + 1;

// The reason's name for test output and debugging.
const char* dropReasonName(DropReason reason);
void PrintTo(DropReason reason, std::ostream* out);

} // namespace vpncore
