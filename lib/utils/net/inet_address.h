// Value types for one IP address with an optional host name, and the exception
// that name resolution raises. Inet4Address is what URLs and socket addresses
// resolve to; the host name is a cache filled once by getHostName.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <locale>
#include <stdexcept>
#include <string>

namespace zanto::utils {

class CantResolveException : public std::runtime_error {
public:
    explicit CantResolveException(const std::string& message) : std::runtime_error(message) {}
};

class InetAddress {
public:
    virtual std::ostream& write(std::ostream& out) const = 0;
    // Resolves the name on first use; throws CantResolveException.
    virtual std::string getHostName() const = 0;
    virtual ~InetAddress() = default;

    std::string toString() const;

protected:
    InetAddress() = default;
    InetAddress(const InetAddress&) = default;
    InetAddress& operator=(const InetAddress&) = default;
};

std::ostream& operator<<(std::ostream& out, const InetAddress& address);

class Inet4Address : public InetAddress {
public:
    Inet4Address() = default;
    explicit Inet4Address(uint32_t hostOrderAddress) : address(hostOrderAddress) {}
    Inet4Address(uint32_t hostOrderAddress, const std::string& name)
        : address(hostOrderAddress), hostName(name), hostNameSet(true)
    {
    }
    Inet4Address(const Inet4Address&) = default;
    Inet4Address& operator=(const Inet4Address&) = default;

    // A dotted quad is converted without asking the resolver; other names go to
    // getaddrinfo (IPv4 only). Throws CantResolveException.
    static Inet4Address getByName(const std::string& name);
    // Exactly four groups of one to three digits, each at most 255.
    static bool hostIsIp(const std::string& text);
    // Reverse lookup of a dotted text; false when it is no address or has no name.
    static bool ipToHostName(const std::string& dotted, std::string& name);

    std::string getHostName() const override;
    uint32_t getAddressNet() const;
    std::ostream& write(std::ostream& out) const override;

private:
    uint32_t address = 0; // host byte order
    mutable std::string hostName;
    mutable bool hostNameSet = false;
};

class Inet6Address : public InetAddress {
public:
    Inet6Address() : address(in6addr_any) {}
    explicit Inet6Address(const in6_addr& a) : address(a) {}
    Inet6Address(const in6_addr& a, const std::string& name) : address(a), hostName(name), hostNameSet(true)
    {
    }
    Inet6Address(const Inet6Address&) = default;
    Inet6Address& operator=(const Inet6Address&) = default;

    static Inet6Address getByName(const std::string& name);
    static bool hostIsIp(const std::string&) { return false; }

    std::string getHostName() const override;
    in6_addr getAddressNet() const { return address; }
    std::ostream& write(std::ostream& out) const override;

private:
    in6_addr address; // network byte order
    mutable std::string hostName;
    mutable bool hostNameSet = false;
};

// Case-insensitive comparison of a string with a literal of the same length.
// Without a locale only A-Z are folded.
template <size_t N> bool iEqual(const std::string& s, const char (&literal)[N])
{
    if (s.size() != N - 1) return false;
    for (size_t i = 0; i + 1 < N; ++i) {
        auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (fold(s[i]) != fold(literal[i])) return false;
    }
    return true;
}

template <size_t N> bool iEqual(const std::string& s, const char (&literal)[N], const std::locale& locale)
{
    if (s.size() != N - 1) return false;
    for (size_t i = 0; i + 1 < N; ++i)
        if (std::tolower(s[i], locale) != std::tolower(literal[i], locale)) return false;
    return true;
}

} // namespace zanto::utils
