// A plain 128-bit IPv6 address value: bit operations for masks and prefixes,
// ordering for sorted containers and routing tables, and the two text forms.
// Trivially copyable; byte 0 is the most significant.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <string>

namespace zanto::utils {

struct ip6addr {
    in6_addr addr{};

    static const ip6addr IPV6_UNDEFINED_ADDR;  // ::, the mark of an unset address
    static constexpr size_t MIN_STR_SIZE = 40; // the full form's 39 characters and NUL

    ip6addr operator&(const ip6addr& other) const;
    ip6addr operator|(const ip6addr& other) const;
    ip6addr operator~() const;
    // Logical shifts of the 128-bit number; counts outside 0-127 give zero (or, when
    // not positive, the value unchanged).
    ip6addr operator>>(const int& count) const;
    ip6addr operator<<(const int& count) const;
    bool operator==(const ip6addr& other) const;
    bool operator<(const ip6addr& other) const;
    explicit operator bool() const; // false only for ::

    void reset();
    // inet_pton (AF_INET6); true when the system accepts the text.
    bool fromString(const std::string& text);
    // full: eight groups of four digits; otherwise the system's compressed form.
    // emptyIfZero: :: gives the empty text. Always terminates a non-empty buffer.
    char* toStringBuffer(char* buffer, size_t size, bool full = false, bool emptyIfZero = false) const;
    std::string& toString(std::string& out, bool full = false, bool emptyIfZero = false) const;
};

} // namespace zanto::utils
