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
    kL4Found = 0,
    kL4Short = 1, // shorter than the fixed header
    kL4NotV6 = 2,
    kL4MisplacedHeader = 3, // protocol holds the header's number
    kL4Type0Routing = 4,
    kL4Truncated = 5,
    kL4Fragment = 6, // not allowed, or not the first fragment
    kL4UnknownOption = 7,
    kL4OptionNotAllowed = 8,
    kL4MobilityPayload = 9,
    kL4MobilityType = 10,
    kL4RepeatedOption = 11,
    kL4Jumbogram = 12,
};

// Walks the extension headers of an IPv6 packet of length bytes. cursor ends behind the
// headers walked; protocol gets the protocol found.
int findLayer4Proto(const ip6hdr* header, std::uint32_t length, bool fragmentAllowed,
                    const std::uint8_t*& cursor, std::uint8_t& protocol);

} // namespace cmn
