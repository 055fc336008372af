// Wire headers the engine reads and writes inside frames. They are packed because frames put
// them at any offset (an IPv4 header sits at offset 14 of an Ethernet frame); multi-byte fields
// are in network byte order.
#pragma once

#include <cstdint>
#include <netinet/in.h>

namespace cmn {

struct __attribute__((packed)) MacStruct {
    std::uint8_t bytes[6];
};

struct __attribute__((packed)) EthHeader {
    MacStruct destination;
    MacStruct source;
    std::uint16_t type; // offset 12
};
static_assert(sizeof(EthHeader) == 14);

// An ARP packet for IPv4 over Ethernet with the frame's Ethernet header in front.
struct __attribute__((packed)) ArpFrame {
    EthHeader eth;
    std::uint16_t hardwareType;
    std::uint16_t protocolType;
    std::uint8_t hardwareLength;
    std::uint8_t protocolLength;
    std::uint16_t operation; // offset 20
    MacStruct senderMac;
    std::uint32_t senderIp; // offset 28
    MacStruct targetMac;
    std::uint32_t targetIp; // offset 38
};
static_assert(sizeof(ArpFrame) == 42);

struct __attribute__((packed)) iphdr {
    std::uint8_t ver_ihl; // version in the high nibble, header length in 32-bit words in the low
    std::uint8_t tos;
    std::uint16_t tot_len;
    std::uint16_t id;
    std::uint16_t frag_off;
    std::uint8_t ttl;
    std::uint8_t protocol; // offset 9
    std::uint16_t check;
    std::uint32_t saddr; // offset 12
    std::uint32_t daddr; // offset 16

    unsigned version() const { return ver_ihl >> 4; }
    unsigned ihl() const { return ver_ihl & 0x0fu; }
};
static_assert(sizeof(iphdr) == 20);

struct __attribute__((packed)) udphdr {
    std::uint16_t source;
    std::uint16_t dest;
    std::uint16_t len;
    std::uint16_t check;
};
static_assert(sizeof(udphdr) == 8);

// The fixed 40-byte IPv6 header.
struct __attribute__((packed)) ip6hdr {
    std::uint8_t bytes0to3[4]; // version in the high nibble of byte 0, traffic class, flow label
    std::uint16_t payload_len;
    std::uint8_t nxt; // next header
    std::uint8_t hlim;
    in6_addr src;
    in6_addr dst;

    unsigned version() const { return bytes0to3[0] >> 4; }
};
static_assert(sizeof(ip6hdr) == 40);

struct __attribute__((packed)) icmp6hdr {
    std::uint8_t type;
    std::uint8_t code;
    std::uint16_t cksum;
    std::uint8_t data[4];
};
static_assert(sizeof(icmp6hdr) == 8);

// One segment of a checksum computation.
struct vec_t {
    const std::uint8_t* ptr;
    std::uint32_t len;
};

} // namespace cmn
