// The platform layer under ZVpnApi: one virtual Ethernet adapter. ZVpnApi checks arguments
// and state; an implementation does the system work and writes its failure lines through
// the ZVpnApi hooks it is handed. Implementations: linux/TapDevice, and FakeAdapterDevice for
// unit tests.
#pragma once

#include <cstdint>

#include "core/adapter/zvpn_api.h"

namespace vpnapi {

class AdapterDevice {
public:
    virtual ~AdapterDevice() = default;

    // Opens the device; returns its descriptor (non-negative) and the interface index, or -1
    // after logging.
    virtual int open(ZVpnApi& log, std::uint32_t& ifIndex) = 0;
    virtual void close() = 0;
    // The information request; -1 with errno on failure.
    virtual int info(DeviceInfo& info) = 0;
    // Wakes a blocked read; -1 with errno on failure.
    virtual int cancel() = 0;
    // Waits for frames or a cancel; fills up to count slots and sets count. -1 after logging.
    virtual int read(ZVpnApi& log, Packet* const* packets, std::uint32_t& count) = 0;
    // Writes count frames; -1 after logging when any write fails.
    virtual int write(ZVpnApi& log, Packet* const* packets, std::uint32_t count) = 0;
    // Interface up (1), down (0), or flags unchanged (other); -1 after logging.
    virtual int setCableStatus(ZVpnApi& log, std::uint32_t ifIndex, int status) = 0;
    // The adapter interface's index, 0 when there is none.
    virtual std::uint32_t interfaceIndex() = 0;
    // Whether the adapter's address is to be obtained through DHCP.
    virtual bool dhcpMode() const = 0;
};

} // namespace vpnapi
