/*
 * Builds IPv4 endpoints either from an address and a port or by parsing and resolving a URL text,
 * and keeps a sockaddr_in that is built on demand. The setters, assignFromUrl and assignment each
 * clear sockAddrValid, and getSockAddr rebuilds the structure whenever that flag is clear, so what
 * it returns follows the latest values. Copies never share a structure: the copy constructor
 * leaves the cache empty and assignment marks it stale.
 */
#include "utils/net/inet_socket_address.h"

#include "utils/net/url.h"

#include <arpa/inet.h>
#include <netdb.h>

namespace zanto::utils {

InetSocketAddress::InetSocketAddress() = default;

InetSocketAddress::InetSocketAddress(const Inet4Address& a, uint32_t p) : address(a), port(p) {}

InetSocketAddress::InetSocketAddress(const std::string& hostAndPort)
{
    Url url(hostAndPort);
    assignFromUrl(url);
}

InetSocketAddress::InetSocketAddress(const Url& url)
{
    // assignFromUrl takes a non-const Url, so the const argument is copied first.
    Url copy(url);
    assignFromUrl(copy);
}

InetSocketAddress::InetSocketAddress(const InetSocketAddress& other)
    : address(other.address), port(other.port)
{
}

InetSocketAddress& InetSocketAddress::operator=(const InetSocketAddress& other)
{
    address = other.address;
    port = other.port;
    // The target keeps its own cache but marks it stale, so its next getSockAddr builds a fresh
    // structure instead of sharing the source's.
    sockAddrValid = false;
    return *this;
}

InetSocketAddress::~InetSocketAddress() = default;

void InetSocketAddress::assignFromUrl(Url& url)
{
    // The text is kept before resolving, so the error message shows what the caller gave.
    const std::string text = url.getText();
    // A name that does not resolve throws from here.
    if (!url.resolve(true)) {
        // The only other failure is a port text that is neither a number nor a
        // service; an address of 0.0.0.0:0 in its place would look like success.
        throw CantResolveException("Cant resolve host: " + text + " (error " + gai_strerror(EAI_SERVICE) +
                                   ")");
    }
    port = url.getPortNumber();
    address = url.getIP4();
    sockAddrValid = false;
}

void InetSocketAddress::setPort(uint32_t newPort)
{
    port = newPort;
    sockAddrValid = false;
}

void InetSocketAddress::setAddress(const Inet4Address& newAddress)
{
    address = newAddress;
    sockAddrValid = false;
}

sockaddr_in* InetSocketAddress::getSockAddr()
{
    if (!sockAddrValid || !sockAddrCache) {
        // Each rebuild allocates a new structure, and replacing the cache frees the old one, so a
        // pointer from an earlier call does not outlive a change.
        auto fresh = std::make_unique<sockaddr_in>();
        fresh->sin_family = AF_INET;
        // getPortNet keeps only the low 16 bits, so a port of 65616 goes out as 80.
        fresh->sin_port = getPortNet();
        fresh->sin_addr.s_addr = address.getAddressNet();
        sockAddrCache = std::move(fresh);
        sockAddrValid = true;
    }
    return sockAddrCache.get();
}

void InetSocketAddress::clear()
{
    address = Inet4Address();
    port = 0;
    // Unlike the setters, clear also frees the cached structure.
    sockAddrCache.reset();
    sockAddrValid = false;
}

InetSSLSocketAddress::InetSSLSocketAddress(const Url& url, const std::string& key, const std::string& cert)
    : InetSocketAddress(url), keyFile(key), certFile(cert)
{
}

InetSSLSocketAddress::InetSSLSocketAddress(const Inet4Address& a, uint32_t p, const std::string& key,
                                           const std::string& cert)
    : InetSocketAddress(a, p), keyFile(key), certFile(cert)
{
}

InetSSLSocketAddress::InetSSLSocketAddress(const std::string& hostAndPort, const std::string& key,
                                           const std::string& cert)
    : InetSocketAddress(hostAndPort), keyFile(key), certFile(cert)
{
}

} // namespace zanto::utils
