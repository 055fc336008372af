/*
 * Converts and compares IPv4 and IPv6 addresses for the tunnel engine: an either-family value with
 * IPv4 in its first four bytes, masks built from and reduced to prefix lengths, and parsing and
 * printing of addresses, nibble forms, MAC addresses and host:port texts. IPv4 values stay in
 * network byte order; ntohl is applied only where numeric order or bit position matters, as in
 * operator< and isMask. ip6addr values are handled as their 16 raw bytes through the local
 * helpers.
 */
#include "core/cmn/ip_addr.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>

#include <boost/regex.hpp>

#include "core/cmn/text.h"
#include "utils/base/hex.h"

using zanto::utils::ip6addr;

namespace cmn {
namespace {

ip6addr v6FromBytes(const std::uint8_t bytes[16])
{
    ip6addr out;
    std::memcpy(&out.addr, bytes, 16);
    return out;
}

const std::uint8_t* bytesOf(const ip6addr& a)
{
    return reinterpret_cast<const std::uint8_t*>(&a.addr);
}

// Builds constants such as ::1 (first 0, fill 0, last 1) or the all-ones mask (0xFF everywhere).
ip6addr v6WithFirstByte(std::uint8_t first, std::uint8_t fill, std::uint8_t last)
{
    std::uint8_t bytes[16];
    std::memset(bytes, fill, 16);
    bytes[0] = first;
    bytes[15] = last;
    return v6FromBytes(bytes);
}

} // namespace

ipaddr_uni ipaddr_uni::fromV4(std::uint32_t address)
{
    // Value-initialised, so bytes 4 to 15 of an IPv4 value are zero.
    ipaddr_uni out{};
    std::memcpy(out.addr, &address, 4);
    out.family = AF_INET;
    return out;
}

ipaddr_uni ipaddr_uni::fromV6(const ip6addr& address)
{
    ipaddr_uni out{};
    std::memcpy(out.addr, &address.addr, 16);
    out.family = AF_INET6;
    return out;
}

std::uint32_t ipaddr_uni::v4() const
{
    // Copied out with memcpy because addr is a byte array with no 4-byte alignment.
    std::uint32_t value;
    std::memcpy(&value, addr, 4);
    return value;
}

ip6addr ipaddr_uni::v6() const
{
    return v6FromBytes(addr);
}

ipaddr_uni ipaddr_uni::operator&(const ipaddr_uni& other) const
{
    // The left operand's family decides which form is used.
    return family == AF_INET ? fromV4(v4() & other.v4()) : fromV6(v6() & other.v6());
}

bool ipaddr_uni::operator==(const ipaddr_uni& other) const
{
    if (family != other.family) return false;
    // For IPv4 only the first four bytes count, so the rest of the array never affects equality.
    return family == AF_INET ? v4() == other.v4() : std::memcmp(addr, other.addr, 16) == 0;
}

bool ipaddr_uni::operator==(int value) const
{
    // The int is compared with the stored network-order value without conversion; 0 matches the
    // undefined IPv4 address.
    return family == AF_INET && v4() == static_cast<std::uint32_t>(value);
}

bool ipaddr_uni::operator<(const ipaddr_uni& other) const
{
    // IPv4 sorts before IPv6 whatever the values.
    if (family != other.family) return family == AF_INET;
    if (family == AF_INET) return ntohl(v4()) < ntohl(other.v4());
    return v6() < other.v6();
}

const unsigned int IpAddrValue<unsigned int>::undefined = 0;
const unsigned int IpAddrValue<unsigned int>::localhost = htonl(INADDR_LOOPBACK);
const unsigned int IpAddrValue<unsigned int>::fullMask = 0xFFFFFFFFu;
// A host-order value, unlike localhost, which is converted with htonl.
const unsigned int IpAddrValue<unsigned int>::ONE_MASK = 0x80000000u;
const int IpAddrValue<unsigned int>::DNS_ADDR_TYPE = 1;

const ip6addr IpAddrValue<ip6addr>::undefined = v6WithFirstByte(0, 0, 0);
const ip6addr IpAddrValue<ip6addr>::localhost = v6WithFirstByte(0, 0, 1);
const ip6addr IpAddrValue<ip6addr>::fullMask = v6WithFirstByte(0xFF, 0xFF, 0xFF);
const ip6addr IpAddrValue<ip6addr>::ONE_MASK = v6WithFirstByte(0x80, 0, 0);
const int IpAddrValue<ip6addr>::DNS_ADDR_TYPE = 28;

// The undefined either-family value is the zero IPv4 address, not an IPv6 one.
const ipaddr_uni IpAddrValue<ipaddr_uni>::undefined = {{0}, AF_INET};
const ipaddr_uni IPADDR_UNI_UNDEFINED = {{0}, AF_INET};
const MacStruct MACADDR_UNDEFINED = {{0}};

template <> unsigned int prefix2Mask<unsigned int>(unsigned int n)
{
    // Handled apart because shifting a 32-bit value by 32 is undefined behaviour.
    if (n == 0) return 0;
    if (n >= 32) return 0xFFFFFFFFu;
    // For n = 24, ~0u << 8 is 0xFFFFFF00, and htonl stores it as the bytes FF FF FF 00.
    return htonl(~0u << (32 - n));
}

template <> ip6addr prefix2Mask<ip6addr>(unsigned int n)
{
    if (n > 128) n = 128;
    std::uint8_t bytes[16] = {};
    // Fills whole bytes of ones, then one partial byte. For n = 20 this gives FF FF, then 0xFF00
    // >> 4 = 0xFF0, which truncates to 0xF0.
    for (unsigned i = 0; i < 16 && n > 0; ++i) {
        unsigned bits = n >= 8 ? 8 : n;
        bytes[i] = static_cast<std::uint8_t>(0xFF00u >> bits);
        n -= bits;
    }
    return v6FromBytes(bytes);
}

ipaddr_uni prefix2Mask(unsigned int n, int family)
{
    return family == AF_INET ? ipaddr_uni::fromV4(prefix2Mask<unsigned int>(n))
                             : ipaddr_uni::fromV6(prefix2Mask<ip6addr>(n));
}

unsigned int mask2Prefix(std::uint32_t mask)
{
    return static_cast<unsigned>(__builtin_popcount(mask));
}

unsigned int mask2Prefix(const ip6addr& mask)
{
    const std::uint8_t* b = bytesOf(mask);
    // The first word that is not all ones adds its one bits to 32 for each full word before it.
    // For /20, the first word is FF FF F0 00, giving 0 + 20. The byte order of the copy does not
    // change the bit count.
    for (unsigned word = 0; word < 4; ++word) {
        std::uint32_t value;
        std::memcpy(&value, b + 4 * word, 4);
        if (value != 0xFFFFFFFFu) return 32 * word + static_cast<unsigned>(__builtin_popcount(value));
    }
    return 128;
}

bool isMask(std::uint32_t mask)
{
    std::uint32_t hostBits = ~ntohl(mask);
    return (hostBits & (hostBits + 1)) == 0;
}

bool isMulticast(std::uint32_t addr)
{
    // In a network-order value, the first byte in memory is the first octet; 224 to 239 is the
    // IPv4 multicast range.
    std::uint8_t first = reinterpret_cast<const std::uint8_t*>(&addr)[0];
    return first >= 224 && first <= 239;
}

bool isMulticast(const ip6addr& addr)
{
    return bytesOf(addr)[0] == 0xFF;
}

void ipToStr(std::string& text, std::uint32_t addr, bool zeroPad, bool emptyIfZero, bool brackets)
{
    if (addr == 0 && emptyIfZero) {
        text.clear();
        return;
    }
    const auto* b = reinterpret_cast<const std::uint8_t*>(&addr);
    // Room for the longest form, 15 characters plus the terminator.
    char buffer[24];
    std::snprintf(buffer, sizeof(buffer), zeroPad ? "%03d.%03d.%03d.%03d" : "%d.%d.%d.%d", b[0], b[1], b[2],
                  b[3]);
    text = brackets ? std::string("(") + buffer + ")" : std::string(buffer);
}

template <> std::string ipToStr<unsigned int>(const unsigned int& addr, IpBrackets brackets, bool zeroPad)
{
    std::string text;
    ipToStr(text, addr, zeroPad, false, brackets == kBracketsAll);
    return text;
}

template <> std::string ipToStr<ip6addr>(const ip6addr& addr, IpBrackets brackets, bool full)
{
    std::string text;
    addr.toString(text, full);
    return brackets != kBracketsNone ? "[" + text + "]" : text;
}

template <> std::string ipToStr<in6_addr>(const in6_addr& addr, IpBrackets brackets, bool full)
{
    return ipToStr<ip6addr>(fromIn6Addr(addr), brackets, full);
}

template <> std::string ipToStr<ipaddr_uni>(const ipaddr_uni& addr, IpBrackets brackets, bool flag)
{
    if (addr.family == AF_INET) return ipToStr<unsigned int>(addr.v4(), brackets, flag);
    return ipToStr<ip6addr>(addr.v6(), brackets, flag);
}

ip6addr fromIn6Addr(const in6_addr& addr)
{
    ip6addr out;
    out.addr = addr;
    return out;
}

void make_ipaddr_uni(ipaddr_uni& uni, const sockaddr_storage& address)
{
    if (address.ss_family == AF_INET) {
        uni = ipaddr_uni::fromV4(reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr);
    } else {
        // Any family other than AF_INET is read as sockaddr_in6.
        uni = ipaddr_uni::fromV6(fromIn6Addr(reinterpret_cast<const sockaddr_in6&>(address).sin6_addr));
    }
}

bool ipFromStr(const std::string& text, std::uint32_t& addr, bool strict)
{
    addr = 0;
    unsigned int n[4];
    char trailing;
    // In strict mode a fifth field means text followed the last number, so only exactly four
    // conversions pass.
    int fields = std::sscanf(text.c_str(), strict ? "%u.%u.%u.%u%c" : "%u.%u.%u.%u", &n[0], &n[1], &n[2],
                             &n[3], &trailing);
    if (fields != 4) return false;
    for (unsigned int v : n)
        if (v > 255) return false;
    // The first number goes in the first byte, which makes the result network order.
    auto* b = reinterpret_cast<std::uint8_t*>(&addr);
    for (int i = 0; i < 4; ++i)
        b[i] = static_cast<std::uint8_t>(n[i]);
    return true;
}

bool ipFromStr(const std::string& text, ipaddr_uni& addr)
{
    std::uint32_t v4;
    // Strict, so a dotted quad with text after it is not taken as IPv4 and goes on to the IPv6
    // parse.
    if (ipFromStr(text, v4, true)) {
        addr = ipaddr_uni::fromV4(v4);
        return true;
    }
    ip6addr v6;
    if (v6.fromString(text)) {
        addr = ipaddr_uni::fromV6(v6);
        return true;
    }
    return false;
}

bool ipFromStr(const std::string& text, ip6addr& addr)
{
    return addr.fromString(text);
}

std::string ipToNibble(const ip6addr& addr)
{
    static const char digits[] = "0123456789abcdef";
    const std::uint8_t* b = bytesOf(addr);
    std::string out;
    out.reserve(63);
    // Bytes run from last to first, low nibble before high, all joined by dots: 32 digits plus 31
    // dots make 63 characters.
    for (int i = 15; i >= 0; --i) {
        if (i != 15) out += '.';
        out += digits[b[i] & 15];
        out += '.';
        out += digits[b[i] >> 4];
    }
    return out;
}

bool ipFromNibble(const std::string& text, ip6addr& addr)
{
    // Each of the 16 groups is read as four characters (nibble, dot, nibble, dot), so 64 are
    // needed; anything beyond them is ignored.
    if (text.size() < 64) return false;
    std::uint8_t bytes[16];
    for (int group = 0; group < 16; ++group) {
        const char* g = text.c_str() + 4 * group;
        if (g[1] != '.' || g[3] != '.') return false;
        // A group's first digit is the low nibble and its second the high, filled in from the last
        // byte to the first.
        bytes[15 - group] = static_cast<std::uint8_t>(hex_to_char(g[0]) | (hex_to_char(g[2]) << 4));
    }
    std::memcpy(&addr.addr, bytes, 16);
    return true;
}

bool macFromStr(const std::string& text, MacStruct& mac, bool strict)
{
    // Cleared first, so a failed scan also leaves the all-zero address.
    mac = MACADDR_UNDEFINED;
    const char* format = strict ? "%2x%2x%2x%2x%2x%2x%c" : "%2x%2x%2x%2x%2x%2x";
    // The third character picks the separator; any other text is read as twelve bare hex digits.
    if (text.size() >= 3 && text[2] == ':')
        format = strict ? "%2x:%2x:%2x:%2x:%2x:%2x%c" : "%2x:%2x:%2x:%2x:%2x:%2x";
    else if (text.size() >= 3 && text[2] == '-')
        format = strict ? "%2x-%2x-%2x-%2x-%2x-%2x%c" : "%2x-%2x-%2x-%2x-%2x-%2x";
    unsigned int v[6];
    char trailing;
    // Strict formats end with %c, so a trailing character makes the count 7 and the text is
    // refused.
    if (std::sscanf(text.c_str(), format, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &trailing) != 6)
        return false;
    for (int i = 0; i < 6; ++i) {
        if (v[i] > 255) {
            mac = MACADDR_UNDEFINED;
            return false;
        }
        mac.bytes[i] = static_cast<std::uint8_t>(v[i]);
    }
    return true;
}

void macToStr(std::string& text, const MacStruct& mac, bool emptyIfZero, bool decimal)
{
    // Only the all-zero address gives the empty text.
    if (emptyIfZero && std::memcmp(mac.bytes, MACADDR_UNDEFINED.bytes, 6) == 0) {
        text.clear();
        return;
    }
    char buffer[32];
    if (decimal) {
        std::snprintf(buffer, sizeof(buffer), "%03d%03d%03d%03d%03d%03d", mac.bytes[0], mac.bytes[1],
                      mac.bytes[2], mac.bytes[3], mac.bytes[4], mac.bytes[5]);
    } else {
        zanto::utils::strhex(buffer, sizeof(buffer), '-', mac.bytes, 6);
    }
    text = buffer;
}

} // namespace cmn

bool isUla(const ip6addr& addr)
{
    // fc00::/7, the unique local range.
    std::uint8_t first = cmn::bytesOf(addr)[0];
    return first == 0xFC || first == 0xFD;
}

bool enumAddrMask(const std::string& text, std::string& addrText, std::string& maskText, std::uint32_t* addr,
                  std::uint32_t* mask)
{
    // Finds the first address/mask pair anywhere in the text; both parts must then parse strictly.
    static const boost::regex pattern("([\\d\\.]+)/([\\d\\.]+)", boost::regex::icase);
    boost::smatch match;
    if (!boost::regex_search(text, match, pattern)) return false;
    std::uint32_t a, m;
    if (!cmn::ipFromStr(match[1].str(), a, true) || !cmn::ipFromStr(match[2].str(), m, true)) return false;
    if (a == 0 || !cmn::isMask(m)) return false;
    addrText = match[1].str();
    maskText = match[2].str();
    if (addr) *addr = a;
    if (mask) *mask = m;
    return true;
}

bool parseIp6AddressPrefix(const std::string& text, ip6addr& addr, unsigned int& prefix)
{
    std::size_t slash = text.find('/');
    // Exactly one slash is allowed. The prefix is read with strtoul, so "fe80::/64" gives 64, and
    // an empty prefix reads as 0.
    if (slash == std::string::npos || text.find('/', slash + 1) != std::string::npos) return false;
    prefix = static_cast<unsigned int>(std::strtoul(text.c_str() + slash + 1, nullptr, 10));
    if (prefix > 128) return false;
    return addr.fromString(text.substr(0, slash));
}

void printIp6AddressPrefix(std::string& text, const ip6addr& addr, unsigned int prefix)
{
    addr.toString(text);
    // Two appends: gcc 12 reports "/" + string as an overlapping copy (-Wrestrict).
    text += '/';
    text += std::to_string(prefix);
}

const char* getAddrPortDelimeter(const char* text, bool& bracketed)
{
    if (!text) return nullptr;
    const char* from = text;
    // For "[v6]", the search starts at the closing bracket, skipping the colons inside the
    // address.
    if (text[0] == '[') {
        from = std::strchr(text, ']');
        if (!from) return nullptr;
        // bracketed is only ever set here, never cleared, so the caller starts it false.
        bracketed = true;
    }
    return std::strchr(from, ':');
}

namespace {

// A port the way stream extraction reads an unsigned 16-bit number: leading blanks skipped,
// trailing characters ignored.
bool readPort(const char* text, std::uint16_t& port)
{
    while (*text == ' ' || *text == '\t' || *text == '\n' || *text == '\r' || *text == '\f' || *text == '\v')
        ++text;
    if (*text == '+') ++text;
    // At least one digit is required, so "+" alone or an empty port fails.
    if (*text < '0' || *text > '9') return false;
    unsigned long value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        value = value * 10 + static_cast<unsigned long>(*text - '0');
        // Rejected as soon as the running value passes 0xFFFF, so "65536" fails at its last digit.
        if (value > 0xFFFF) return false;
    }
    port = static_cast<std::uint16_t>(value);
    return true;
}

std::string withoutBrackets(const std::string& host, bool bracketed)
{
    // Drops the first and last characters, the brackets, when the text began with "[".
    if (!bracketed || host.size() < 2) return host;
    return host.substr(1, host.size() - 2);
}

} // namespace

void parseServerPort(const char* text, std::uint16_t defaultPort, std::string& host, std::uint16_t& port,
                     bool hostOrder)
{
    // A null text leaves both host and port untouched.
    if (!text) return;
    port = defaultPort;
    // An opening bracket with no closing one: the whole text, bracket included, becomes the host,
    // and the port stays the default.
    if (text[0] == '[' && !std::strchr(text, ']')) {
        host = text;
        return;
    }
    bool bracketed = false;
    const char* delimiter = getAddrPortDelimeter(text, bracketed);
    if (!delimiter) {
        host = withoutBrackets(text, bracketed);
        return;
    }
    // "[::1]:443" gives host "::1" and port 443; "[::1]" alone has no delimiter and gives "::1"
    // with the default port.
    host = withoutBrackets(std::string(text, delimiter), bracketed);
    std::uint16_t value;
    if (readPort(delimiter + 1, value)) port = hostOrder ? value : htons(value);
}
