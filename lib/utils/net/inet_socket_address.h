// InetSocketAddress: an IPv4 address and a port, with a lazily built sockaddr_in
// that the object owns (valid until the next change or destruction). The TLS
// variant adds the key and certificate files of an endpoint. Texts of a host, a
// colon and a port are parsed as URLs and resolved at construction.
#pragma once

#include "utils/net/inet_address.h"

#include <netinet/in.h>

#include <cstdint>
#include <memory>
#include <string>

namespace zanto::utils {

class Url;

class InetSocketAddress {
public:
    InetSocketAddress();
    InetSocketAddress(const Inet4Address& address, uint32_t port);
    // Throws CantResolveException when the host cannot be resolved or the port text is
    // neither a number nor a known service.
    explicit InetSocketAddress(const std::string& hostAndPort);
    explicit InetSocketAddress(const Url& url);
    InetSocketAddress(const InetSocketAddress& other);
    InetSocketAddress& operator=(const InetSocketAddress& other);
    virtual ~InetSocketAddress();

    virtual bool isSecure() const { return false; }

    static InetSocketAddress any() { return InetSocketAddress(); }

    uint32_t getPort() const { return port; }
    void setPort(uint32_t newPort);
    const Inet4Address& getAddress() const { return address; }
    void setAddress(const Inet4Address& newAddress);
    uint16_t getPortNet() const { return htons(static_cast<uint16_t>(port & 0xffff)); }

    // Owned by this object; rebuilt after a change.
    sockaddr_in* getSockAddr();
    socklen_t getSockAddrLength() const { return sizeof(sockaddr_in); }
    void clear();

protected:
    void assignFromUrl(Url& url);

private:
    Inet4Address address;
    uint32_t port = 0; // host order
    std::unique_ptr<sockaddr_in> sockAddrCache;
    bool sockAddrValid = false;
};

class InetSSLSocketAddress : public InetSocketAddress {
public:
    InetSSLSocketAddress() = default;
    InetSSLSocketAddress(const Url& url, const std::string& key, const std::string& cert);
    InetSSLSocketAddress(const Inet4Address& address, uint32_t port, const std::string& key,
                         const std::string& cert);
    InetSSLSocketAddress(const std::string& hostAndPort, const std::string& key, const std::string& cert);
    InetSSLSocketAddress(const InetSSLSocketAddress& other) = default;
    InetSSLSocketAddress& operator=(const InetSSLSocketAddress& other) = default;
    ~InetSSLSocketAddress() override = default;

    bool isSecure() const override { return true; }

    static InetSSLSocketAddress any() { return InetSSLSocketAddress(); }

    void setKey(const std::string& key) { keyFile = key; }
    void setCert(const std::string& cert) { certFile = cert; }
    const std::string& getKey() const { return keyFile; }
    const std::string& getCert() const { return certFile; }

private:
    std::string keyFile;
    std::string certFile;
};

} // namespace zanto::utils
