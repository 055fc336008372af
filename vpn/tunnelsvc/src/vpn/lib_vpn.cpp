/*
 * Keeps the one process-wide hold on the tunnel engine. init and close run under the writer side
 * of g_mutex() and change initialized only after driverOpen succeeds or once driverClose has run,
 * so the engine opens at most once and closes only while open. driverOpen starts the engine with
 * the Callbacks hooks and then the watchdog, and closes the engine again if the watchdog fails.
 * driverDumpConnections reads the engine's connection list into a buffer that doubles on each "too
 * small" answer. driverDumpConnectionsCheckResult then checks the header count against the buffer
 * size before driverDumpConnectionsLog writes one log line per record.
 */
#include "tunnelsvc/src/vpn/lib_vpn.h"

#include "core/engine/engine_locks.h"
#include "tunnelsvc/src/common/callbacks.h"
#include "tunnelsvc/src/common/result_codes.h"
#include "tunnelsvc/src/common/status_texts.h"
#include "tunnelsvc/src/vpn/engine_api.h"
#include "tunnelsvc/src/vpn/ip_text.h"

#include <arpa/inet.h>

#include <cstring>
#include <new>
#include <vector>

namespace vpn {

namespace {

using vpncore::ReadGuard;
using vpncore::WriteGuard;

// Connection dump layout.
constexpr std::size_t kDumpHeaderSize = 8;
// Each record is 192 bytes after an 8-byte header whose first 4 bytes hold the record count; the
// offsets below are byte positions inside one record.
constexpr std::size_t kDumpRecordSize = 192;
constexpr std::size_t kDumpRemote = 0;
constexpr std::size_t kDumpLocal = 8;
constexpr std::size_t kDumpPort = 12;
constexpr std::size_t kDumpType = 14;
constexpr std::size_t kDumpVpnId = 16;
constexpr std::size_t kDumpSeqId = 40;
constexpr std::size_t kDumpFirstSize = 1024;
// Doubling from 1024 reaches 4194304 after 12 steps, so at most 13 asks are made before the next
// size, 8388608, passes this cap and the dump returns kOutOfMemory.
constexpr std::size_t kDumpMaxSize = 4 << 20; // far beyond any real list

// Unknown type bytes print as "?" so one odd record does not stop the dump.
const char* connectionType(std::uint8_t type)
{
    switch (type) {
    case 1:
        return "In";
    case 2:
        return "Tunnel";
    case 3:
        return "Client";
    default:
        return "?";
    }
}

// memcpy lets fields at unaligned offsets such as 12 or 14 be read; the value keeps the buffer's
// byte order.
template <class T> T readAt(const std::uint8_t* at)
{
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

Callbacks& hub()
{
    return *Callbacks::getInstance();
}

} // namespace

bool LibVpn::initialized = false;
VpnWatchDog LibVpn::driverWatchDog;
std::uint8_t LibVpn::minProtoVersion = 1;

RVRwMutex& LibVpn::g_mutex()
{
    static RVRwMutex lock;
    return lock;
}

bool LibVpn::isInitialized()
{
    ReadGuard guard(g_mutex());
    return initialized;
}

std::uint8_t LibVpn::getMinProtoVersion()
{
    ReadGuard guard(g_mutex());
    return minProtoVersion;
}

// Both sequence-id sources are called before the early return, so they run on every init, even
// when the engine is already open.
int LibVpn::init(int* error, bool zeroconf)
{
    WriteGuard guard(g_mutex());
    g_vpnConnectionSeqId();
    g_vpnRouteSeqId();
    // Already open: returns success without touching error, so a caller's value survives a second
    // init.
    if (initialized) return result::kSuccess;
    const int rc = driverOpen(error, zeroconf);
    // A failed open leaves initialized false, so a later init tries again.
    if (rc == result::kSuccess) initialized = true;
    return rc;
}

int LibVpn::driverOpen(int* error, bool zeroconf)
{
    Callbacks& callbacks = hub();
    *error = engineApi().init(zeroconf, callbacks.zeroconfPortMapHook, callbacks.serverAddressHook,
                              callbacks.broadcastTestHook);
    // error keeps the engine's own status; the return value only tells which step failed, 101 here
    // and 102 for the watchdog.
    if (*error != 0) {
        char text[256];
        engineApi().statusString(*error, text, sizeof text);
        callbacks.logMainErr(static_cast<std::uint32_t>(*error), "Unable to open VPN driver: %s", text);
        return 101;
    }
    *error = driverWatchDog.start();
    if (*error != 0) {
        callbacks.logMainErr(static_cast<std::uint32_t>(*error),
                             "Unable to start VPN watchdog, closing VPN driver");
        // Closing the engine here means a failed open leaves nothing running, which matches
        // initialized staying false.
        engineApi().close();
        return 102;
    }
    return result::kSuccess;
}

void LibVpn::close()
{
    WriteGuard guard(g_mutex());
    // Not open: nothing happens, so repeated close calls make a single engine close.
    if (!initialized) return;
    driverClose();
    initialized = false;
}

void LibVpn::driverClose()
{
    hub().logMainDbg("closing VPN driver");
    // The watchdog stops before the engine closes, the reverse of the order in driverOpen.
    driverWatchDog.stop();
    engineApi().close();
}

// Takes no lock and does not check initialized; any non-zero engine status goes to error and maps
// to kLibraryHookFailed.
int LibVpn::setUdpPort(int* error, std::uint16_t port)
{
    *error = engineApi().setUdpPort(port);
    return *error != 0 ? result::kLibraryHookFailed : result::kSuccess;
}

int LibVpn::driverDumpConnections()
{
    std::vector<std::uint8_t> buffer;
    for (std::size_t size = kDumpFirstSize;; size *= 2) {
        if (size > kDumpMaxSize) return result::kOutOfMemory;
        try {
            // assign sets every byte to zero at the new size, so each ask starts from a clean
            // buffer.
            buffer.assign(size, 0);
        } catch (const std::bad_alloc&) {
            return result::kOutOfMemory;
        }
        const int status = engineApi().connectionList(buffer.data(), static_cast<std::uint32_t>(size));
        if (status == ZVPN_STATUS_SUCCESS) return driverDumpConnectionsLog(buffer.data(), buffer.size());
        // Only a short buffer is worth another try; any other answer will not change.
        if (status != ZVPN_STATUS_BUFFER_TOO_SMALL) {
            hub().logMainDbg("VPN Connections dump - unable to read the list (status %d)", status);
            return result::kUnknownError;
        }
    }
}

int LibVpn::driverDumpConnectionsCheckResult(const std::uint8_t* buffer, std::size_t size)
{
    // Even an empty list needs room for one record: 199 bytes return 171, while 200 pass.
    if (size < kDumpHeaderSize + kDumpRecordSize) return 171;
    const std::uint32_t count = readAt<std::uint32_t>(buffer);
    // Division avoids overflowing count times 192. For size 392, (392 - 8) / 192 = 2 records fit,
    // so count 2 passes and count 3 or 0xFFFFFFFF returns 171.
    if (count > 0 && (size - kDumpHeaderSize) / kDumpRecordSize < count) return 171;
    return result::kSuccess;
}

int LibVpn::driverDumpConnectionsLog(const std::uint8_t* buffer, std::size_t size)
{
    if (int rc = driverDumpConnectionsCheckResult(buffer, size); rc != result::kSuccess) return rc;
    Callbacks& callbacks = hub();
    const std::uint32_t count = readAt<std::uint32_t>(buffer);
    if (count == 0) {
        callbacks.logSys("VPN Connections dump - list is empty");
        return result::kSuccess;
    }
    callbacks.logSys("VPN Connections dump - %d connection(s) in the list:", static_cast<int>(count));
    callbacks.logSys("%17s:%-5s  %17s  %-6s  %6s  %6s", "Remote IP", "port", "Local IP", "Type", "Vpn ID",
                     "Seq ID");
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint8_t* record = buffer + kDumpHeaderSize + i * kDumpRecordSize;
        // Addresses print first octet first; the port goes through ntohs, and the Vpn ID prints as
        // its raw host-order value.
        callbacks.logSys("%17s:%-5d  %17s  %-6s  0x%04X  %lld",
                         dotted(readAt<std::uint32_t>(record + kDumpRemote)).c_str(),
                         ntohs(readAt<std::uint16_t>(record + kDumpPort)),
                         dotted(readAt<std::uint32_t>(record + kDumpLocal)).c_str(),
                         connectionType(record[kDumpType]), readAt<std::uint16_t>(record + kDumpVpnId),
                         static_cast<long long>(readAt<std::int64_t>(record + kDumpSeqId)));
    }
    callbacks.logSys("VPN Connections dump - end");
    return result::kSuccess;
}

} // namespace vpn
