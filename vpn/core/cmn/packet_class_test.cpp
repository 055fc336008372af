/*
 * Tests findLayer4Proto, which walks an IPv6 extension-header chain to the layer-4 protocol, and
 * isZeroconfService. Small builders assemble exact-size packets byte by byte: a fixed header,
 * option, routing and fragment headers, and a UDP header. One table test checks the walk's result
 * code and reported protocol for each chain, and for UDP results checks where the cursor stops. A
 * seeded random test checks that the walk stays inside cut-off packets. A last table checks which
 * destinations and ports count as zeroconf services.
 */
#include "core/cmn/packet_class.h"

#include <arpa/inet.h>
#include <algorithm>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<std::uint8_t>;

// An IPv6 packet whose fixed header names `next` and carries the given bytes.
Bytes ipv6(std::uint8_t next, const Bytes& payload)
{
    // The fixed header takes the first 40 bytes and the payload is copied in behind it; every
    // other byte stays zero.
    Bytes packet(40 + payload.size(), 0);
    // Version 6 in the high nibble; traffic class and flow label stay zero.
    packet[0] = 0x60;
    // Payload length is big-endian in bytes 4-5. An empty payload still gets low byte 1, because a
    // zero length field is what the jumbogram case builds on purpose.
    packet[4] = static_cast<std::uint8_t>(payload.size() >> 8);
    packet[5] = static_cast<std::uint8_t>(payload.size() ? payload.size() : 1);
    packet[6] = next;
    std::copy(payload.begin(), payload.end(), packet.begin() + 40);
    return packet;
}

// Byte lists are joined at their final size: gcc 12 takes the growth path of vector::insert
// after a short list for an out-of-bounds copy (-Warray-bounds).
Bytes cat(std::initializer_list<Bytes> parts)
{
    std::size_t size = 0;
    for (const Bytes& p : parts)
        size += p.size();
    Bytes out(size);
    auto end = out.begin();
    for (const Bytes& p : parts)
        end = std::copy(p.begin(), p.end(), end);
    return out;
}

// Extension headers: next header, length in 8-byte units after the first 8, content.
Bytes options(std::uint8_t next, Bytes opts) // 8 bytes with the options padded by PadN
{
    // Builds {next, 0, opts...} and pads it with zero bytes to a multiple of 8. For example, {201,
    // 0} becomes 2 + 2 = 4 bytes, padded to 8, so the length byte is 0.
    Bytes h = cat({{next, 0}, opts});
    while (h.size() % 8)
        h.push_back(0); // Pad1
    // Written after padding, since the length counts 8-byte units beyond the first: 8 bytes give
    // 0, 16 bytes give 1.
    h[1] = static_cast<std::uint8_t>(h.size() / 8 - 1);
    return h;
}
Bytes routing(std::uint8_t next, std::uint8_t type)
{
    // An 8-byte routing header with length 0 and segments left 0. Only the routing type in byte 2
    // varies.
    return {next, 0, type, 0, 0, 0, 0, 0};
}
Bytes fragment(std::uint8_t next, std::uint16_t offsetField)
{
    // The offset field is big-endian in bytes 2-3 (13-bit offset, then the more-fragments bit in
    // the low bit). So 1 is offset 0 with more fragments to come, and 8 << 3 is offset 8. Bytes
    // 4-7 are the identification.
    return {
        next, 0, static_cast<std::uint8_t>(offsetField >> 8), static_cast<std::uint8_t>(offsetField), 1, 2,
        3,    4};
}
// An 8-byte UDP header with both ports 53 and length 8. Each UDP case ends with it, so its start
// is where the cursor must land.
const Bytes kUdp = {0, 53, 0, 53, 0, 8, 0, 0};

TEST(FindLayer4Proto, WalksExtensionHeaders)
{
    // result is the walk's return code. protocol is the expected value of the protocol
    // out-parameter.
    struct Case {
        const char* name;
        Bytes packet;
        bool fragments;
        int result;
        int protocol; // -1: not checked
    };
    // The length field claims 8 payload bytes but none follow. Next header 59 must end the walk
    // before anything past the fixed header is read.
    Bytes fixedOnly(40, 0);
    fixedOnly[0] = 0x60;
    fixedOnly[5] = 8;
    fixedOnly[6] = 59; // no next header
    Bytes version4 = ipv6(17, kUdp);
    // Only the version nibble changes, to 4; the rest is a valid UDP packet.
    version4[0] = 0x45;
    Bytes jumbo = ipv6(17, kUdp);
    // A zero payload length field, expected to give code 12.
    jumbo[4] = jumbo[5] = 0;
    // The "not allowed" and "later fragment" cases both give 6: a fragment passes only when
    // fragments is true and the offset is 0. AH stops the walk and reports 51. Routing type 0
    // gives 4 unless ESP follows it. A hop-by-hop header after another extension header gives 3.
    const Case cases[] = {
        {"UDP", ipv6(17, kUdp), false, 0, 17},
        {"hop-by-hop then UDP", ipv6(0, cat({options(17, {}), kUdp})), false, 0, 17},
        {"hop-by-hop, destination options, routing type 2, TCP",
         ipv6(0, cat({options(60, {}), options(43, {}), routing(6, 2), kUdp})), false, 0, 6},
        {"first fragment allowed", ipv6(44, cat({fragment(17, 1), kUdp})), true, 0, 17},
        {"first fragment not allowed", ipv6(44, cat({fragment(17, 1), kUdp})), false, 6, -1},
        {"later fragment", ipv6(44, cat({fragment(17, 8 << 3), kUdp})), true, 6, -1},
        {"AH then TCP reports AH", ipv6(51, cat({Bytes{6, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, kUdp})), false, 0,
         51},
        {"ESP", ipv6(50, Bytes(16, 0)), false, 0, 50},
        {"routing type 0 then UDP", ipv6(43, cat({routing(17, 0), kUdp})), false, 4, -1},
        {"routing type 0 then ESP", ipv6(43, cat({routing(50, 0), Bytes(16, 0)})), false, 0, 50},
        {"two routing headers of type 0", ipv6(43, cat({routing(43, 0), routing(17, 0), kUdp})), false, 4,
         -1},
        {"unknown routing type then UDP", ipv6(43, cat({routing(17, 3), kUdp})), false, 0, 17},
        {"unknown routing type twice", ipv6(43, cat({routing(43, 3), routing(17, 5), kUdp})), false, 3, 43},
        {"hop-by-hop after the fixed header only", ipv6(60, cat({options(0, {}), kUdp})), false, 3, 0},
        {"mobility", ipv6(135, Bytes{59, 0, 5, 0, 0, 0, 0, 0}), false, 0, 135},
        {"mobility type 8", ipv6(135, Bytes{59, 0, 8, 0, 0, 0, 0, 0}), false, 10, 135},
        {"mobility with payload", ipv6(135, Bytes{17, 0, 5, 0, 0, 0, 0, 0}), false, 9, 135},
        {"destination option 194", ipv6(60, cat({options(17, {194, 4, 0, 0, 0, 0}), kUdp})), false, 8, -1},
        {"destination option 200", ipv6(60, cat({options(17, {200, 0}), kUdp})), false, 7, -1},
        {"destination tunnel limit (4)", ipv6(60, cat({options(17, {4, 1, 0}), kUdp})), false, 0, 17},
        {"hop-by-hop option 201", ipv6(0, cat({options(17, {201, 0}), kUdp})), false, 8, -1},
        {"hop-by-hop option 36 (low bits 4)", ipv6(0, cat({options(17, {36, 0}), kUdp})), false, 8, -1},
        {"hop-by-hop router alert (5)", ipv6(0, cat({options(17, {5, 2, 0, 0}), kUdp})), false, 0, 17},
        {"repeated option", ipv6(0, cat({options(17, {5, 0, 5, 0}), kUdp})), false, 11, -1},
        {"option runs past its header", ipv6(0, cat({options(17, {5, 9}), kUdp})), false, 5, -1},
        {"no next header", fixedOnly, false, 0, 59},
        {"short", Bytes(39, 0x60), false, 1, -1},
        {"version 4", version4, false, 2, -1},
        {"jumbogram", jumbo, false, 12, -1},
        // Truncations: each packet is cut so that a header runs past the end.
        {"hop-by-hop truncated", ipv6(0, Bytes{17, 1, 1, 0, 0, 0, 0, 0}), false, 5, -1},
        {"hop-by-hop shorter than 8", ipv6(0, Bytes{17, 0, 1, 0}), false, 5, -1},
        {"routing truncated", ipv6(43, Bytes{17, 0}), false, 5, -1},
        {"fragment truncated", ipv6(44, Bytes{17, 0, 0, 0}), true, 5, -1},
        {"AH truncated", ipv6(51, Bytes{6, 4, 0, 0, 0, 0, 0, 0}), false, 5, -1},
        {"mobility truncated", ipv6(135, Bytes{59, 1, 5, 0, 0, 0, 0, 0}), false, 5, 135},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The copy gives each case its own buffer, and the cursor is compared against that
        // buffer's addresses.
        Bytes packet = c.packet; // exact size: any over-read shows under AddressSanitizer
        const std::uint8_t* cursor = nullptr;
        // A sentinel, so a walk that leaves protocol unset fails the comparison.
        std::uint8_t protocol = 0xEE;
        int result = cmn::findLayer4Proto(reinterpret_cast<const cmn::ip6hdr*>(packet.data()), packet.size(),
                                          c.fragments, cursor, protocol);
        EXPECT_EQ(result, c.result);
        if (c.protocol >= 0) {
            EXPECT_EQ(protocol, c.protocol);
        }
        // Only successful UDP chains are checked for the cursor. It must point at kUdp, the last 8
        // bytes.
        if (result == 0 && c.protocol == 17) {
            EXPECT_EQ(cursor, packet.data() + packet.size() - kUdp.size()) << "cursor behind the headers";
        }
    }
}

// Random extension-header chains, cut at random lengths: the walk never reads outside the
// packet (the buffers are exact, so AddressSanitizer sees any over-read) and its cursor stays
// inside.
TEST(FindLayer4Proto, RandomChainsStayInsideThePacket)
{
    // A fixed seed makes every run walk the same 20000 packets.
    std::mt19937 rng(77);
    const std::uint8_t headers[] = {0, 43, 44, 50, 51, 60, 135, 6, 17, 58, 59};
    for (int round = 0; round < 20000; ++round) {
        Bytes payload(rng() % 96);
        for (auto& b : payload)
            b = static_cast<std::uint8_t>(rng() % 4 ? rng() % 4 : rng());
        // Plausible next-header values in the first byte of each 8-byte step.
        for (std::size_t i = 0; i < payload.size(); i += 8)
            payload[i] = headers[rng() % sizeof(headers)];
        // The fixed header's next-header value also comes from the list. The resize then cuts the
        // packet anywhere from 0 bytes to its full size.
        Bytes packet = ipv6(headers[rng() % sizeof(headers)], payload);
        packet.resize(rng() % (packet.size() + 1));
        const std::uint8_t* cursor = nullptr;
        std::uint8_t protocol = 0;
        int result = cmn::findLayer4Proto(reinterpret_cast<const cmn::ip6hdr*>(packet.data()), packet.size(),
                                          rng() % 2, cursor, protocol);
        // Every return code must fall in 0..12, whatever the input.
        ASSERT_GE(result, 0);
        ASSERT_LE(result, 12);
        // An empty vector's data() may be null, so the cursor bounds are checked only for
        // non-empty packets.
        if (!packet.empty()) {
            ASSERT_GE(cursor, packet.data());
            ASSERT_LE(cursor, packet.data() + packet.size());
        }
    }
}

// A broadcast test that reports every address as a broadcast.
bool broadcastAll(std::uint32_t)
{
    return true;
}

TEST(IsZeroconfService, KnownServicesOnly)
{
    struct Case {
        std::uint8_t protocol;
        const char* destination;
        std::uint16_t port;
        cmn::BroadcastTest test;
        bool expected;
    };
    const Case cases[] = {
        {17, "224.0.0.251", 5353, nullptr, true},    {17, "224.0.0.252", 5353, nullptr, false},
        {6, "224.0.0.251", 5353, nullptr, false},    {17, "239.255.255.250", 1900, nullptr, true},
        {17, "10.0.0.255", 137, broadcastAll, true}, {17, "10.0.0.255", 138, broadcastAll, true},
        {17, "10.0.0.255", 137, nullptr, false},     {17, "10.0.0.255", 139, broadcastAll, false},
    };
    for (const Case& c : cases) {
        // Zeroed headers; only protocol, destination address and destination port are set, each in
        // network order.
        cmn::iphdr ip{};
        ip.protocol = c.protocol;
        inet_pton(AF_INET, c.destination, &ip.daddr);
        cmn::udphdr udp{};
        udp.dest = htons(c.port);
        EXPECT_EQ(cmn::isZeroconfService(&ip, &udp, c.test), c.expected) << c.destination << ":" << c.port;
    }
}

} // namespace
