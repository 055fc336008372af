/*
 * Implements the 128-bit address value. Masks work byte by byte, and shifts convert the bytes to
 * one unsigned 128-bit number and back. Ordering compares the raw bytes, and text goes through the
 * system's inet_pton and inet_ntop. Because byte 0 holds the top bits, memcmp on the bytes gives
 * the same order as comparing the numbers. The zero address is the unset mark that operator bool
 * and emptyIfZero test.
 */
#include "utils/net/ip6addr.h"

#include "utils/base/str_format.h"

#include <arpa/inet.h>

#include <cstring>

namespace zanto::utils {

const ip6addr ip6addr::IPV6_UNDEFINED_ADDR{};

namespace {

using u128 = unsigned __int128;

// Folds the bytes in with the first byte highest: the bytes of ::1 give 1, and those of 8000::
// give 2^127.
u128 toNumber(const in6_addr& a)
{
    u128 n = 0;
    for (unsigned char byte : a.s6_addr)
        n = (n << 8) | byte;
    return n;
}

ip6addr fromNumber(u128 n)
{
    ip6addr result;
    // Writes from byte 15 back to byte 0, so the number's low byte lands last; this is the inverse
    // of toNumber.
    for (int i = 15; i >= 0; --i) {
        result.addr.s6_addr[i] = static_cast<unsigned char>(n & 0xff);
        n >>= 8;
    }
    return result;
}

} // namespace

ip6addr ip6addr::operator&(const ip6addr& other) const
{
    ip6addr result;
    for (int i = 0; i < 16; ++i)
        result.addr.s6_addr[i] = addr.s6_addr[i] & other.addr.s6_addr[i];
    return result;
}

ip6addr ip6addr::operator|(const ip6addr& other) const
{
    ip6addr result;
    for (int i = 0; i < 16; ++i)
        result.addr.s6_addr[i] = addr.s6_addr[i] | other.addr.s6_addr[i];
    return result;
}

ip6addr ip6addr::operator~() const
{
    ip6addr result;
    for (int i = 0; i < 16; ++i)
        result.addr.s6_addr[i] = static_cast<unsigned char>(~addr.s6_addr[i]);
    return result;
}

ip6addr ip6addr::operator>>(const int& count) const
{
    if (count <= 0) return *this;
    // Shifting an unsigned __int128 by 128 or more is undefined in C++, so those counts return
    // zero here.
    if (count >= 128) return ip6addr{};
    return fromNumber(toNumber(addr) >> count);
}

ip6addr ip6addr::operator<<(const int& count) const
{
    if (count <= 0) return *this;
    if (count >= 128) return ip6addr{};
    // Bits moved past the top are dropped: ::1 << 127 is 8000::, and one more bit would leave
    // zero.
    return fromNumber(toNumber(addr) << count);
}

bool ip6addr::operator==(const ip6addr& other) const
{
    return memcmp(addr.s6_addr, other.addr.s6_addr, 16) == 0;
}

bool ip6addr::operator<(const ip6addr& other) const
{
    return memcmp(addr.s6_addr, other.addr.s6_addr, 16) < 0;
}

ip6addr::operator bool() const
{
    return !(*this == IPV6_UNDEFINED_ADDR);
}

void ip6addr::reset()
{
    addr = in6_addr{};
}

bool ip6addr::fromString(const std::string& text)
{
    return inet_pton(AF_INET6, text.c_str(), &addr) == 1;
}

char* ip6addr::toStringBuffer(char* buffer, size_t size, bool full, bool emptyIfZero) const
{
    if (buffer == nullptr || size == 0) return buffer;
    buffer[0] = '\0';
    if (emptyIfZero && !*this) return buffer;
    const unsigned char* b = addr.s6_addr;
    if (full) {
        // The full form is written only when the buffer holds all 40 bytes; a smaller buffer is
        // left holding the empty text.
        if (size < MIN_STR_SIZE) return buffer;
        snprintfx(buffer, size, "%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x",
                  b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
        return buffer;
    }
    // inet_ntop fails when the buffer is too short for the compressed text.
    if (inet_ntop(AF_INET6, &addr, buffer, static_cast<socklen_t>(size)) != nullptr) return buffer;
    buffer[0] = '\0';
    if (size >= MIN_STR_SIZE) {
        // The fallback needs room for 40 bytes. It prints eight hex groups with no leading zeros
        // and no "::", so 1::2 becomes 1:0:0:0:0:0:0:2.
        auto group = [b](int i) { return static_cast<unsigned>(b[2 * i] << 8 | b[2 * i + 1]); };
        snprintfx(buffer, size, "%x:%x:%x:%x:%x:%x:%x:%x", group(0), group(1), group(2), group(3), group(4),
                  group(5), group(6), group(7));
    }
    return buffer;
}

std::string& ip6addr::toString(std::string& out, bool full, bool emptyIfZero) const
{
    char buffer[64];
    out = toStringBuffer(buffer, sizeof buffer, full, emptyIfZero);
    return out;
}

} // namespace zanto::utils
