// Internet checksums (RFC 1071) over IPv4 headers and TCP/UDP/ICMPv6 segments with their
// pseudo-headers. Results are ready to be stored in the header as they are.
#pragma once

#include <cstdint>
#include <netinet/in.h>

#include "core/cmn/packet_headers.h"

namespace cmn {
struct icmp6hdr;
}

// The checksum over the segments taken as one byte stream; segments may start at any address.
std::uint16_t in_cksum(const cmn::vec_t* segments, int count);
std::uint16_t calcCSumIp(const void* header, std::uint32_t length);
// IPv4 pseudo-header (source, destination, zero, protocol, 16-bit length) then the segment.
std::uint16_t calcCSumTcpUdp(std::uint32_t src, std::uint32_t dst, std::uint8_t protocol, const void* segment,
                             std::uint32_t length);
// RFC 8200 pseudo-header (source, destination, 32-bit length, next header) then the segment.
std::uint16_t calcCSumTcpUdp(const in6_addr& src, const in6_addr& dst, std::uint8_t nextHeader,
                             const void* segment, std::uint32_t length);
std::uint16_t calcCSumIcmp6(const in6_addr& src, const in6_addr& dst, const cmn::icmp6hdr* icmp,
                            std::uint32_t length);
// Plain ones'-complement sum of 16-bit words, a last odd byte added as is.
std::uint16_t slow_csum(const void* data, std::uint32_t length);
