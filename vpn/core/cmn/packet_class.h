// Classification of packets the engine forwards: zero-configuration traffic and the walk over
// IPv6 extension headers to the upper-layer protocol.
#pragma once

#include <cstdint>

#include "core/cmn/packet_headers.h"

namespace cmn {

// Tells whether an address (network order) is a broadcast address; may be null.
using BroadcastTest = bool (*)(std::uint32_t address);

// mDNS (224.0.0.251:5353), SSDP (239.255.255.250:1900), or NetBIOS (137/138) to an address
// the broadcast test accepts.
bool isZeroconfService(const iphdr* ip, const udphdr* udp, BroadcastTest broadcastTest);

// Results of findLayer4Proto.
enum Layer4Result {
    L4_FOUND = 0,
    L4_SHORT = 1, // shorter than the fixed header
    L4_NOT_V6 = 2,
    L4_MISPLACED_HEADER = 3, // protocol holds the header's number
    L4_TYPE0_ROUTING = 4,
    L4_TRUNCATED = 5,
    L4_FRAGMENT = 6, // not allowed, or not the first fragment
    L4_UNKNOWN_OPTION = 7,
    L4_OPTION_NOT_ALLOWED = 8,
    L4_MOBILITY_PAYLOAD = 9,
    L4_MOBILITY_TYPE = 10,
    L4_REPEATED_OPTION = 11,
    L4_JUMBOGRAM = 12,
};

// Walks the extension headers of an IPv6 packet of length bytes. cursor ends behind the
// headers walked; protocol gets the protocol found.
int findLayer4Proto(const ip6hdr* header, std::uint32_t length, bool fragmentAllowed,
                    const std::uint8_t*& cursor, std::uint8_t& protocol);

} // namespace cmn
