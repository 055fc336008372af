// vpn::LibVpn: the VPN library's hold on the tunnel engine. Static members only: the library
// lock, whether the engine is open, the lowest protocol version the client accepts, and the
// operations that open and close the engine, set its UDP port and dump its connection list.
#pragma once

#include "common/rv_mutex.h"
#include "core/facade/zvpn.h"

#include <cstddef>
#include <cstdint>

namespace vpn {

class LibVpn {
public:
    static RVRwMutex& g_mutex();

    // Opens the engine once (under the writer lock); 0 when already open, else driverOpen's.
    static int init(int* error, bool zeroconf);
    // 0; 101 when the engine cannot be opened, 102 when its watchdog does not start.
    static int driverOpen(int* error, bool zeroconf);
    static void close();
    static void driverClose();
    static int setUdpPort(int* error, std::uint16_t port);

    // Reads the engine's connection list into a buffer that grows while the engine answers
    // "buffer too small" and writes it to the log; 215 past the size cap, 255 for any other
    // refusal.
    static int driverDumpConnections();
    static int driverDumpConnectionsCheckResult(const std::uint8_t* buffer, std::size_t size);
    static int driverDumpConnectionsLog(const std::uint8_t* buffer, std::size_t size);

    static bool isInitialized();
    static std::uint8_t getMinProtoVersion();

    static bool initialized; // guarded by g_mutex()
    static VpnWatchDog driverWatchDog;
    static std::uint8_t minProtoVersion; // guarded by g_mutex()
};

} // namespace vpn
