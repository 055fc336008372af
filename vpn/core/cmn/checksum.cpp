/*
 * Computes Internet checksums by summing big-endian 16-bit words from a list of byte segments,
 * then folding the carries and complementing. The IPv4 and IPv6 variants build the pseudo-header
 * in a local buffer and pass it with the segment as a second entry, so the segment is not copied.
 * The ICMPv6 variant is the IPv6 one with the ICMPv6 protocol number. slow_csum instead sums words
 * loaded in host order.
 */
#include "core/cmn/checksum.h"

#include <arpa/inet.h>
#include <cstring>

namespace {

// Ones'-complement sum of the segments as one big-endian 16-bit word stream; a segment of odd
// length pairs its last byte with the next segment's first. Byte loads make any alignment safe.
std::uint16_t foldAndComplement(std::uint64_t sum)
{
    // One fold can carry again: 0x1FFFF folds to 0x10000, then to 0x0001.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    // Stored as is, the value reads as the big-endian checksum.
    return htons(static_cast<std::uint16_t>(~sum & 0xFFFF));
}

} // namespace

std::uint16_t in_cksum(const cmn::vec_t* segments, int count)
{
    std::uint64_t sum = 0;
    bool odd = false; // the next byte is the low half of a word
    for (int s = 0; s < count; ++s) {
        const std::uint8_t* p = segments[s].ptr;
        std::uint32_t n = segments[s].len;
        if (n == 0) continue;
        // A byte left over from the previous segment was added as a high half, and this one
        // completes the word. For example, segments {0x12} and {0x34} add 0x1200 + 0x34 = 0x1234.
        if (odd) {
            sum += *p++;
            --n;
            odd = false;
        }
        for (; n >= 2; n -= 2, p += 2)
            sum += (std::uint32_t(p[0]) << 8) | p[1];
        // A trailing byte is added as the high half, and odd carries it into the next segment.
        if (n) {
            sum += std::uint32_t(*p) << 8;
            odd = true;
        }
    }
    return foldAndComplement(sum);
}

std::uint16_t calcCSumIp(const void* header, std::uint32_t length)
{
    cmn::vec_t segment{static_cast<const std::uint8_t*>(header), length};
    return in_cksum(&segment, 1);
}

std::uint16_t calcCSumTcpUdp(std::uint32_t src, std::uint32_t dst, std::uint8_t protocol, const void* segment,
                             std::uint32_t length)
{
    std::uint8_t pseudo[12];
    // The addresses are copied byte for byte, so they must already be in network order.
    std::memcpy(pseudo, &src, 4);
    std::memcpy(pseudo + 4, &dst, 4);
    pseudo[8] = 0;
    pseudo[9] = protocol;
    // The length is truncated to 16 bits, as the IPv4 pseudo-header holds no more.
    std::uint16_t length16 = htons(static_cast<std::uint16_t>(length));
    std::memcpy(pseudo + 10, &length16, 2);
    cmn::vec_t segments[2] = {{pseudo, sizeof(pseudo)}, {static_cast<const std::uint8_t*>(segment), length}};
    return in_cksum(segments, 2);
}

std::uint16_t calcCSumTcpUdp(const in6_addr& src, const in6_addr& dst, std::uint8_t nextHeader,
                             const void* segment, std::uint32_t length)
{
    // Pseudo-header of 40 bytes: 16 + 16 address bytes, a 4-byte length, three zero bytes and the
    // next header.
    std::uint8_t pseudo[40];
    std::memcpy(pseudo, &src, 16);
    std::memcpy(pseudo + 16, &dst, 16);
    std::uint32_t length32 = htonl(length);
    std::memcpy(pseudo + 32, &length32, 4);
    pseudo[36] = pseudo[37] = pseudo[38] = 0;
    pseudo[39] = nextHeader;
    cmn::vec_t segments[2] = {{pseudo, sizeof(pseudo)}, {static_cast<const std::uint8_t*>(segment), length}};
    return in_cksum(segments, 2);
}

std::uint16_t calcCSumIcmp6(const in6_addr& src, const in6_addr& dst, const cmn::icmp6hdr* icmp,
                            std::uint32_t length)
{
    return calcCSumTcpUdp(src, dst, IPPROTO_ICMPV6, icmp, length);
}

std::uint16_t slow_csum(const void* data, std::uint32_t length)
{
    const auto* p = static_cast<const std::uint8_t*>(data);
    std::uint64_t sum = 0;
    // memcpy loads each word in host order at any alignment. The ones'-complement sum doesn't
    // depend on byte order, so no swap is applied to the result.
    for (; length >= 2; length -= 2, p += 2) {
        std::uint16_t word;
        std::memcpy(&word, p, 2);
        sum += word;
    }
    // On a little-endian host, a last byte added as the low half sits first in memory, as in a
    // zero-padded word.
    if (length) sum += *p;
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum & 0xFFFF);
}
