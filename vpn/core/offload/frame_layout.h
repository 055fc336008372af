// Where the offload code finds the fields of an Ethernet frame carrying IPv4 and TCP.
#pragma once

#include "core/cmn/packet_headers.h"

#include <cstddef>
#include <cstdint>

namespace vpnoffload {

constexpr std::uint32_t kEthernetSize = sizeof(cmn::EthHeader);
constexpr std::uint32_t kEtherTypeOffset = offsetof(cmn::EthHeader, type);
constexpr std::uint16_t kEtherTypeIpv4 = 0x0800;

constexpr std::uint32_t kIpMinHeaderSize = 20;
constexpr std::uint8_t kIpProtocolTcp = 6;

constexpr std::uint32_t kTcpFlagsOffset = 13;
constexpr std::uint32_t kTcpMinHeaderSize = 20;
constexpr std::uint32_t kTcpChecksumOffset = 16;
constexpr std::uint32_t kUdpChecksumOffset = 6;

constexpr std::uint8_t kTcpFin = 0x01, kTcpSyn = 0x02, kTcpRst = 0x04, kTcpPsh = 0x08, kTcpAck = 0x10,
                       kTcpUrg = 0x20, kTcpCwr = 0x80;

} // namespace vpnoffload
