// IPv4/IPv6 address values for the tunnel engine: the either-family address, masks and
// prefixes, the per-type constants of the routing trie, and address and MAC texts.
// IPv4 addresses are 32-bit values in network byte order unless a function says otherwise.
#pragma once

#include <cstdint>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>

#include "core/cmn/packet_headers.h"
#include "utils/net/ip6addr.h"

namespace cmn {

// An address of either family: an IPv4 address sits in the first 4 bytes (network order).
// family is the platform's AF_INET or AF_INET6.
struct ipaddr_uni {
    std::uint8_t addr[16];
    std::uint16_t family;

    static ipaddr_uni fromV4(std::uint32_t address);
    static ipaddr_uni fromV6(const zanto::utils::ip6addr& address);
    std::uint32_t v4() const;
    zanto::utils::ip6addr v6() const;

    ipaddr_uni operator&(const ipaddr_uni& other) const;
    bool operator==(const ipaddr_uni& other) const;
    // IPv4 only: the 32-bit value equals the int; an IPv6 value is never equal.
    bool operator==(int value) const;
    // Family first (IPv4 before IPv6), then host-order value or ip6addr order.
    bool operator<(const ipaddr_uni& other) const;
};

// How addresses are framed in text.
enum IpBrackets {
    kBracketsNone = 0, // no framing
    kBracketsIpv6 = 1, // IPv6 in square brackets, IPv4 unframed
    kBracketsAll = 2,  // IPv6 in square brackets, IPv4 in parentheses
};

// Constants per address type, used by the routing trie.
template <class T> struct IpAddrValue;

template <> struct IpAddrValue<unsigned int> {
    static const unsigned int undefined;
    static const unsigned int localhost; // 127.0.0.1, network order
    static const unsigned int fullMask;
    static const unsigned int ONE_MASK; // bit 31 of a host-order value
    static const int DNS_ADDR_TYPE;     // DNS record type A
};

template <> struct IpAddrValue<zanto::utils::ip6addr> {
    static const zanto::utils::ip6addr undefined;
    static const zanto::utils::ip6addr localhost;
    static const zanto::utils::ip6addr fullMask;
    static const zanto::utils::ip6addr ONE_MASK; // the highest bit
    static const int DNS_ADDR_TYPE;              // DNS record type AAAA
};

template <> struct IpAddrValue<ipaddr_uni> {
    static const ipaddr_uni undefined; // the zero IPv4 address
};

extern const ipaddr_uni IPADDR_UNI_UNDEFINED;
extern const MacStruct MACADDR_UNDEFINED;

// Masks and prefixes.
template <class T> T prefix2Mask(unsigned int n);
// Network-order mask of n leading ones; 0 gives 0, above 32 all ones.
template <> unsigned int prefix2Mask<unsigned int>(unsigned int n);
// n leading ones, n capped at 128.
template <> zanto::utils::ip6addr prefix2Mask<zanto::utils::ip6addr>(unsigned int n);
// AF_INET: the IPv4 form; any other family: the IPv6 form with family AF_INET6.
ipaddr_uni prefix2Mask(unsigned int n, int family);

// IPv4: the number of one bits, contiguous or not.
unsigned int mask2Prefix(std::uint32_t mask);
unsigned int mask2Prefix(const zanto::utils::ip6addr& mask);
// True for 0 and for masks whose one bits are contiguous from the top.
bool isMask(std::uint32_t mask);
bool isMulticast(std::uint32_t addr);
bool isMulticast(const zanto::utils::ip6addr& addr);

// Address texts.
void ipToStr(std::string& text, std::uint32_t addr, bool zeroPad, bool emptyIfZero, bool brackets);
template <class T> std::string ipToStr(const T& addr, IpBrackets brackets = kBracketsNone, bool flag = false);
template <> std::string ipToStr<unsigned int>(const unsigned int& addr, IpBrackets brackets, bool zeroPad);
template <>
std::string ipToStr<zanto::utils::ip6addr>(const zanto::utils::ip6addr& addr, IpBrackets brackets, bool full);
template <> std::string ipToStr<in6_addr>(const in6_addr& addr, IpBrackets brackets, bool full);
template <> std::string ipToStr<ipaddr_uni>(const ipaddr_uni& addr, IpBrackets brackets, bool flag);

zanto::utils::ip6addr fromIn6Addr(const in6_addr& addr);
void make_ipaddr_uni(ipaddr_uni& uni, const sockaddr_storage& address);

// Dotted quad, four numbers each at most 255; strict: nothing may follow. Clears addr first.
bool ipFromStr(const std::string& text, std::uint32_t& addr, bool strict);
// Strict IPv4 first, else IPv6.
bool ipFromStr(const std::string& text, ipaddr_uni& addr);
bool ipFromStr(const std::string& text, zanto::utils::ip6addr& addr);

// The 63-character reversed-nibble form ("1.0.0.0...") and back.
std::string ipToNibble(const zanto::utils::ip6addr& addr);
bool ipFromNibble(const std::string& text, zanto::utils::ip6addr& addr);

// Six two-digit hex groups, bare or separated by ":" or "-"; strict: nothing may follow.
// On failure mac is all zero.
bool macFromStr(const std::string& text, MacStruct& mac, bool strict);
// Lower-case hex pairs joined by "-", or six "%03d" groups when decimal.
void macToStr(std::string& text, const MacStruct& mac, bool emptyIfZero, bool decimal);

} // namespace cmn

bool isUla(const zanto::utils::ip6addr& addr);

// Network-address texts.
// Finds "a.b.c.d/m.m.m.m" in text: non-zero address, contiguous mask. addr and mask may be null.
bool enumAddrMask(const std::string& text, std::string& addrText, std::string& maskText, std::uint32_t* addr,
                  std::uint32_t* mask);
// "addr/prefix"; the prefix is stored even when it then fails the check (above 128).
bool parseIp6AddressPrefix(const std::string& text, zanto::utils::ip6addr& addr, unsigned int& prefix);
void printIp6AddressPrefix(std::string& text, const zanto::utils::ip6addr& addr, unsigned int prefix);
// The ":" that separates host and port, or null; "[...]" sets bracketed.
const char* getAddrPortDelimeter(const char* text, bool& bracketed);
// Splits "host[:port]" or "[v6][:port]"; port is network order unless hostOrder. A missing,
// failed or out-of-range port leaves defaultPort (never converted).
void parseServerPort(const char* text, std::uint16_t defaultPort, std::string& host, std::uint16_t& port,
                     bool hostOrder);
