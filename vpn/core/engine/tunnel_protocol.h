// Constants of the UDP tunnel packet and of the tunnel timers, in one place so that they can be
// checked against the protocol at a glance. Sizes are in bytes, times in milliseconds.
#pragma once

#include "core/cmn/packet_headers.h"

#include <cstddef>
#include <cstdint>

namespace vpncore {

// Tunnel packet header: marker, reserved byte, type, cipher slot.
inline constexpr uint8_t kPacketMarker = 0x5A; // 'Z'
inline constexpr size_t kPacketHeaderSize = 4;

enum PacketType : uint8_t {
    kPacketData = 0,
    kPacketConnect = 1,
    kPacketKeepalive = 2,
};

// Datagrams of this length or less carry no usable payload.
inline constexpr size_t kMinDatagramLength = 4;

// CONNECT: header, one zero byte, the 128-byte secret at offset 5.
inline constexpr size_t kSecretSize = 128;
inline constexpr size_t kConnectSecretOffset = 5;
inline constexpr size_t kConnectPacketSize = kConnectSecretOffset + kSecretSize; // 133
// Keepalive: header and one zero byte.
inline constexpr size_t kKeepalivePacketSize = 5;

// Frames: the two MAC addresses are not carried; the payload starts at the ethertype.
inline constexpr size_t kEthHeaderSize = sizeof(cmn::EthHeader);        // 14
inline constexpr size_t kEthAddrsSize = offsetof(cmn::EthHeader, type); // 12
inline constexpr size_t kMacSize = sizeof(cmn::MacStruct);              // 6
inline constexpr size_t kFrameSpace = 8192; // capacity of every frame buffer
inline constexpr size_t kPacketIdSize = 4;
inline constexpr size_t kBlowfishChecksumSize = 2;
inline constexpr size_t kAesOverhead = 28;        // 12-byte IV and 16-byte tag
inline constexpr uint8_t kPacketIdMinVersion = 2; // peers from this version add a packet id

// The largest datagram a tunnel builds: header plus the largest cipher output.
inline constexpr size_t kMaxDatagramSize = kPacketHeaderSize + kFrameSpace + kAesOverhead;

// Receive buffer of the receiver thread for one datagram: the largest one a peer builds.
inline constexpr size_t kReceiveBufferSize = kMaxDatagramSize;

// Tunnel timers on the engine clock.
inline constexpr uint64_t kKeepaliveIntervalMs = 5000;
inline constexpr uint64_t kSecretIntervalMs = 3000;
inline constexpr uint64_t kDeadAfterMs = 33000;
inline constexpr long kTimerTickMs = 1000;

// The receiver thread rebuilds its descriptor set at least this often.
inline constexpr int kReceiverWaitMs = 10000;

// Fields the engine reads inside a frame, named after the headers of cmn/packet_headers.h.
inline constexpr size_t kEtherTypeOffset = offsetof(cmn::EthHeader, type);                     // 12
inline constexpr size_t kMinIpv4Frame = kEthHeaderSize + sizeof(cmn::iphdr);                   // 34
inline constexpr size_t kIpv4ProtocolOffset = kEthHeaderSize + offsetof(cmn::iphdr, protocol); // 23
inline constexpr size_t kIpv4SourceOffset = kEthHeaderSize + offsetof(cmn::iphdr, saddr);      // 26
inline constexpr size_t kIpv4DestinationOffset = kEthHeaderSize + offsetof(cmn::iphdr, daddr); // 30
inline constexpr size_t kArpSenderIpOffset = offsetof(cmn::ArpFrame, senderIp);                // 28

// Ethertypes and IP protocol numbers the engine looks at.
inline constexpr uint16_t kEtherTypeIpv4 = 0x0800;
inline constexpr uint16_t kEtherTypeArp = 0x0806;
inline constexpr uint8_t kIpProtoIcmp = 1;
inline constexpr uint8_t kIpProtoUdp = 17;
inline constexpr uint8_t kIcmpRedirect = 5;

// Tunnel types and the fourth byte of the tunnel MAC (44:45:53:type:id-low:id-high).
inline constexpr uint32_t kTunnelTypeSystemPort = 2; // a socket of its own on a port the system picks
inline constexpr uint32_t kTunnelTypeClients = 3;    // tunnels to VPN clients
inline constexpr uint16_t kNoTunnelId = 0xFFFF;      // what rtFind reports for type 3

} // namespace vpncore
