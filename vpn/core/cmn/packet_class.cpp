// The IPv6 extension-header walk reads only inside [header, header + length): every header's
// size is checked against the end before the cursor moves past it.
#include "core/cmn/packet_class.h"

#include <arpa/inet.h>

namespace cmn {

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

enum NextHeader : std::uint8_t {
    NH_HOP_BY_HOP = 0,
    NH_TCP = 6,
    NH_UDP = 17,
    NH_ROUTING = 43,
    NH_FRAGMENT = 44,
    NH_ESP = 50,
    NH_AH = 51,
    NH_ICMPV6 = 58,
    NH_NONE = 59,
    NH_DEST_OPTS = 60,
    NH_MOBILITY = 135,
};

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
        if (remaining() < 8 || extensionSize() > remaining()) return L4_TRUNCATED;
        next = cursor_[0];
        const std::uint8_t* areaEnd = cursor_ + extensionSize();
        std::uint32_t seen = 0;
        for (const std::uint8_t* p = cursor_ + 2; p < areaEnd;) {
            const std::uint8_t type = p[0];
            if (type == 0) { // Pad1
                ++p;
                continue;
            }
            if (areaEnd - p < 2 || areaEnd - p - 2 < p[1]) return L4_TRUNCATED;
            const std::uint8_t length = p[1];
            p += 2 + length;
            if (type == 1) // PadN
                continue;
            const std::uint32_t slot = 1u << (type & 31);
            if (seen & slot) return L4_REPEATED_OPTION;
            seen |= slot;
            if (hopByHop) {
                if (type == 195 || type == 201) return L4_OPTION_NOT_ALLOWED;
                if (type > 63) return L4_UNKNOWN_OPTION;
                if ((type & 31) == 4) return L4_OPTION_NOT_ALLOWED;
            } else {
                if (type == 4) continue;
                if (type == 194 || type == 195 || type == 5) return L4_OPTION_NOT_ALLOWED;
                if (type >= 64) return L4_UNKNOWN_OPTION;
            }
        }
        cursor_ = areaEnd;
        return L4_FOUND;
    }

    // Steps over the routing header under the cursor; next gets its next-header byte.
    int skipRouting(std::uint8_t& next)
    {
        if (remaining() < 8 || extensionSize() > remaining()) return L4_TRUNCATED;
        next = cursor_[0];
        cursor_ += extensionSize();
        return L4_FOUND;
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
    cursor = base;
    if (length < sizeof(ip6hdr)) return L4_SHORT;
    if (header->version() != 6) return L4_NOT_V6;
    if (header->payload_len == 0) return L4_JUMBOGRAM;

    Walk walk(base + sizeof(ip6hdr), base + length);
    std::uint8_t next = header->nxt;
    int result = L4_FOUND;
    auto finish = [&](int code) {
        cursor = walk.cursor();
        return code;
    };

    if (next == NH_TCP || next == NH_UDP || next == NH_ICMPV6) {
        protocol = next;
        return finish(L4_FOUND);
    }
    if (next == NH_HOP_BY_HOP && (result = walk.optionsHeader(true, next)) != L4_FOUND) return finish(result);
    if (next == NH_DEST_OPTS && (result = walk.optionsHeader(false, next)) != L4_FOUND) return finish(result);

    bool type0Seen = false;
    if (next == NH_ROUTING) {
        if (walk.remaining() < 3) return finish(L4_TRUNCATED);
        bool done = false; // moved past the routing headers
        if (walk.cursor()[2] == 0) {
            type0Seen = true;
            if ((result = walk.skipRouting(next)) != L4_FOUND) return finish(result);
            done = next != NH_ROUTING;
        }
        if (!done) {
            if (walk.remaining() < 3) return finish(L4_TRUNCATED);
            std::uint8_t type = walk.cursor()[2];
            if (type != 0 && type != 2) {
                if ((result = walk.skipRouting(next)) != L4_FOUND) return finish(result);
                done = next != NH_ROUTING;
            }
        }
        if (!done) {
            if (walk.remaining() < 3) return finish(L4_TRUNCATED);
            if (walk.cursor()[2] == 2) {
                if ((result = walk.skipRouting(next)) != L4_FOUND) return finish(result);
            } else if (type0Seen) {
                return finish(L4_TYPE0_ROUTING);
            } else {
                protocol = NH_ROUTING;
                return finish(L4_MISPLACED_HEADER);
            }
        }
    }
    if (next == NH_DEST_OPTS && (result = walk.optionsHeader(false, next)) != L4_FOUND) return finish(result);

    if (next == NH_FRAGMENT) {
        // The whole 8-byte fragment header must be present before the cursor moves past it.
        if (walk.remaining() < 8) return finish(L4_TRUNCATED);
        if (!fragmentAllowed) return finish(L4_FRAGMENT);
        const std::uint16_t offsetField =
            static_cast<std::uint16_t>((walk.cursor()[2] << 8) | walk.cursor()[3]);
        if (offsetField > 7) // a fragment other than the first
            return finish(L4_FRAGMENT);
        next = walk.cursor()[0];
        walk.advance(8);
    }

    bool authenticated = false;
    if (next == NH_AH) {
        if (walk.remaining() < 2) return finish(L4_TRUNCATED);
        const std::ptrdiff_t size = 4 * std::ptrdiff_t(walk.cursor()[1]) + 8;
        if (size > walk.remaining()) return finish(L4_TRUNCATED);
        next = walk.cursor()[0];
        walk.advance(size);
        authenticated = true;
    }
    if (next == NH_ESP) {
        protocol = NH_ESP;
        return finish(L4_FOUND);
    }
    if (type0Seen) return finish(L4_TYPE0_ROUTING);
    if (next == NH_DEST_OPTS && (result = walk.optionsHeader(false, next)) != L4_FOUND) return finish(result);

    if (next == NH_MOBILITY) {
        protocol = NH_MOBILITY;
        if (walk.remaining() < 8 || walk.extensionSize() > walk.remaining()) return finish(L4_TRUNCATED);
        if (walk.cursor()[2] > 7) return finish(L4_MOBILITY_TYPE);
        if (walk.cursor()[0] != NH_NONE) return finish(L4_MOBILITY_PAYLOAD);
        return finish(L4_FOUND);
    }

    protocol = next;
    switch (next) {
    case NH_HOP_BY_HOP:
    case NH_ROUTING:
    case NH_FRAGMENT:
    case NH_ESP:
    case NH_AH:
    case NH_DEST_OPTS:
        return finish(L4_MISPLACED_HEADER);
    default:
        break;
    }
    if (authenticated) protocol = NH_AH;
    return finish(L4_FOUND);
}

} // namespace cmn
