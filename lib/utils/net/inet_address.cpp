/*
 * Resolves names to IPv4 and IPv6 addresses and back, and prints addresses as text. Forward
 * lookups go through lookUp, a getaddrinfo wrapper whose result list is freed by AddrInfoList when
 * it leaves scope, and only the first entry of the list is used. Resolver failures become
 * CantResolveException, with a message that resolveError builds from gai_strerror. getHostName
 * fills the object's mutable name cache on its first success, so later calls and copies return the
 * stored text without a lookup. toString and operator<< both go through the virtual write.
 */
#include "utils/net/inet_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <ostream>
#include <sstream>

namespace zanto::utils {

namespace {

// Lets unique_ptr release a getaddrinfo list with freeaddrinfo, so the list is freed even when a
// caller throws early.
struct AddrInfoDeleter {
    void operator()(addrinfo* list) const { freeaddrinfo(list); }
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoDeleter>;

// getaddrinfo with the given family and flags; returns the error code.
int lookUp(const std::string& name, int family, int flags, AddrInfoList& list)
{
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_flags = flags;
    addrinfo* result = nullptr;
    int rc = getaddrinfo(name.c_str(), nullptr, &hints, &result);
    // Ownership passes to list before rc is checked, so no caller frees the list by hand.
    list.reset(result);
    return rc;
}

std::string resolveError(const char* prefix, const std::string& name, int rc)
{
    // Example: prefix "Cant resolve host: ", name "x" and EAI_NONAME give "Cant resolve host: x
    // (error ", then the system's text, then ")".
    return std::string(prefix) + name + " (error " + gai_strerror(rc) + ")";
}

} // namespace

std::string InetAddress::toString() const
{
    std::ostringstream out;
    write(out);
    return out.str();
}

std::ostream& operator<<(std::ostream& out, const InetAddress& address)
{
    return address.write(out);
}

// Scans groups of digits from left to right, building each value as it goes. Example: "1.2.3.0255"
// fails in the fourth group when a fourth digit arrives, and "1.2.3.4." fails because no digit
// follows the last dot. Leading zeros such as "010" are accepted here.
bool Inet4Address::hostIsIp(const std::string& text)
{
    int groups = 0;
    size_t i = 0;
    for (;;) {
        int digits = 0;
        unsigned value = 0;
        while (i < text.size() && isdigit(static_cast<unsigned char>(text[i]))) {
            value = value * 10 + static_cast<unsigned>(text[i] - '0');
            if (++digits > 3 || value > 255) return false;
            ++i;
        }
        if (digits == 0) return false;
        ++groups;
        // Reaching the end counts as success only after exactly four groups, so "1.2.3" is
        // refused.
        if (i == text.size()) return groups == 4;
        // A fifth group is refused here, before its dot is skipped.
        if (text[i] != '.' || groups == 4) return false;
        ++i;
    }
}

Inet4Address Inet4Address::getByName(const std::string& name)
{
    if (hostIsIp(name)) {
        in_addr parsed{};
        // The system refuses some dotted quads (leading zeros are ambiguous between
        // octal and decimal): that is an error, never the broadcast address.
        if (inet_pton(AF_INET, name.c_str(), &parsed) != 1)
            throw CantResolveException(resolveError("Cant resolve host: ", name, EAI_NONAME));
        // inet_pton stores network order, and ntohl turns it into the host order the class keeps.
        // The text itself becomes the cached name, so getHostName does no reverse lookup.
        return Inet4Address(ntohl(parsed.s_addr), name);
    }
    AddrInfoList list;
    int rc = lookUp(name, AF_INET, 0, list);
    if (rc != 0) throw CantResolveException(resolveError("Cant resolve host: ", name, rc));
    if (!list) throw CantResolveException(resolveError("Cant resolve host: ", name, EAI_NONAME));
    // Only the first entry is used; because the hints ask for AF_INET, its address is a
    // sockaddr_in.
    uint32_t net = reinterpret_cast<const sockaddr_in*>(list->ai_addr)->sin_addr.s_addr;
    // A result equal to INADDR_NONE (all bits set) is reported as a host with no address instead
    // of being returned.
    if (net == INADDR_NONE)
        throw CantResolveException(resolveError("Resolve ok. No address for host: ", name, 0));
    return Inet4Address(ntohl(net), name);
}

bool Inet4Address::ipToHostName(const std::string& dotted, std::string& name)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    // inet_aton accepts more forms than hostIsIp does, so the text need not be four decimal
    // groups.
    if (inet_aton(dotted.c_str(), &sa.sin_addr) == 0) return false;
    char host[NI_MAXHOST];
    // NI_NAMEREQD makes getnameinfo fail instead of returning the numeric text when no name
    // exists, and that failure is what gives false here.
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&sa), sizeof sa, host, sizeof host, nullptr, 0,
                    NI_NAMEREQD) != 0)
        return false;
    name = host;
    return true;
}

std::string Inet4Address::getHostName() const
{
    if (hostNameSet) return hostName;
    // The zero address gets its dotted text as its name without asking the resolver.
    if (address == 0) {
        hostName = "0.0.0.0";
        hostNameSet = true;
        return hostName;
    }
    // The dotted text is used only in the error message.
    std::string dotted = toString();
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(address);
    char host[NI_MAXHOST];
    int rc = getnameinfo(reinterpret_cast<const sockaddr*>(&sa), sizeof sa, host, sizeof host, nullptr, 0,
                         NI_NAMEREQD);
    // A failure leaves the cache unset, so the next call tries again.
    if (rc != 0) throw CantResolveException(resolveError("Can't resolve host: ", dotted, rc));
    if (!hostNameSet) {
        hostName = host;
        hostNameSet = true;
    }
    return hostName;
}

uint32_t Inet4Address::getAddressNet() const
{
    return htonl(address);
}

std::ostream& Inet4Address::write(std::ostream& out) const
{
    // Writes the most significant byte first. The numbers use the stream's own format flags, so a
    // stream set to hex prints hex groups.
    out << ((address >> 24) & 0xff) << '.' << ((address >> 16) & 0xff) << '.' << ((address >> 8) & 0xff)
        << '.' << (address & 0xff);
    return out;
}

Inet6Address Inet6Address::getByName(const std::string& name)
{
    AddrInfoList list;
    int rc = lookUp(name, AF_INET6, 0, list);
    if (rc != 0) throw CantResolveException(resolveError("Cant resolve host: ", name, rc));
    if (!list) throw CantResolveException(resolveError("Cant resolve host: ", name, EAI_NONAME));
    // The queried name is cached as the host name; only the first entry's address is copied.
    return Inet6Address(reinterpret_cast<const sockaddr_in6*>(list->ai_addr)->sin6_addr, name);
}

std::string Inet6Address::getHostName() const
{
    if (hostNameSet) return hostName;
    // The unspecified address (::) is named "::" with no lookup.
    if (IN6_IS_ADDR_UNSPECIFIED(&address)) {
        hostName = "::";
        hostNameSet = true;
        return hostName;
    }
    std::string text = toString();
    AddrInfoList list;
    // The address text is looked up forward with AI_CANONNAME. The canonical name becomes the host
    // name when the resolver gives one; otherwise the text itself is used.
    int rc = lookUp(text, AF_INET6, AI_CANONNAME, list);
    if (rc != 0) throw CantResolveException(resolveError("Cant resolve host: ", text, rc));
    if (!list) throw CantResolveException(resolveError("Cant resolve host: ", text, EAI_NONAME));
    if (!hostNameSet) {
        hostName = list->ai_canonname ? list->ai_canonname : text;
        hostNameSet = true;
    }
    return hostName;
}

std::ostream& Inet6Address::write(std::ostream& out) const
{
    char text[100];
    // If the conversion fails, nothing is written and the stream is returned as it was.
    if (inet_ntop(AF_INET6, &address, text, sizeof text) != nullptr) out << text;
    return out;
}

} // namespace zanto::utils
