// The Internet checksum (RFC 1071) as the offload code needs it: sums kept in the bytes' own
// order, so that a folded sum stored as it is reads as the network-order sum.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vpnoffload {

// The ones' complement sum of the bytes, folded to 16 bits, starting from initial (an unfolded
// sum in the same order).
std::uint16_t foldedSum(const std::uint8_t* data, std::size_t length, std::uint64_t initial = 0);

// The unfolded sum of the IPv4 pseudo-header (addresses from the IP header ip, protocol,
// length of the transport header and payload).
std::uint64_t pseudoHeaderSum(const std::uint8_t* ip, std::uint8_t protocol, std::uint32_t transportLength);

// A 16-bit value in network order as a summand of foldedSum's order.
std::uint16_t networkWord(std::uint32_t value);

} // namespace vpnoffload
