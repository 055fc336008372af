// Where a network log stream sends its datagrams: a host name and port taken from the stream's
// URL, resolved to an IPv4 address on demand. A host that does not resolve is tried again at the
// next send, so a collector whose name appears later is reached from then on.
//
// Used under the owning stream's write lock; not shared between threads otherwise.
#pragma once

#include "ssl/udp_socket.h"
#include "utils/net/inet_address.h"

#include <cstdint>
#include <string>

namespace zanto::utils {
class Url;
}

namespace zanto::log {

class UdpTarget {
public:
    // An empty host is the unspecified address 0.0.0.0 (the local host on Linux).
    UdpTarget(std::string host, unsigned port);

    // True when the host has an address, resolving it now when it has none yet.
    bool resolve();
    bool isResolved() const { return resolved; }
    // Address in host byte order; 0 while unresolved.
    uint32_t address() const;
    unsigned port() const { return destinationPort; }
    const std::string& host() const { return hostName; }

    // Sends one datagram with up to 3 attempts. True only when the host resolved and the whole
    // datagram went out.
    bool send(zanto::utils::UdpSocket& socket, const void* data, size_t length);

private:
    std::string hostName;
    unsigned destinationPort;
    zanto::utils::Inet4Address resolvedAddress;
    bool resolved = false;
};

// The port of a stream URL when it names one, else the scheme's default.
unsigned portOrDefault(const zanto::utils::Url& url, unsigned defaultPort);

} // namespace zanto::log
