// The DHCP server on the virtual adapter: when the adapter takes its address through DHCP, the
// system's DHCP client asks on the adapter and this server answers DISCOVER and REQUEST
// (RFC 2131, options of RFC 2132) with the tunnel's address, mask, name servers and lease
// times. Disabled until the adapter address list enables it. Owned by the engine.
#pragma once

#include "core/cmn/packet_headers.h"
#include "core/cmn/records.h"
#include "core/engine/driver_packet.h"
#include "core/engine/engine_locks.h"

#include <cstdint>

namespace vpncore {

// The fixed part of a DHCP message (RFC 2131), the magic cookie at offset 236 and the options
// from offset 240.
struct __attribute__((packed)) dhcp_packet {
    uint8_t op;
    uint8_t htype;
    uint8_t hlen;
    uint8_t hops;
    uint32_t xid;
    uint16_t secs;
    uint16_t flags;
    uint32_t ciaddr;
    uint32_t yiaddr;
    uint32_t siaddr;
    uint32_t giaddr;
    uint8_t chaddr[16];
    uint8_t sname[64];
    uint8_t file[128];
    uint8_t cookie[4];
    uint8_t options[1]; // variable
};

class DhcpServer {
public:
    static constexpr uint32_t kOptionsOffset = 240;
    static constexpr uint32_t kLeaseSeconds = 86400;
    static constexpr uint32_t kRenewalSeconds = 43200;

    // Where the parts of a request frame lie.
    struct ConstPacketParts {
        const uint8_t* eth;
        const cmn::iphdr* ip;
        const cmn::udphdr* udp;
        const dhcp_packet* dhcp;
        const uint8_t* options;
        const uint8_t* end; // one past the frame
    };
    // Where the parts of the answer frame lie.
    struct PacketParts {
        uint8_t* eth;
        cmn::iphdr* ip;
        cmn::udphdr* udp;
        dhcp_packet* dhcp;
        uint8_t* options;
    };
    // Option 55 of a request.
    struct ParameterRequestList {
        uint8_t length = 0;
        const uint8_t* codes = nullptr;
        bool asks(uint8_t code) const;
    };

    DhcpServer() = default;

    void enable(const VpnInterfaceConfig& settings);
    void disable();
    // Copies the served settings; false (with a debug line) while disabled.
    bool isEnabled(VpnInterfaceConfig& settings);
    uint32_t handledPacketsCount();
    uint32_t serverIdentifier();

    // Answers a request frame (Ethernet, IP and UDP headers as found in it, frameLength bytes
    // in all) into answer; true when an answer was built there.
    bool handleDhcpPacket(const uint8_t* eth, const cmn::iphdr* ip, const cmn::udphdr* udp,
                          uint32_t frameLength, DriverPacket* answer);

    // Validates the options of a message of length bytes.
    static bool checkDhcpPacket(const dhcp_packet* message, uint32_t length);
    // Finds an option among validated options; length and value describe its data.
    static bool getOption(const uint8_t* options, const uint8_t* end, uint8_t code, uint8_t& length,
                          const uint8_t*& value);
    static bool getMessageType(const uint8_t* options, const uint8_t* end, uint8_t& type);

private:
    bool preparePacketForResponse(const ConstPacketParts& request, uint32_t frameLength, DriverPacket* answer,
                                  PacketParts& parts, int32_t& space);
    void fillProtoHeaders(const ConstPacketParts& request, PacketParts& parts, uint32_t frameLength,
                          uint32_t serverId);
    static bool dhoAdd(uint8_t*& cursor, uint8_t* limit, uint8_t code, const void* data, uint8_t length);
    bool generateOptions(uint8_t* options, int32_t space, uint8_t messageType,
                         const VpnInterfaceConfig& settings, uint32_t serverId,
                         const ParameterRequestList& prl, uint8_t*& end);
    bool sendResponse(const ConstPacketParts& request, uint32_t frameLength, DriverPacket* answer, bool offer,
                      const VpnInterfaceConfig& settings, uint32_t serverId);
    bool sendNak(const ConstPacketParts& request, uint32_t frameLength, DriverPacket* answer,
                 uint32_t serverId);
    static bool checkRequestedIp(const ConstPacketParts& request, const VpnInterfaceConfig& settings);
    bool processValidPacket(const ConstPacketParts& request, uint32_t frameLength, DriverPacket* answer);

    RVRwMutex lock_;
    VpnInterfaceConfig settings_;
    uint32_t serverId_ = 0;
    bool enabled_ = false;
    uint32_t handled_ = 0;
};

} // namespace vpncore
