// One frame buffer of the adapter packet loop: a 32-bit length and room for an 8192-byte
// Ethernet frame, laid out as the device's packet slot so that batches go to the device as
// they are. While a packet is free its length is the capacity.
#pragma once

#include "core/adapter/zvpn_api.h"
#include "core/engine/tunnel_protocol.h"

#include <cstdint>

namespace vpncore {

struct DriverPacket {
    uint32_t length;
    uint8_t frame[kFrameSpace];
};

static_assert(sizeof(DriverPacket) == 4 + kFrameSpace);

// The device reads and writes packet slots through their addresses; ours are such slots.
inline vpnapi::Packet* const* asDevicePackets(DriverPacket* const* packets)
{
    return reinterpret_cast<vpnapi::Packet* const*>(packets);
}

} // namespace vpncore
