// IPAddress: an IPv4 or IPv6 socket address held in a sockaddr_storage (Linux
// layout), with parsing, text forms, masks, comparisons and classification.
// IPv4Address and IPv6Address group the static operations on the same storage.
// An IPv4 address compares with an IPv6 one through its widened form:
// 0.0.0.0 as ::, 255.255.255.255 as all ones, any other a.b.c.d as ::ffff:a.b.c.d.
#pragma once

#include "utils/net/inet_address.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zanto::utils {

class IPAddress {
public:
    static constexpr size_t sockaddrStorageSize = 128;

    // The IPv4 none address 255.255.255.255, port 0.
    IPAddress();
    virtual ~IPAddress() = default;
    IPAddress(const IPAddress&) = default;
    IPAddress& operator=(const IPAddress&) = default;

    // Creation. The forms that take an object fill it and return true on success
    // (leaving it unchanged on failure); the value forms return the none address
    // when the input is refused.
    static bool createFromString(IPAddress& ip, const char* text); // numeric only
    static bool createFromString(IPAddress& ip, const std::string& text);
    static IPAddress createFromString(const char* text);
    static IPAddress createFromString(const std::string& text);
    static bool createFromHostname(IPAddress& ip, const char* text); // names too
    static IPAddress createFromHostname(const char* text);
    static bool createFromStringUtil(IPAddress& ip, const char* text, bool numericOnly);
    static bool createFromSocketGetLocalPoint(IPAddress& ip, int fd);
    static bool createFromSocketGetRemotePoint(IPAddress& ip, int fd);
    static bool createFrom_sockaddr_storage(IPAddress& ip, const sockaddr_storage& storage);
    static bool createFromInet4Address(IPAddress& ip, const Inet4Address& address);
    static IPAddress createFromInet4Address(const Inet4Address& address);
    static bool createFrom_ipaddr(IPAddress& ip, uint32_t netOrderAddress);
    static IPAddress createFrom_ipaddr(uint32_t netOrderAddress);
    static bool createFrom_inet_addr(IPAddress& ip, const char* text);
    static IPAddress createFrom_inet_addr(const char* text);
    static IPAddress createFrom_ipaddr_port(uint32_t netOrderAddress, uint16_t hostOrderPort);
    static IPAddress createFrom_ip6addr(const in6_addr& address);
    static IPAddress createFromUnspecifiedAddress();
    // A dotted or colon text is a mask (IPv4 masks must be contiguous); a number
    // 1-128 is a prefix length and always yields an IPv6 mask.
    static bool createFromPrefixOrMask(IPAddress& ip, const char* text);

    // Access.
    bool isIPv4() const;
    bool isIPv6() const;
    uint32_t get_ipaddr() const;    // network order; 0 unless IPv4
    uint32_t getAddressNet() const; // the IPv4 address as a host-order number; 0 unless IPv4
    Inet4Address getInet4Address() const;
    in6_addr get_ip6addr() const; // in6addr_any unless IPv6
    uint16_t getPort() const;     // host order; 0 unless IPv4 or IPv6
    void setPort(uint16_t hostOrderPort);
    void setPortTinyDB(uint16_t netOrderPort); // stored unchanged
    sockaddr_storage get_sockaddr_storage() const { return storage; }
    static size_t getlen_sockaddr_storage() { return sockaddrStorageSize; }
    size_t getlen_sockaddr() const;
    bool isIPv4OrMapped() const;
    IPAddress asIPv4() const;
    IPAddress asIPv6() const;

    // Numeric text; an IPv6 address carrying an IPv4 one prints as the dotted quad.
    // The object forms leave out untouched when the system cannot format the address.
    void getAddressAsString(std::string& out) const;
    std::string getAddressAsString() const;
    void getAddressAndPortAsString(std::string& out) const; // "[v6]:port" or "v4:port"
    std::string getAddressAndPortAsString() const;
    // The name the resolver gives, else the numeric text.
    std::string getHostName() const;

    static void getUniqueLocalAddresses(std::vector<std::string>& out);

    // Classification (see the IPv4Address and IPv6Address forms).
    bool isUnspecifiedAddress() const;
    bool isNoneAddress() const;
    bool isLoopbackAddress() const;
    bool isLocalAddress() const;

    bool applyMask(const IPAddress& mask);
    IPAddress operator~() const;
    bool operator==(const IPAddress& other) const;
    bool operator!=(const IPAddress& other) const { return !(*this == other); }
    bool operator<(const IPAddress& other) const;
    bool operator>(const IPAddress& other) const { return !(*this < other) && !(*this == other); }
    bool operator<=(const IPAddress& other) const { return *this < other || *this == other; }
    bool operator>=(const IPAddress& other) const { return !(*this < other); }
    // All 128 bytes equal.
    static bool isSame(const sockaddr_storage& a, const sockaddr_storage& b);

private:
    friend struct IPv4Address;
    friend struct IPv6Address;

    sockaddr_in& v4() { return *reinterpret_cast<sockaddr_in*>(&storage); }
    const sockaddr_in& v4() const { return *reinterpret_cast<const sockaddr_in*>(&storage); }
    sockaddr_in6& v6() { return *reinterpret_cast<sockaddr_in6*>(&storage); }
    const sockaddr_in6& v6() const { return *reinterpret_cast<const sockaddr_in6*>(&storage); }
    bool formatNumeric(std::string& out, bool withPort) const;

    sockaddr_storage storage;
};

struct IPv4Address {
    static bool createFromNoneAddress(IPAddress* ip);
    static bool createFromUnspecifiedAddress(IPAddress* ip);
    static bool createFromLoopbackAddress(IPAddress* ip);
    static bool createFrom_ipaddr(IPAddress* ip, uint32_t netOrderAddress);
    // The last four bytes of the source's IPv6 address, with its port.
    static bool createFromIPv6(IPAddress* ip, const IPAddress& source);

    static bool isUnspecifiedAddress(const sockaddr_storage& s);
    static bool isNoneAddress(const sockaddr_storage& s);
    static bool isLoopbackAddress(const sockaddr_storage& s); // exactly 127.0.0.1
    static bool isLocalAddress(const sockaddr_storage& s);
    static bool isLinkLocalAddress(const sockaddr_storage& s);
    // Ones followed only by zeros, 255.255.255.255 excluded; non-IPv4 values are valid.
    static bool isValidNetworkMask(const IPAddress* ip);
    static bool isSame(const sockaddr_storage& a, const sockaddr_storage& b);
    static void getUniqueLocalAddresses(std::vector<std::string>& out);
};

struct IPv6Address {
    static bool createFromNoneAddress(IPAddress* ip);
    static bool createFromUnspecifiedAddress(IPAddress* ip);
    static bool createFromLoopbackAddress(IPAddress* ip);
    static bool createFrom_ip6addr(IPAddress* ip, const in6_addr& address);
    // The widened form of the IPv4 source, with its port.
    static bool createFromIPv4(IPAddress* ip, const IPAddress& source);
    static bool createFromPrefixLength(IPAddress* ip, int length);

    // IPv4-mapped (::ffff:a.b.c.d) or IPv4-compatible (::a.b.c.d, not 0.0.0.0 or 0.0.0.1).
    static bool isMappedFromIPv4(const sockaddr_storage& s);
    static bool isUnspecifiedAddressIPv4Mapped(const sockaddr_storage& s);
    static bool isNoneAddressIPv4Mapped(const sockaddr_storage& s);
    static bool isLoopbackAddressIPv4Mapped(const sockaddr_storage& s);
    static bool isLocalAddressIPv4Mapped(const sockaddr_storage& s);

    static bool isUnspecifiedAddress(const sockaddr_storage& s);
    static bool isNoneAddress(const sockaddr_storage& s);
    static bool isLoopbackAddress(const sockaddr_storage& s);
    static bool isLocalAddress(const sockaddr_storage& s);
    // The 16 bytes equal, and for link-local addresses non-zero scopes equal.
    static bool isSame(const sockaddr_storage& a, const sockaddr_storage& b);
    static void getUniqueLocalAddresses(std::vector<std::string>& out);
};

} // namespace zanto::utils
