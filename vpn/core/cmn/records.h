// Plain records in which the engine, its tunnels, the adapter address list, the DHCP server
// and the facade exchange a tunnel's settings and status. Addresses and ports are kept in
// network byte order throughout.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

namespace vpncore {

// The 128-byte tunnel secret sent in CONNECT packets. Never logged.
struct Secret {
    static constexpr std::size_t kSize = 128;
    unsigned char bytes[kSize];

    // Bytewise order, unsigned bytes: the order of the engine's secret map.
    bool operator<(const Secret& other) const { return std::memcmp(bytes, other.bytes, kSize) < 0; }
    bool operator==(const Secret& other) const { return std::memcmp(bytes, other.bytes, kSize) == 0; }
};

struct MacAddress {
    unsigned char bytes[6];

    bool operator==(const MacAddress& other) const { return std::memcmp(bytes, other.bytes, 6) == 0; }
};

struct VpnInterfaceConfig {
    std::uint32_t ip = 0; // the tunnel's local address on the adapter
    std::uint32_t mask = 0;
    std::uint32_t dns1 = 0; // 0 = none
    std::uint32_t dns2 = 0;
    std::string dnsSuffix;
    std::uint32_t wins1 = 0; // 0 = none
    std::uint32_t wins2 = 0;
};

struct UdpConnectionConfig {
    std::uint32_t localIp = 0;  // address the tunnel's socket is bound to, 0 for any
    std::uint32_t peerIp = 0;   // the VPN server
    std::uint32_t peerPort = 0; // 16-bit port in network order; 0 until learned
    Secret secret{};
};

struct VpnTunnelConfig {
    std::uint32_t type = 0;     // 0 to 3; the service passes 2
    std::uint16_t tunnelId = 0; // the service passes its client number
    std::uint8_t version = 0;   // 2 or more: data packets carry a packet id
};

struct ConnectionStatus {
    std::uint8_t primarySlot = 0; // 1 when cipher slot 1 sends, else 0
    std::uint32_t lastSentId = 0;
    std::uint32_t lastReceivedId = 0;
    bool dead = false;
};

} // namespace vpncore
