/*
 * Compares the checksum functions with a plain big-endian reference. The tests cover a known IPv4
 * header, random lists of segments at odd offsets, and pseudo-headers built by hand for IPv4, IPv6
 * and ICMPv6. stored turns a result ready for the header back into a host number, so it can be
 * compared with the reference.
 */
#include "core/cmn/checksum.h"

#include <arpa/inet.h>
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<std::uint8_t>;

// RFC 1071 over one contiguous buffer, big-endian words, as a plain reference.
std::uint16_t reference(const Bytes& data)
{
    // Each word adds at most 0xFFFF, so 32 bits hold the sum over the few hundred bytes used here.
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < data.size(); i += 2)
        sum += (std::uint32_t(data[i]) << 8) | (i + 1 < data.size() ? data[i + 1] : 0);
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

std::uint16_t stored(std::uint16_t value)
{
    return ntohs(value); // the result is ready to be stored; read it back big-endian
}

TEST(Checksum, KnownIpv4Header)
{
    const Bytes header = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                          0x00, 0x00, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
    std::uint16_t sum = calcCSumIp(header.data(), header.size());
    EXPECT_EQ(stored(sum), 0xb861);
    // With the checksum stored, the header sums to zero.
    Bytes withSum = header;
    // Offset 10 is the checksum field of an IPv4 header. With it filled, the words sum to 0xFFFF,
    // whose complement is 0.
    std::memcpy(&withSum[10], &sum, 2);
    EXPECT_EQ(calcCSumIp(withSum.data(), withSum.size()), 0);
    EXPECT_EQ(slow_csum(header.data(), header.size()), sum) << "same on a little-endian host";
}

// Segments of odd lengths at odd addresses give the checksum of their concatenation.
TEST(Checksum, SegmentsAtAnyAlignment)
{
    std::mt19937 rng(42);
    for (int round = 0; round < 200; ++round) {
        Bytes storage(600);
        for (auto& b : storage)
            b = static_cast<std::uint8_t>(rng());
        std::vector<cmn::vec_t> segments;
        Bytes joined;
        // A start of 0 to 2 puts segments at odd and even addresses.
        std::size_t offset = rng() % 3;
        for (int s = 0; s < 4; ++s) {
            std::uint32_t len = rng() % 50; // empty segments included
            segments.push_back({storage.data() + offset, len});
            joined.insert(joined.end(), storage.begin() + offset, storage.begin() + offset + len);
            // Gaps of 0 to 2 bytes keep segments from always being adjacent, while joined stays
            // contiguous. The furthest end is 2 + 4 * 51 bytes, inside the 600 bytes of storage.
            offset += len + rng() % 3;
        }
        EXPECT_EQ(stored(in_cksum(segments.data(), segments.size())), reference(joined));
    }
}

TEST(Checksum, PseudoHeaders)
{
    // Odd payloads test the trailing byte that follows the pseudo-header.
    for (std::size_t payload : {8u, 9u, 100u, 101u}) {
        SCOPED_TRACE(payload);
        Bytes segment(payload);
        for (std::size_t i = 0; i < payload; ++i)
            segment[i] = static_cast<std::uint8_t>(i * 7 + 1);

        // IPv4: source, destination, zero, protocol, 16-bit length.
        std::uint32_t src = htonl(0x0A000001), dst = htonl(0xC0A80102);
        // The single length byte is enough because each payload is under 256. Protocol 17 sits in
        // the second zero/protocol byte.
        Bytes v4 = {10, 0, 0, 1, 192, 168, 1, 2, 0, 17, 0, static_cast<std::uint8_t>(payload)};
        v4.insert(v4.end(), segment.begin(), segment.end());
        EXPECT_EQ(stored(calcCSumTcpUdp(src, dst, 17, segment.data(), payload)), reference(v4));

        // IPv6 (RFC 8200): source, destination, 32-bit length, three zeros, next header.
        in6_addr src6{}, dst6{};
        inet_pton(AF_INET6, "2001:db8::1", &src6);
        inet_pton(AF_INET6, "fe80::abcd:1", &dst6);
        // in6_addr bytes are already in network order, so they are copied as they are.
        Bytes v6(reinterpret_cast<std::uint8_t*>(&src6), reinterpret_cast<std::uint8_t*>(&src6) + 16);
        v6.insert(v6.end(), reinterpret_cast<std::uint8_t*>(&dst6),
                  reinterpret_cast<std::uint8_t*>(&dst6) + 16);
        Bytes tail = {0, 0, 0, static_cast<std::uint8_t>(payload), 0, 0, 0, 17};
        v6.insert(v6.end(), tail.begin(), tail.end());
        v6.insert(v6.end(), segment.begin(), segment.end());
        EXPECT_EQ(stored(calcCSumTcpUdp(src6, dst6, 17, segment.data(), payload)), reference(v6));
        // Byte 39 is the next header, set to 58, the ICMPv6 number that calcCSumIcmp6 passes.
        v6[39] = 58;
        EXPECT_EQ(stored(calcCSumIcmp6(src6, dst6, reinterpret_cast<const cmn::icmp6hdr*>(segment.data()),
                                       payload)),
                  reference(v6));
    }
}

} // namespace
