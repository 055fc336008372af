/*
 * Keeps an IPv4 or IPv6 socket address in one sockaddr_storage and provides parsing, numeric and
 * resolved text, masks, ordering and classification for it. IPAddress reaches the storage through
 * its v4() and v6() views. The friend structs IPv4Address and IPv6Address do the family-specific
 * work, and each of their creators zeroes the whole storage before writing family and address, so
 * port and padding start at zero. The host-order IPv4 rules in the anonymous namespace serve both
 * plain IPv4 values and IPv6 values carrying an IPv4 address in their last four bytes.
 * Mixed-family comparisons widen the IPv4 side to IPv6 first.
 */
#include "utils/net/ip_address.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace zanto::utils {

namespace {

// The rules for IPv4 addresses as host-order numbers.
bool v4Unspecified(uint32_t a)
{
    return a == 0;
}
bool v4None(uint32_t a)
{
    return a == 0xffffffffu;
}
bool v4Loopback(uint32_t a)
{
    return a == 0x7f000001u;
}
bool v4LinkLocal(uint32_t a)
{
    return (a & 0xffff0000u) == 0xa9fe0000u;
}
bool v4Local(uint32_t a)
{
    return (a & 0xff000000u) == 0x0a000000u || (a & 0xfff00000u) == 0xac100000u ||
           (a & 0xffff0000u) == 0xc0a80000u || v4LinkLocal(a) || v4Loopback(a);
}

const sockaddr_in& asV4(const sockaddr_storage& s)
{
    return *reinterpret_cast<const sockaddr_in*>(&s);
}

const sockaddr_in6& asV6(const sockaddr_storage& s)
{
    return *reinterpret_cast<const sockaddr_in6*>(&s);
}

uint32_t hostOrderV4(const sockaddr_storage& s)
{
    return ntohl(asV4(s).sin_addr.s_addr);
}

// The last four bytes of an IPv6 address as a host-order IPv4 number.
uint32_t lastFourBytes(const in6_addr& a)
{
    const unsigned char* b = a.s6_addr;
    return static_cast<uint32_t>(b[12]) << 24 | static_cast<uint32_t>(b[13]) << 16 |
           static_cast<uint32_t>(b[14]) << 8 | b[15];
}

bool firstBytesZero(const in6_addr& a, int count)
{
    for (int i = 0; i < count; ++i)
        if (a.s6_addr[i] != 0) return false;
    return true;
}

bool carriesIPv4(const in6_addr& a)
{
    // Both accepted forms need the first ten bytes zero; bytes 10 and 11 then choose between
    // ::ffff:a.b.c.d and ::a.b.c.d.
    if (!firstBytesZero(a, 10)) return false;
    if (a.s6_addr[10] == 0xff && a.s6_addr[11] == 0xff) return true; // mapped
    if (a.s6_addr[10] != 0 || a.s6_addr[11] != 0) return false;
    uint32_t v4 = lastFourBytes(a); // compatible
    return v4 != 0 && v4 != 1;
}

bool isLinkLocal6(const in6_addr& a)
{
    // First byte 0xfe and the top two bits of the second byte equal to 10, so fe80 through febf
    // match.
    return a.s6_addr[0] == 0xfe && (a.s6_addr[1] & 0xc0) == 0x80;
}

bool allOnes(const in6_addr& a)
{
    for (unsigned char b : a.s6_addr)
        if (b != 0xff) return false;
    return true;
}

bool sameV6(const sockaddr_in6& a, const sockaddr_in6& b)
{
    if (memcmp(&a.sin6_addr, &b.sin6_addr, 16) != 0) return false;
    // Scope ids only decide for link-local addresses where both sides set one; a zero scope on
    // either side matches any scope, and other addresses ignore scope entirely.
    if (isLinkLocal6(a.sin6_addr) && a.sin6_scope_id != 0 && b.sin6_scope_id != 0)
        return a.sin6_scope_id == b.sin6_scope_id;
    return true;
}

struct AddrInfoDeleter {
    // Lets unique_ptr release the getaddrinfo list on every return path of the lookup loop.
    void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

} // namespace

IPAddress::IPAddress()
{
    IPv4Address::createFromNoneAddress(this);
}

// ---- creation ----

bool IPAddress::createFromStringUtil(IPAddress& ip, const char* text, bool numericOnly)
{
    if (text == nullptr) return false;
    // SOCK_STREAM keeps the resolver from listing each address once per socket type, and AF_UNSPEC
    // lets both families through. With numericOnly, AI_NUMERICHOST makes names such as localhost
    // fail instead of being looked up.
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_family = AF_UNSPEC;
    if (numericOnly) hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* result = nullptr;
    if (getaddrinfo(text, nullptr, &hints, &result) != 0) return false;
    std::unique_ptr<addrinfo, AddrInfoDeleter> list(result);
    // The first IPv4 or IPv6 entry wins. Other families and addresses larger than the storage are
    // skipped. If none qualifies, ip is never written and false is returned.
    for (const addrinfo* entry = result; entry; entry = entry->ai_next) {
        if ((entry->ai_family != AF_INET && entry->ai_family != AF_INET6) ||
            entry->ai_addrlen > sockaddrStorageSize)
            continue;
        // Start from zeros so that nothing of the previous value stays behind the address.
        ip.storage = sockaddr_storage{};
        memcpy(&ip.storage, entry->ai_addr, entry->ai_addrlen);
        // Taking the family from the entry keeps isIPv4 and isIPv6 in line with what the resolver
        // reported.
        ip.storage.ss_family = static_cast<sa_family_t>(entry->ai_family);
        return true;
    }
    return false;
}

bool IPAddress::createFromString(IPAddress& ip, const char* text)
{
    return createFromStringUtil(ip, text, true);
}

bool IPAddress::createFromString(IPAddress& ip, const std::string& text)
{
    return createFromStringUtil(ip, text.c_str(), true);
}

IPAddress IPAddress::createFromString(const char* text)
{
    IPAddress ip;
    createFromString(ip, text);
    return ip;
}

IPAddress IPAddress::createFromString(const std::string& text)
{
    return createFromString(text.c_str());
}

bool IPAddress::createFromHostname(IPAddress& ip, const char* text)
{
    return createFromStringUtil(ip, text, false);
}

IPAddress IPAddress::createFromHostname(const char* text)
{
    IPAddress ip;
    createFromHostname(ip, text);
    return ip;
}

bool IPAddress::createFromSocketGetLocalPoint(IPAddress& ip, int fd)
{
    // The result goes into a local first, so ip keeps its old value when getsockname fails. Any
    // family is stored, AF_UNIX included, which then answers neither isIPv4 nor isIPv6.
    sockaddr_storage s{};
    socklen_t length = sockaddrStorageSize;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&s), &length) != 0) return false;
    ip.storage = s;
    return true;
}

bool IPAddress::createFromSocketGetRemotePoint(IPAddress& ip, int fd)
{
    sockaddr_storage s{};
    socklen_t length = sockaddrStorageSize;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&s), &length) != 0) return false;
    ip.storage = s;
    return true;
}

// Taken whole, so scope id and padding come along and later affect isSame and link-local equality.
bool IPAddress::createFrom_sockaddr_storage(IPAddress& ip, const sockaddr_storage& storage)
{
    ip.storage = storage;
    return true;
}

bool IPAddress::createFromInet4Address(IPAddress& ip, const Inet4Address& address)
{
    return IPv4Address::createFrom_ipaddr(&ip, address.getAddressNet());
}

IPAddress IPAddress::createFromInet4Address(const Inet4Address& address)
{
    IPAddress ip;
    createFromInet4Address(ip, address);
    return ip;
}

bool IPAddress::createFrom_ipaddr(IPAddress& ip, uint32_t netOrderAddress)
{
    return IPv4Address::createFrom_ipaddr(&ip, netOrderAddress);
}

IPAddress IPAddress::createFrom_ipaddr(uint32_t netOrderAddress)
{
    IPAddress ip;
    createFrom_ipaddr(ip, netOrderAddress);
    return ip;
}

bool IPAddress::createFrom_inet_addr(IPAddress& ip, const char* text)
{
    in_addr parsed{};
    // inet_pton accepts only the four-part dotted form, so 10.1.2 is refused here. ip is written
    // only after a successful parse.
    if (text == nullptr || inet_pton(AF_INET, text, &parsed) != 1) return false;
    return IPv4Address::createFrom_ipaddr(&ip, parsed.s_addr);
}

IPAddress IPAddress::createFrom_inet_addr(const char* text)
{
    IPAddress ip;
    createFrom_inet_addr(ip, text);
    return ip;
}

IPAddress IPAddress::createFrom_ipaddr_port(uint32_t netOrderAddress, uint16_t hostOrderPort)
{
    IPAddress ip;
    IPv4Address::createFrom_ipaddr(&ip, netOrderAddress);
    // The port is set after the address because createFrom_ipaddr zeroes the whole storage, port
    // included.
    ip.setPort(hostOrderPort);
    return ip;
}

IPAddress IPAddress::createFrom_ip6addr(const in6_addr& address)
{
    IPAddress ip;
    IPv6Address::createFrom_ip6addr(&ip, address);
    return ip;
}

IPAddress IPAddress::createFromUnspecifiedAddress()
{
    IPAddress ip;
    IPv4Address::createFromUnspecifiedAddress(&ip);
    return ip;
}

bool IPAddress::createFromPrefixOrMask(IPAddress& ip, const char* text)
{
    if (text == nullptr) return false;
    // A dot among the first four characters sends the text down the address route, as in
    // 255.0.0.0. Anything else is read as a decimal prefix length, so a colon-only text such as
    // ffff:: reaches strtol, which stops at once and refuses it.
    if (memchr(text, '.', strnlen(text, 4)) != nullptr) {
        if (!createFromString(ip, text)) return false;
        return ip.isIPv4() ? IPv4Address::isValidNetworkMask(&ip) : true;
    }
    char* end = nullptr;
    errno = 0;
    // strtol skips leading blanks and stops at the first non-digit, so " 8 trailing" reads as 8.
    // errno is cleared first so that ERANGE reflects only this call's overflow.
    long length = strtol(text, &end, 10);
    if (end == text || errno == ERANGE) return false;
    if (length < 1 || length > 128) return false;
    // A prefix length always builds an IPv6 mask, even 24, which gives ffff:ff00::.
    return IPv6Address::createFromPrefixLength(&ip, static_cast<int>(length));
}

// ---- access ----

bool IPAddress::isIPv4() const
{
    return storage.ss_family == AF_INET;
}

bool IPAddress::isIPv6() const
{
    return storage.ss_family == AF_INET6;
}

uint32_t IPAddress::get_ipaddr() const
{
    return isIPv4() ? v4().sin_addr.s_addr : 0;
}

uint32_t IPAddress::getAddressNet() const
{
    return isIPv4() ? ntohl(v4().sin_addr.s_addr) : 0;
}

Inet4Address IPAddress::getInet4Address() const
{
    return Inet4Address(getAddressNet());
}

in6_addr IPAddress::get_ip6addr() const
{
    return isIPv6() ? v6().sin6_addr : in6addr_any;
}

uint16_t IPAddress::getPort() const
{
    if (isIPv4()) return ntohs(v4().sin_port);
    if (isIPv6()) return ntohs(v6().sin6_port);
    return 0;
}

void IPAddress::setPort(uint16_t hostOrderPort)
{
    // The port is converted to network order here, then setPortTinyDB writes it into the matching
    // family view; for any other family nothing is written.
    setPortTinyDB(htons(hostOrderPort));
}

void IPAddress::setPortTinyDB(uint16_t netOrderPort)
{
    if (isIPv4()) v4().sin_port = netOrderPort;
    if (isIPv6()) v6().sin6_port = netOrderPort;
}

// This length is what getnameinfo and connect receive. A family other than IPv4 or IPv6 reports
// the whole 128-byte storage.
size_t IPAddress::getlen_sockaddr() const
{
    if (isIPv4()) return sizeof(sockaddr_in);
    if (isIPv6()) return sizeof(sockaddr_in6);
    return sockaddrStorageSize;
}

bool IPAddress::isIPv4OrMapped() const
{
    return isIPv4() || (isIPv6() && IPv6Address::isMappedFromIPv4(storage));
}

IPAddress IPAddress::asIPv4() const
{
    // Anything not IPv6 comes back as is. For IPv6, the last four bytes become the IPv4 address
    // whether or not the address carries one, and the port is kept.
    if (!isIPv6()) return *this;
    IPAddress ip;
    IPv4Address::createFromIPv6(&ip, *this);
    return ip;
}

IPAddress IPAddress::asIPv6() const
{
    if (!isIPv4()) return *this;
    IPAddress ip;
    IPv6Address::createFromIPv4(&ip, *this);
    return ip;
}

// ---- text ----

bool IPAddress::formatNumeric(std::string& out, bool withPort) const
{
    const IPAddress* source = this;
    IPAddress carried;
    if (isIPv6() && IPv6Address::isMappedFromIPv4(storage)) {
        carried = asIPv4();
        source = &carried;
    }
    char host[1025];
    char service[32];
    // The numeric flags keep getnameinfo from resolving names. When it fails, as for AF_PACKET
    // storage, false is returned and out is left untouched.
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&source->storage),
                    static_cast<socklen_t>(source->getlen_sockaddr()), host, sizeof host, service,
                    sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return false;
    // Brackets only around IPv6 text, so the port's colon cannot be confused with the address's
    // own colons.
    if (!withPort)
        out = host;
    else if (source->isIPv6())
        out = std::string("[") + host + "]:" + service;
    else
        out = std::string(host) + ":" + service;
    return true;
}

void IPAddress::getAddressAsString(std::string& out) const
{
    formatNumeric(out, false);
}

std::string IPAddress::getAddressAsString() const
{
    std::string out;
    // out starts empty, so a failed format returns the empty string.
    formatNumeric(out, false);
    return out;
}

void IPAddress::getAddressAndPortAsString(std::string& out) const
{
    formatNumeric(out, true);
}

std::string IPAddress::getAddressAndPortAsString() const
{
    std::string out;
    formatNumeric(out, true);
    return out;
}

std::string IPAddress::getHostName() const
{
    char host[1025];
    // NI_NAMEREQD makes getnameinfo fail when no name exists instead of returning numeric text;
    // the fallback below then supplies the numeric form.
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&storage), static_cast<socklen_t>(getlen_sockaddr()),
                    host, sizeof host, nullptr, 0, NI_NAMEREQD) == 0)
        return host;
    return getAddressAsString();
}

void IPAddress::getUniqueLocalAddresses(std::vector<std::string>& out)
{
    // Appends the IPv4 list and then the IPv6 list to whatever out already holds.
    IPv4Address::getUniqueLocalAddresses(out);
    IPv6Address::getUniqueLocalAddresses(out);
}

// ---- classification ----

bool IPAddress::isUnspecifiedAddress() const
{
    // Each family test checks ss_family first, so at most one side can be true for a given value.
    return IPv4Address::isUnspecifiedAddress(storage) || IPv6Address::isUnspecifiedAddress(storage);
}

bool IPAddress::isNoneAddress() const
{
    return IPv4Address::isNoneAddress(storage) || IPv6Address::isNoneAddress(storage);
}

bool IPAddress::isLoopbackAddress() const
{
    return IPv4Address::isLoopbackAddress(storage) || IPv6Address::isLoopbackAddress(storage);
}

bool IPAddress::isLocalAddress() const
{
    return IPv4Address::isLocalAddress(storage) || IPv6Address::isLocalAddress(storage);
}

// ---- arithmetic and comparison ----

bool IPAddress::applyMask(const IPAddress& mask)
{
    if (isIPv4() && mask.isIPv4()) {
        uint32_t masked = v4().sin_addr.s_addr & mask.v4().sin_addr.s_addr;
        return IPv4Address::createFrom_ipaddr(this, masked);
    }
    if (isIPv6() && mask.isIPv6()) {
        in6_addr masked;
        for (int i = 0; i < 16; ++i)
            masked.s6_addr[i] = v6().sin6_addr.s6_addr[i] & mask.v6().sin6_addr.s6_addr[i];
        return IPv6Address::createFrom_ip6addr(this, masked);
    }
    if (isIPv6() && mask.isIPv4()) {
        IPAddress narrowed = asIPv4();
        narrowed.applyMask(mask);
        return IPv6Address::createFromIPv4(this, narrowed);
    }
    return false;
}

IPAddress IPAddress::operator~() const
{
    IPAddress result;
    if (isIPv4()) {
        IPv4Address::createFrom_ipaddr(&result, ~v4().sin_addr.s_addr);
    } else if (isIPv6()) {
        in6_addr inverted;
        for (int i = 0; i < 16; ++i)
            inverted.s6_addr[i] = static_cast<unsigned char>(~v6().sin6_addr.s6_addr[i]);
        IPv6Address::createFrom_ip6addr(&result, inverted);
    }
    return result;
}

bool IPAddress::operator==(const IPAddress& other) const
{
    // Ports never take part. A shared family other than IPv4 goes through sameV6, so the
    // link-local scope rule applies.
    if (storage.ss_family == other.storage.ss_family) {
        if (isIPv4()) return v4().sin_addr.s_addr == other.v4().sin_addr.s_addr;
        return sameV6(v6(), other.v6());
    }
    IPAddress a = asIPv6(), b = other.asIPv6();
    return a.isIPv6() && b.isIPv6() && sameV6(a.v6(), b.v6());
}

bool IPAddress::operator<(const IPAddress& other) const
{
    if (storage.ss_family == other.storage.ss_family) {
        if (isIPv4()) return getAddressNet() < other.getAddressNet();
        if (isIPv6()) return memcmp(&v6().sin6_addr, &other.v6().sin6_addr, 16) < 0;
        return false;
    }
    // Mixed families compare widened bytes. When a side is not IP and cannot be widened, the
    // ss_family numbers decide.
    IPAddress a = asIPv6(), b = other.asIPv6();
    if (a.isIPv6() && b.isIPv6()) return memcmp(&a.v6().sin6_addr, &b.v6().sin6_addr, 16) < 0;
    return storage.ss_family < other.storage.ss_family;
}

bool IPAddress::isSame(const sockaddr_storage& a, const sockaddr_storage& b)
{
    // All 128 bytes count, port, scope id and padding included; the creators here zero storage
    // first so padding does not differ between equal values they build.
    return memcmp(&a, &b, sizeof a) == 0;
}

// ---- IPv4Address ----

bool IPv4Address::createFrom_ipaddr(IPAddress* ip, uint32_t netOrderAddress)
{
    // Zeroing first clears the port, padding and any fields left from an earlier IPv6 value.
    ip->storage = sockaddr_storage{};
    ip->v4().sin_family = AF_INET;
    ip->v4().sin_addr.s_addr = netOrderAddress;
    return true;
}

bool IPv4Address::createFromNoneAddress(IPAddress* ip)
{
    // The INADDR_ constants are host order, hence htonl before storing.
    return createFrom_ipaddr(ip, htonl(INADDR_NONE));
}

bool IPv4Address::createFromUnspecifiedAddress(IPAddress* ip)
{
    return createFrom_ipaddr(ip, htonl(INADDR_ANY));
}

bool IPv4Address::createFromLoopbackAddress(IPAddress* ip)
{
    return createFrom_ipaddr(ip, htonl(INADDR_LOOPBACK));
}

bool IPv4Address::createFromIPv6(IPAddress* ip, const IPAddress& source)
{
    // Port and address are read before ip is rewritten, so ip may be the same object as source.
    uint16_t port = source.getPort();
    createFrom_ipaddr(ip, htonl(lastFourBytes(source.v6().sin6_addr)));
    ip->setPort(port);
    return true;
}

bool IPv4Address::isUnspecifiedAddress(const sockaddr_storage& s)
{
    return s.ss_family == AF_INET && v4Unspecified(hostOrderV4(s));
}

bool IPv4Address::isNoneAddress(const sockaddr_storage& s)
{
    return s.ss_family == AF_INET && v4None(hostOrderV4(s));
}

bool IPv4Address::isLoopbackAddress(const sockaddr_storage& s)
{
    return s.ss_family == AF_INET && v4Loopback(hostOrderV4(s));
}

bool IPv4Address::isLocalAddress(const sockaddr_storage& s)
{
    return s.ss_family == AF_INET && v4Local(hostOrderV4(s));
}

bool IPv4Address::isLinkLocalAddress(const sockaddr_storage& s)
{
    return s.ss_family == AF_INET && v4LinkLocal(hostOrderV4(s));
}

bool IPv4Address::isValidNetworkMask(const IPAddress* ip)
{
    if (!ip->isIPv4()) return true;
    uint32_t mask = ip->getAddressNet();
    uint32_t hostBits = ~mask;
    return mask != 0xffffffffu && (hostBits & (hostBits + 1)) == 0;
}

bool IPv4Address::isSame(const sockaddr_storage& a, const sockaddr_storage& b)
{
    return asV4(a).sin_addr.s_addr == asV4(b).sin_addr.s_addr;
}

void IPv4Address::getUniqueLocalAddresses(std::vector<std::string>& out)
{
    out.insert(out.end(),
               {"10.0.0.0/255.0.0.0", "172.16.0.0/255.240.0.0", "192.168.0.0/255.255.0.0", "127.0.0.1"});
}

// ---- IPv6Address ----

bool IPv6Address::createFrom_ip6addr(IPAddress* ip, const in6_addr& address)
{
    ip->storage = sockaddr_storage{};
    ip->v6().sin6_family = AF_INET6;
    ip->v6().sin6_addr = address;
    return true;
}

bool IPv6Address::createFromNoneAddress(IPAddress* ip)
{
    in6_addr ones;
    memset(&ones, 0xff, sizeof ones);
    return createFrom_ip6addr(ip, ones);
}

bool IPv6Address::createFromUnspecifiedAddress(IPAddress* ip)
{
    return createFrom_ip6addr(ip, in6addr_any);
}

bool IPv6Address::createFromLoopbackAddress(IPAddress* ip)
{
    return createFrom_ip6addr(ip, in6addr_loopback);
}

bool IPv6Address::createFromIPv4(IPAddress* ip, const IPAddress& source)
{
    // Both values are read before ip is written, so ip may alias source; v4 is a host-order
    // number.
    uint16_t port = source.getPort();
    uint32_t v4 = source.getAddressNet();
    if (v4None(v4)) {
        createFromNoneAddress(ip);
    } else {
        in6_addr widened = in6addr_any;
        if (!v4Unspecified(v4)) {
            // Bytes 10 and 11 set to 0xff give ::ffff:a.b.c.d, and htonl turns the host-order
            // value back into bytes for positions 12 to 15.
            widened.s6_addr[10] = widened.s6_addr[11] = 0xff;
            uint32_t net = htonl(v4);
            memcpy(&widened.s6_addr[12], &net, 4);
        }
        createFrom_ip6addr(ip, widened);
    }
    ip->setPort(port);
    return true;
}

bool IPv6Address::createFromPrefixLength(IPAddress* ip, int length)
{
    if (length < 1 || length > 128) return false;
    in6_addr mask = in6addr_any;
    // For 63: 7 full bytes of 0xff, then 63 % 8 = 7 gives 0xff << 1, truncated to 0xfe, so the
    // result is ffff:ffff:ffff:fffe::. For 128 there are 16 full bytes and no remainder, so index
    // 16 is never written.
    int fullBytes = length / 8;
    memset(mask.s6_addr, 0xff, static_cast<size_t>(fullBytes));
    if (length % 8) mask.s6_addr[fullBytes] = static_cast<unsigned char>(0xff << (8 - length % 8));
    return createFrom_ip6addr(ip, mask);
}

bool IPv6Address::isMappedFromIPv4(const sockaddr_storage& s)
{
    return s.ss_family == AF_INET6 && carriesIPv4(asV6(s).sin6_addr);
}

bool IPv6Address::isUnspecifiedAddressIPv4Mapped(const sockaddr_storage& s)
{
    return isMappedFromIPv4(s) && v4Unspecified(lastFourBytes(asV6(s).sin6_addr));
}

bool IPv6Address::isNoneAddressIPv4Mapped(const sockaddr_storage& s)
{
    return isMappedFromIPv4(s) && v4None(lastFourBytes(asV6(s).sin6_addr));
}

bool IPv6Address::isLoopbackAddressIPv4Mapped(const sockaddr_storage& s)
{
    return isMappedFromIPv4(s) && v4Loopback(lastFourBytes(asV6(s).sin6_addr));
}

bool IPv6Address::isLocalAddressIPv4Mapped(const sockaddr_storage& s)
{
    return isMappedFromIPv4(s) && v4Local(lastFourBytes(asV6(s).sin6_addr));
}

bool IPv6Address::isUnspecifiedAddress(const sockaddr_storage& s)
{
    if (s.ss_family != AF_INET6) return false;
    return IN6_IS_ADDR_UNSPECIFIED(&asV6(s).sin6_addr) || isUnspecifiedAddressIPv4Mapped(s);
}

bool IPv6Address::isNoneAddress(const sockaddr_storage& s)
{
    if (s.ss_family != AF_INET6) return false;
    return allOnes(asV6(s).sin6_addr) || isNoneAddressIPv4Mapped(s);
}

bool IPv6Address::isLoopbackAddress(const sockaddr_storage& s)
{
    if (s.ss_family != AF_INET6) return false;
    return IN6_IS_ADDR_LOOPBACK(&asV6(s).sin6_addr) || isLoopbackAddressIPv4Mapped(s);
}

bool IPv6Address::isLocalAddress(const sockaddr_storage& s)
{
    if (s.ss_family != AF_INET6) return false;
    // Link-local and site-local are matched together by a first byte of 0xfe and the second byte's
    // top bit, so febf::1 and fec0::1 count while fc00::1 does not.
    const in6_addr& a = asV6(s).sin6_addr;
    bool siteOrLinkLocal = a.s6_addr[0] == 0xfe && (a.s6_addr[1] & 0x80) == 0x80; // fe80::/10, fec0::/10
    return siteOrLinkLocal || IN6_IS_ADDR_LOOPBACK(&a) || isLocalAddressIPv4Mapped(s);
}

bool IPv6Address::isSame(const sockaddr_storage& a, const sockaddr_storage& b)
{
    return sameV6(asV6(a), asV6(b));
}

void IPv6Address::getUniqueLocalAddresses(std::vector<std::string>& out)
{
    // Appended after whatever out holds; IPAddress::getUniqueLocalAddresses calls this after the
    // IPv4 list.
    out.insert(out.end(), {"fc00::/7", "fe80::/10", "::1"});
}

} // namespace zanto::utils
