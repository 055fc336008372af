// The IPv6 extension-header walk reads only inside [header, header + length): every header's
// size is checked against the end before the cursor moves past it.
#include "core/cmn/packet_class.h"

#include <arpa/inet.h>

namespace cmn {

// Only UDP packets qualify. The port is read in host order, and the addresses are compared in
// network order. A null broadcastTest refuses ports 137 and 138.
bool isZeroconfService(const iphdr* ip, const udphdr* udp, BroadcastTest broadcastTest)
{
    if (ip->protocol != IPPROTO_UDP) return false;
    const std::uint16_t port = ntohs(udp->dest);
    const std::uint32_t destination = ip->daddr;
    if (port == 5353) return destination == htonl(0xE00000FBu); // 224.0.0.251, mDNS
    if (port == 1900) return destination == htonl(0xEFFFFFFAu); // 239.255.255.250, SSDP
    if (port == 137 || port == 138) return broadcastTest && broadcastTest(destination);
    return false;
}

namespace {

// IPv6 next-header protocol numbers checked during the walk.
enum NextHeader : std::uint8_t {
    kNhHopByHop = 0,
    kNhTcp = 6,
    kNhUdp = 17,
    kNhRouting = 43,
    kNhFragment = 44,
    kNhEsp = 50,
    kNhAh = 51,
    kNhIcmpv6 = 58,
    kNhNone = 59,
    kNhDestOpts = 60,
    kNhMobility = 135,
};

// A read cursor over [cursor, end). Callers must check remaining() before reading header bytes,
// because extensionSize reads cursor_[1] without a bound check.
class Walk {
public:
    Walk(const std::uint8_t* cursor, const std::uint8_t* end) : cursor_(cursor), end_(end) {}

    std::ptrdiff_t remaining() const { return end_ - cursor_; }
    const std::uint8_t* cursor() const { return cursor_; }
    // Size of an options or routing header under the cursor (8-byte units after the first 8).
    std::ptrdiff_t extensionSize() const { return 8 + 8 * std::ptrdiff_t(cursor_[1]); }

    // Validates the options of the header under the cursor and steps over it; next gets the
    // header's next-header byte. The header must fit.
    int optionsHeader(bool hopByHop, std::uint8_t& next)
    {
        // The first check makes the length byte readable, and the second keeps the whole header
        // inside the packet; a length byte of 2 gives 24 bytes.
        if (remaining() < 8 || extensionSize() > remaining()) return kL4Truncated;
        next = cursor_[0];
        const std::uint8_t* areaEnd = cursor_ + extensionSize();
        std::uint32_t seen = 0;
        // Options start after the next-header and length bytes.
        for (const std::uint8_t* p = cursor_ + 2; p < areaEnd;) {
            const std::uint8_t type = p[0];
            if (type == 0) { // Pad1
                ++p;
                continue;
            }
            // This checks that the length byte exists and that the option body fits. With 3 bytes
            // left and a length of 2, 3 - 2 < 2 fails.
            if (areaEnd - p < 2 || areaEnd - p - 2 < p[1]) return kL4Truncated;
            const std::uint8_t length = p[1];
            p += 2 + length;
            if (type == 1) // PadN
                continue;
            // Only the low five bits pick the bit, so types 5 and 37 share one and the second
            // counts as a repeat.
            const std::uint32_t slot = 1u << (type & 31);
            if (seen & slot) return kL4RepeatedOption;
            seen |= slot;
            if (hopByHop) {
                if (type == 195 || type == 201) return kL4OptionNotAllowed;
                if (type > 63) return kL4UnknownOption;
                if ((type & 31) == 4) return kL4OptionNotAllowed;
            } else {
                if (type == 4) continue;
                if (type == 194 || type == 195 || type == 5) return kL4OptionNotAllowed;
                if (type >= 64) return kL4UnknownOption;
            }
        }
        // The cursor moves only after every option passes, so on failure finish reports the
        // header's start.
        cursor_ = areaEnd;
        return kL4Found;
    }

    // Steps over the routing header under the cursor; next gets its next-header byte.
    int skipRouting(std::uint8_t& next)
    {
        // Reading byte 1 needs at least 8 bytes, and the header must fit before the cursor steps
        // past it.
        if (remaining() < 8 || extensionSize() > remaining()) return kL4Truncated;
        next = cursor_[0];
        cursor_ += extensionSize();
        return kL4Found;
    }

    void advance(std::ptrdiff_t n) { cursor_ += n; }

private:
    const std::uint8_t* cursor_;
    const std::uint8_t* end_;
};

} // namespace

int findLayer4Proto(const ip6hdr* header, std::uint32_t length, bool fragmentAllowed,
                    const std::uint8_t*& cursor, std::uint8_t& protocol)
{
    const auto* base = reinterpret_cast<const std::uint8_t*>(header);
    // Early failures report the packet start as the cursor.
    cursor = base;
    if (length < sizeof(ip6hdr)) return kL4Short;
    if (header->version() != 6) return kL4NotV6;
    // Only a zero length is tested, so byte order does not matter here.
    if (header->payload_len == 0) return kL4Jumbogram;

    Walk walk(base + sizeof(ip6hdr), base + length);
    std::uint8_t next = header->nxt;
    int result = kL4Found;
    auto finish = [&](int code) {
        cursor = walk.cursor();
        return code;
    };

    // Without extension headers the cursor stays just after the fixed header.
    if (next == kNhTcp || next == kNhUdp || next == kNhIcmpv6) {
        protocol = next;
        return finish(kL4Found);
    }
    // The walk takes headers in a fixed order: hop-by-hop, destination options, routing,
    // destination options again, fragment, AH, then ESP or a final destination options header. A
    // header met out of that order falls through to the misplaced check at the end.
    if (next == kNhHopByHop && (result = walk.optionsHeader(true, next)) != kL4Found) return finish(result);
    if (next == kNhDestOpts && (result = walk.optionsHeader(false, next)) != kL4Found) return finish(result);

    bool type0Seen = false;
    if (next == kNhRouting) {
        if (walk.remaining() < 3) return finish(kL4Truncated);
        bool done = false; // moved past the routing headers
        // Byte 2 is the routing type; the size check above makes it readable. Up to three routing
        // headers are taken, in this order: type 0, then one type other than 0 or 2, then type 2.
        if (walk.cursor()[2] == 0) {
            type0Seen = true;
            if ((result = walk.skipRouting(next)) != kL4Found) return finish(result);
            done = next != kNhRouting;
        }
        if (!done) {
            if (walk.remaining() < 3) return finish(kL4Truncated);
            std::uint8_t type = walk.cursor()[2];
            if (type != 0 && type != 2) {
                if ((result = walk.skipRouting(next)) != kL4Found) return finish(result);
                done = next != kNhRouting;
            }
        }
        if (!done) {
            if (walk.remaining() < 3) return finish(kL4Truncated);
            if (walk.cursor()[2] == 2) {
                if ((result = walk.skipRouting(next)) != kL4Found) return finish(result);
            } else if (type0Seen) {
                // A type 0 header followed by a routing header of another type than 2 is reported
                // as type 0 routing rather than as misplaced.
                return finish(kL4Type0Routing);
            } else {
                protocol = kNhRouting;
                return finish(kL4MisplacedHeader);
            }
        }
    }
    if (next == kNhDestOpts && (result = walk.optionsHeader(false, next)) != kL4Found) return finish(result);

    if (next == kNhFragment) {
        // The whole 8-byte fragment header must be present before the cursor moves past it.
        if (walk.remaining() < 8) return finish(kL4Truncated);
        if (!fragmentAllowed) return finish(kL4Fragment);
        // The low three bits are flags and the upper thirteen the offset, so values up to 7 mean
        // offset zero. For example, 0x0001 (more fragments only) passes, and 0x0008 (offset 8
        // bytes) is refused.
        const std::uint16_t offsetField =
            static_cast<std::uint16_t>((walk.cursor()[2] << 8) | walk.cursor()[3]);
        if (offsetField > 7) // a fragment other than the first
            return finish(kL4Fragment);
        next = walk.cursor()[0];
        walk.advance(8);
    }

    bool authenticated = false;
    if (next == kNhAh) {
        if (walk.remaining() < 2) return finish(kL4Truncated);
        // AH length counts 4-byte units minus two; a length byte of 4 gives 24 bytes.
        const std::ptrdiff_t size = 4 * std::ptrdiff_t(walk.cursor()[1]) + 8;
        if (size > walk.remaining()) return finish(kL4Truncated);
        next = walk.cursor()[0];
        walk.advance(size);
        authenticated = true;
    }
    // ESP is checked before the type 0 check below, so an ESP packet is reported as found even
    // after a type 0 routing header.
    if (next == kNhEsp) {
        protocol = kNhEsp;
        return finish(kL4Found);
    }
    if (type0Seen) return finish(kL4Type0Routing);
    if (next == kNhDestOpts && (result = walk.optionsHeader(false, next)) != kL4Found) return finish(result);

    // protocol is set first, so even a truncated mobility header reports it. The cursor stays at
    // the mobility header. Byte 2 is its type and byte 0 its payload protocol, which must be "no
    // next header".
    if (next == kNhMobility) {
        protocol = kNhMobility;
        if (walk.remaining() < 8 || walk.extensionSize() > walk.remaining()) return finish(kL4Truncated);
        if (walk.cursor()[2] > 7) return finish(kL4MobilityType);
        if (walk.cursor()[0] != kNhNone) return finish(kL4MobilityPayload);
        return finish(kL4Found);
    }

    // Setting protocol before the switch lets a misplaced result carry that header's number.
    protocol = next;
    switch (next) {
    case kNhHopByHop:
    case kNhRouting:
    case kNhFragment:
    case kNhEsp:
    case kNhAh:
    case kNhDestOpts:
        return finish(kL4MisplacedHeader);
    default:
        break;
    }
    // After AH the cursor points at the inner header, but the reported protocol is AH.
    if (authenticated) protocol = kNhAh;
    return finish(kL4Found);
}

} // namespace cmn
