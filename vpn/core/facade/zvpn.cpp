// The ZVpn* functions: each checks for an open engine where it needs one, forwards, and turns
// the engine's true/false into a status number with one "oldapi: " debug line.
#include "core/cmn/ip_quad.h"
#include "core/facade/zvpn.h"

#include "core/adapter/adapter_device.h"
#include "core/adapter/linux/tap_device.h"
#include "core/cmn/engine_log.h"
#include "core/engine/connection_list_impl.h"
#include "core/facade/local_routes.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

// The one engine shared by the ZVpn* functions. Only a successful ZVpnInit sets it and ZVpnClose
// clears it; every function that dereferences it checks for null first.
vpncore::VpnCore* vpnCore = nullptr;

namespace {

using vpncore::logDbg;

vpncore::ConnectionList& engine()
{
    // Callers must already have checked vpnCore for null.
    return vpnCore->list();
}

vpncore::Secret secretFrom(const std::uint8_t* bytes)
{
    vpncore::Secret secret{};
    // A null pointer yields a zeroed secret instead of an error; otherwise exactly sizeof
    // secret.bytes bytes are read.
    if (bytes != nullptr) std::memcpy(secret.bytes, bytes, sizeof secret.bytes);
    return secret;
}

ROUTING_TABLE_STRUCT rowOf(const iph::RtEntry& route)
{
    // The initializer follows ROUTING_TABLE_STRUCT's member order, which differs from RtEntry's.
    return ROUTING_TABLE_STRUCT{route.network, route.ifIndex, route.reserved, route.gateway, route.mask};
}

std::uint32_t adapterIndex()
{
    std::uint32_t ifIndex = 0;
    vpncore::MacAddress mac{};
    // Only the index is wanted; the MAC filled in here is discarded.
    engine().vpnAdapterInfo(ifIndex, mac);
    return ifIndex;
}

// The line of a function that needs an open engine but has no closed-engine line of its own.
int apiClosed(const char* function)
{
    logDbg("oldapi: %s() -> ERROR_API_CLOSED", function);
    return ZVPN_STATUS_API_CLOSED;
}

} // namespace

// ---- engine life --------------------------------------------------------------------------------

int ZVpnInit(bool zeroconf, vpncore::ZeroconfPortMapCallback zeroconfPorts,
             vpncore::ServerAddressCallback serverAddress, cmn::BroadcastTest broadcastTest)
{
    // The platform's adapter: a TAP device on Linux.
    return ZVpnInit(zeroconf, std::move(zeroconfPorts), std::move(serverAddress), broadcastTest,
                    std::make_unique<vpnapi::TapDevice>());
}

// Tests or other platforms can pass their own AdapterDevice here; the other overload passes a
// TapDevice.
int ZVpnInit(bool zeroconf, vpncore::ZeroconfPortMapCallback zeroconfPorts,
             vpncore::ServerAddressCallback serverAddress, cmn::BroadcastTest broadcastTest,
             std::unique_ptr<vpnapi::AdapterDevice> device)
{
    // A second engine would leave the first one running with nobody to delete it.
    if (vpnCore != nullptr) {
        logDbg("oldapi: ZVpnInit() - ERROR");
        return ZVPN_STATUS_ERROR;
    }
    // Name-server settings that a run which ended without removing them left behind are
    // undone before anything else (the system layer keeps what it needs for that).
    iph::dnsRestore(0);
    // create returns null when the engine cannot start; vpnCore then stays null, so a later
    // ZVpnInit may try again.
    vpncore::VpnCore* core = vpncore::VpnCore::create(zeroconf, std::move(zeroconfPorts),
                                                      std::move(serverAddress), broadcastTest, std::move(device));
    if (core == nullptr) {
        logDbg("oldapi: ZVpnInit() - ERROR");
        return ZVPN_STATUS_ERROR;
    }
    vpnCore = core;
    logDbg("oldapi: ZVpnInit() -> vpnCore created, SUCCESS");
    return ZVPN_STATUS_SUCCESS;
}

int ZVpnClose()
{
    // Deleting null does nothing, so closing twice or without ZVpnInit still reports success.
    delete vpnCore;
    vpnCore = nullptr;
    logDbg("oldapi: ZVpnClose() -> vpnCore deleted, SUCCESS");
    return ZVPN_STATUS_SUCCESS;
}

// ---- the adapter --------------------------------------------------------------------------------

int ZVpnGetVpnAdapterIndex(std::uint32_t* ifIndex)
{
    if (vpnCore == nullptr) return apiClosed("ZVpnGetVpnAdapterIndex");
    const std::uint32_t index = adapterIndex();
    // A null ifIndex is allowed; the index is still looked up and success is logged.
    if (ifIndex != nullptr) *ifIndex = index;
    logDbg("oldapi: ZVpnGetVpnAdapterIndex() -> SUCCESS");
    return ZVPN_STATUS_SUCCESS;
}

int ZVpnConfigureNetMask(std::uint32_t* network, std::uint32_t* mask)
{
    std::uint32_t ifIndex = 0;
    // This also reports API closed if the index cannot be read. Passing the adapter's index leaves
    // the VPN's own routes out of the clash check.
    if (vpnCore == nullptr || ZVpnGetVpnAdapterIndex(&ifIndex) != ZVPN_STATUS_SUCCESS)
        return apiClosed("ZVpnConfigureNetMask");
    iph::RtEntry conflict{};
    // In/out parameters: *network 0 asks for a free /24, which is written back with its mask; a
    // non-zero network is checked as given and left unchanged. Both pointers must be non-null.
    if (vpncore::detectNetworkAndMask(*network, *mask, ifIndex, conflict)) {
        logDbg("oldapi: ZVpnConfigureNetMask(%d.%d.%d.%d, %d.%d.%d.%d) -> SUCCESS", IP_ARGS(*network),
               IP_ARGS(*mask));
        return ZVPN_STATUS_SUCCESS;
    }
    // When no free network was found for network 0, conflict was never filled and logs as zeros.
    logDbg("oldapi: ZVpnConfigureNetMask(%d.%d.%d.%d, %d.%d.%d.%d) vpn: 0x%X -> ERROR_CANNOT_DETECT_NETWORK "
           "(%d.%d.%d.%d/%d.%d.%d.%d 0x%X)",
           IP_ARGS(*network), IP_ARGS(*mask), ifIndex, IP_ARGS(conflict.network),
           IP_ARGS(conflict.mask), conflict.ifIndex);
    return ZVPN_STATUS_CANNOT_DETECT_NETWORK;
}

int ZVpnCheckNetMask(std::uint32_t network, std::uint32_t mask, ROUTING_TABLE_STRUCT* conflict)
{
    std::uint32_t ifIndex = 0;
    if (vpnCore == nullptr || ZVpnGetVpnAdapterIndex(&ifIndex) != ZVPN_STATUS_SUCCESS)
        return apiClosed("ZVpnCheckNetMask");
    // The copies keep the caller's values untouched; with network 0, a free network is chosen into
    // the copies, and only success is reported.
    std::uint32_t checkedNetwork = network;
    std::uint32_t checkedMask = mask;
    iph::RtEntry clash{};
    if (vpncore::detectNetworkAndMask(checkedNetwork, checkedMask, ifIndex, clash)) {
        logDbg("oldapi: ZVpnCheckNetMask(%d.%d.%d.%d, %d.%d.%d.%d) -> SUCCESS", IP_ARGS(network),
               IP_ARGS(mask));
        return ZVPN_STATUS_SUCCESS;
    }
    // The conflicting row is copied out only on failure.
    if (conflict != nullptr) *conflict = rowOf(clash);
    logDbg("oldapi: ZVpnCheckNetMask(%d.%d.%d.%d, %d.%d.%d.%d) -> ERROR_CANNOT_DETECT_NETWORK",
           IP_ARGS(network), IP_ARGS(mask));
    return ZVPN_STATUS_CANNOT_DETECT_NETWORK;
}

int ZVpnGetHwAddress(std::uint8_t mac[6])
{
    if (vpnCore == nullptr) {
        // With a closed engine the caller's six bytes are zeroed, so they hold a defined value.
        if (mac != nullptr) std::memset(mac, 0, 6);
        logDbg("oldapi: ZVpnGetHwAddress() -> ERROR_API_CLOSED");
        return ZVPN_STATUS_API_CLOSED;
    }
    std::uint32_t ifIndex = 0;
    vpncore::MacAddress address{};
    engine().vpnAdapterInfo(ifIndex, address);
    if (mac != nullptr) std::memcpy(mac, address.bytes, 6);
    const unsigned char* b = address.bytes;
    // 18 bytes: six pairs of hex digits, five dashes and the terminating NUL.
    char text[18];
    std::snprintf(text, sizeof text, "%02x-%02x-%02x-%02x-%02x-%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
    logDbg("oldapi: ZVpnGetHwAddress(%s) -> SUCCESS", text);
    return ZVPN_STATUS_SUCCESS;
}

int ZVpnFindRoute(std::uint32_t address, std::uint32_t* peerAddress, std::uint16_t* peerPort)
{
    if (vpnCore == nullptr) return apiClosed("ZVpnFindRoute");
    std::uint32_t peerIp = 0;
    std::uint16_t port = 0;
    // The outputs are left untouched when no peer is found.
    if (!vpnCore->engine().rtFindPeer(address, peerIp, port)) {
        logDbg("oldapi: ZVpnFindRoute(%d.%d.%d.%d) -> ERROR_ROUTE_NOT_FOUND", IP_ARGS(address));
        return ZVPN_STATUS_ROUTE_NOT_FOUND;
    }
    if (peerAddress != nullptr) *peerAddress = peerIp;
    if (peerPort != nullptr) *peerPort = port;
    logDbg("oldapi: ZVpnFindRoute(%d.%d.%d.%d) -> %d.%d.%d.%d:%d, SUCCESS", IP_ARGS(address),
           IP_ARGS(peerIp), ntohs(port));
    return ZVPN_STATUS_SUCCESS;
}

int ZVpnSetPrimaryIp(std::uint32_t address, std::uint32_t mask, const volatile bool* abort)
{
    if (vpnCore == nullptr) return apiClosed("ZVpnSetPrimaryIp");
    const bool ok = engine().ifaceSetPrimaryIp(address, mask, abort);
    logDbg("oldapi: ZVpnSetPrimaryIp(%d.%d.%d.%d, %d.%d.%d.%d) -> %s", IP_ARGS(address), IP_ARGS(mask),
           ok ? "SUCCESS" : "ERROR");
    return ok ? ZVPN_STATUS_SUCCESS : ZVPN_STATUS_ERROR;
}

int ZVpnRemovePrimaryIp()
{
    if (vpnCore == nullptr) return apiClosed("ZVpnRemovePrimaryIp");
    const bool ok = engine().ifaceRemovePrimaryIp();
    logDbg("oldapi: ZVpnRemovePrimaryIp() -> %s", ok ? "SUCCESS" : "ERROR");
    return ok ? ZVPN_STATUS_SUCCESS : ZVPN_STATUS_ERROR;
}

// Returns bool, not a status, and logs nothing on success.
bool ZVpnAdapterVersion(std::string& text)
{
    if (vpnCore == nullptr) {
        logDbg("oldapi: vpnAdapterVersion() -> ERROR_API_CLOSED");
        return false;
    }
    return engine().vpnAdapterVersion(text);
}

// ---- tunnels, ciphers and tunnel routes -----------------------------------------------------------

int ZVpnSetUdpPort(std::uint16_t port)
{
    if (vpnCore == nullptr) return apiClosed("ZVpnSetUdpPort");
    engine().setUdpPort(port);
    // The port is kept in network byte order; only the log converts it.
    logDbg("oldapi: ZVpnSetUdpPort(%d) -> SUCCESS", ntohs(port));
    return ZVPN_STATUS_SUCCESS;
}

int ZVpnGetLocalRoutes(ROUTING_TABLE_STRUCT* table, std::uint32_t* count,
                       const std::set<std::uint32_t>& skipInterfaces)
{
    if (vpnCore == nullptr) return apiClosed("ZVpnGetLocalRoutes");
    // The VPN adapter is always added to the caller's exclusions, so its routes never count as
    // local.
    std::set<std::uint32_t> skip = skipInterfaces;
    skip.insert(adapterIndex());
    std::vector<iph::RtEntry> routes;
    if (count == nullptr || !vpncore::getLocalRoutes(routes, skip)) {
        logDbg("oldapi: ZVpnGetLocalRoutes() -> ERROR");
        return ZVPN_STATUS_ERROR;
    }
    // A null table holds no rows, whatever count says.
    if (*count < routes.size() || (table == nullptr && !routes.empty())) {
        *count = static_cast<std::uint32_t>(routes.size());
        return ZVPN_STATUS_BUFFER_TOO_SMALL;
    }
    // Writes exactly routes.size() rows; with no routes, table may be null.
    std::transform(routes.begin(), routes.end(), table, rowOf);
    *count = static_cast<std::uint32_t>(routes.size());
    logDbg("oldapi: ZVpnGetLocalRoutes() -> SUCCESS");
    return ZVPN_STATUS_SUCCESS;
}

int ZVpnConnectionAdd(const _ZVPNDRV_VPNCONNECTION_ADD& record)
{
    if (vpnCore == nullptr) return apiClosed("ZVpnConnectionAdd");
    vpncore::VpnInterfaceConfig interfaceConfig;
    // The flat record is split into the engine's three configs: adapter and name servers, UDP peer
    // and secret, and tunnel identity.
    interfaceConfig.ip = record.adapterAddress;
    interfaceConfig.mask = record.adapterMask;
    interfaceConfig.dns1 = record.dns1;
    interfaceConfig.dns2 = record.dns2;
    interfaceConfig.dnsSuffix = record.dnsSuffix;
    interfaceConfig.wins1 = record.wins1;
    interfaceConfig.wins2 = record.wins2;
    vpncore::UdpConnectionConfig udpConfig;
    udpConfig.localIp = record.localAddress;
    udpConfig.peerIp = record.peerAddress;
    udpConfig.peerPort = record.peerPort;
    udpConfig.secret = secretFrom(record.secret);
    vpncore::VpnTunnelConfig tunnelConfig;
    tunnelConfig.type = record.tunnelType;
    tunnelConfig.tunnelId = record.tunnelId;
    tunnelConfig.version = record.tunnelVersion;

    // connectionNumber is not passed to the engine; it appears only in the log.
    if (!engine().add(interfaceConfig, udpConfig, tunnelConfig)) {
        logDbg("oldapi: ZVpnConnectionAdd(%lld) -> ERROR", record.connectionNumber);
        return ZVPN_STATUS_ERROR;
    }
    logDbg("oldapi: ZVpnConnectionAdd(%lld) -> SUCCESS", record.connectionNumber);
    return ZVPN_STATUS_SUCCESS;
}

int ZVpnConnectionAdd(long long connectionNumber, std::uint32_t adapterAddress, std::uint32_t adapterMask,
                      std::uint32_t peerAddress, std::uint16_t peerPort, std::uint8_t tunnelType,
                      std::uint16_t tunnelId, std::uint32_t dns1, std::uint32_t dns2,
                      std::uint32_t localAddress, std::uint8_t tunnelVersion, const std::uint8_t* secret,
                      const char* dnsSuffix, std::uint32_t wins1, std::uint32_t wins2)
{
    // The tunnel's secret is what the server knows it by: there is no tunnel without one.
    if (secret == nullptr) {
        // This check comes before the engine check, so a null secret reports ERROR even when the
        // engine is closed.
        logDbg("oldapi: ZVpnConnectionAdd(%lld) -> ERROR", connectionNumber);
        return ZVPN_STATUS_ERROR;
    }
    _ZVPNDRV_VPNCONNECTION_ADD record{};
    record.adapterAddress = adapterAddress;
    record.adapterMask = adapterMask;
    record.peerAddress = peerAddress;
    record.peerPort = peerPort;
    record.tunnelType = tunnelType;
    record.tunnelId = tunnelId;
    record.dns1 = dns1;
    record.dns2 = dns2;
    record.localAddress = localAddress;
    record.tunnelVersion = tunnelVersion;
    record.connectionNumber = connectionNumber;
    // secret must point to at least sizeof record.secret bytes.
    std::memcpy(record.secret, secret, sizeof record.secret);
    // A null suffix becomes an empty string.
    record.dnsSuffix = dnsSuffix != nullptr ? dnsSuffix : "";
    record.wins1 = wins1;
    record.wins2 = wins2;
    return ZVpnConnectionAdd(record);
}

int ZVpnConnectionLocalIpUp(long long connectionNumber, std::uint32_t peerAddress, std::uint16_t peerPort,
                            const std::uint8_t* secret, const volatile bool* abort)
{
    if (vpnCore == nullptr) return apiClosed("ZVpnConnectionLocalIpUp");
    // A null secret is not rejected here; it becomes a zeroed secret.
    if (!engine().localIpUp(peerAddress, peerPort, secretFrom(secret), abort)) {
        logDbg("oldapi: ZVpnConnectionLocalIpUp(%lld) -> ERROR", connectionNumber);
        return ZVPN_STATUS_ERROR;
    }
    logDbg("oldapi: ZVpnConnectionLocalIpUp(%lld) -> SUCCESS", connectionNumber);
    return ZVPN_STATUS_SUCCESS;
}

int ZVpnConnectionDelete(long long connectionNumber, std::uint32_t peerAddress, std::uint16_t peerPort,
                         const std::uint8_t* secret)
{
    if (vpnCore == nullptr) return apiClosed("ZVpnConnectionDelete");
    // Unlike LocalIpUp, a null secret is rejected before the engine is asked.
    if (secret == nullptr || !engine().remove(peerAddress, peerPort, secretFrom(secret))) {
        logDbg("oldapi: ZVpnConnectionDelete(%lld) -> ERROR", connectionNumber);
        return ZVPN_STATUS_ERROR;
    }
    logDbg("oldapi: ZVpnConnectionDelete(%lld) -> SUCCESS", connectionNumber);
    return ZVPN_STATUS_SUCCESS;
}

int ZVpnConnectionDelete(const _ZVPNDRV_VPNCONNECTION_DEL& record)
{
    return ZVpnConnectionDelete(record.connectionNumber, record.peerAddress, record.peerPort, record.secret);
}

int ZVpnConnectionGetStatus(long long, std::uint32_t peerAddress, std::uint16_t peerPort,
                            std::uint8_t* primarySlot, std::uint32_t* lastSentId,
                            std::uint32_t* highestReceivedId, bool* dead)
{
    // The connection number is ignored; the engine is asked by peer address and port. Each output
    // is optional and written only on success.
    if (vpnCore == nullptr) return apiClosed("ZVpnConnectionGetStatus");
    vpncore::ConnectionStatus status;
    if (!engine().getStatus(peerAddress, peerPort, status)) {
        logDbg("oldapi: ZVpnConnectionGetStatus() -> ERROR");
        return ZVPN_STATUS_ERROR;
    }
    if (primarySlot != nullptr) *primarySlot = status.primarySlot;
    if (lastSentId != nullptr) *lastSentId = status.lastSentId;
    // The engine's lastReceivedId is reported as highestReceivedId.
    if (highestReceivedId != nullptr) *highestReceivedId = status.lastReceivedId;
    if (dead != nullptr) *dead = status.dead;
    logDbg("oldapi: ZVpnConnectionGetStatus() -> SUCCESS");
    return ZVPN_STATUS_SUCCESS;
}

int ZVpnRouteAdd(long long, std::uint32_t network, std::uint32_t mask, std::uint32_t peerAddress,
                 std::uint16_t peerPort, int useGateway, std::uint32_t gateway)
{
    if (vpnCore == nullptr) return apiClosed("ZVpnRouteAdd");
    // useGateway 0 sends gateway 0 to the engine, whatever gateway holds.
    const bool ok = engine().rtAdd(network, mask, peerAddress, peerPort, useGateway != 0 ? gateway : 0);
    logDbg("oldapi: ZVpnRouteAdd(%d.%d.%d.%d/%d.%d.%d.%d -> %d.%d.%d.%d:%d) -> %s", IP_ARGS(network),
           IP_ARGS(mask), IP_ARGS(peerAddress), ntohs(peerPort), ok ? "SUCCESS" : "ERROR");
    return ok ? ZVPN_STATUS_SUCCESS : ZVPN_STATUS_ERROR;
}

int ZVpnRouteDelete(long long, std::uint32_t network, std::uint32_t mask)
{
    if (vpnCore == nullptr) return apiClosed("ZVpnRouteDelete");
    // The tunnel route is removed by network and mask alone.
    const bool ok = engine().rtDelete(network, mask);
    logDbg("oldapi: ZVpnRouteDelete(%d.%d.%d.%d/%d.%d.%d.%d) -> %s", IP_ARGS(network), IP_ARGS(mask),
           ok ? "SUCCESS" : "ERROR");
    return ok ? ZVPN_STATUS_SUCCESS : ZVPN_STATUS_ERROR;
}

int ZVpnSecretStartSending(std::uint32_t peerAddress, std::uint16_t peerPort)
{
    if (vpnCore == nullptr) return apiClosed("ZVpnSecretStartSending");
    // Any false return from the engine is reported as a missing connection.
    if (!engine().startSendingSecret(peerAddress, peerPort)) {
        logDbg("oldapi: ZVpnSecretStartSending() -> ERROR_CONNECTION_NOT_FOUND");
        return ZVPN_STATUS_CONNECTION_NOT_FOUND;
    }
    logDbg("oldapi: ZVpnSecretStartSending() -> SUCCESS");
    return ZVPN_STATUS_SUCCESS;
}

int ZVpnSecretStopSending(std::uint32_t peerAddress, std::uint16_t peerPort)
{
    if (vpnCore == nullptr) return apiClosed("ZVpnSecretStopSending");
    if (!engine().stopSendingSecret(peerAddress, peerPort)) {
        logDbg("oldapi: ZVpnSecretStopSending() -> ERROR_CONNECTION_NOT_FOUND");
        return ZVPN_STATUS_CONNECTION_NOT_FOUND;
    }
    logDbg("oldapi: ZVpnSecretStopSending() -> SUCCESS");
    return ZVPN_STATUS_SUCCESS;
}

int ZVpnSecretReceived(_ZVPNDRV_SECRET_RECEIVED& record)
{
    std::uint32_t conflict = 0;
    std::uint32_t localAddress = 0;
    const int status =
        ZVpnSecretReceived(record.peerAddress, record.secret, &record.peerPort, &conflict, &localAddress);
    record.conflict = conflict;
    record.localAddress = localAddress;
    return status;
}

int ZVpnSecretReceived(std::uint32_t peerAddress, const std::uint8_t* secret, std::uint16_t* port,
                       std::uint32_t* flag, std::uint32_t* localAddress)
{
    std::uint16_t peerPort = 0;
    bool conflict = false;
    std::uint32_t localIp = 0;
    int status = ZVPN_STATUS_SUCCESS;
    // The closed-engine path still falls through and writes zeros to every non-null output.
    if (vpnCore == nullptr) {
        status = apiClosed("ZVpnSecretReceived");
    } else if (secret == nullptr ||
               !engine().secretReceived(peerAddress, secretFrom(secret), peerPort, conflict, localIp)) {
        logDbg("oldapi: ZVpnSecretReceived() -> ERROR_CONNECTION_NOT_FOUND");
        status = ZVPN_STATUS_CONNECTION_NOT_FOUND;
    } else {
        logDbg("oldapi: ZVpnSecretReceived() -> SUCCESS");
    }
    // Every failure clears all three outputs, whatever the engine may have set, so callers see
    // port 0, flag 0 and address 0.
    if (status != ZVPN_STATUS_SUCCESS) {
        peerPort = 0;
        conflict = false;
        localIp = 0;
    }
    if (port != nullptr) *port = peerPort;
    if (flag != nullptr) *flag = conflict ? 1 : 0;
    if (localAddress != nullptr) *localAddress = localIp;
    return status;
}

int ZVpnCipherAdd(std::uint32_t peerAddress, std::uint16_t peerPort, const std::uint8_t* secret,
                  std::uint8_t slot, std::uint8_t type, int primary, std::uint16_t keyLength,
                  const std::uint8_t* key)
{
    if (vpnCore == nullptr) return apiClosed("ZVpnCipherAdd");
    // A null secret becomes a zeroed secret, any non-zero primary counts as true, and key with
    // keyLength is passed on as given.
    if (!engine().configureCipher(peerAddress, peerPort, secretFrom(secret), slot, type, primary != 0, key,
                                  keyLength)) {
        logDbg("oldapi: ZVpnCipherAdd() -> ERROR");
        return ZVPN_STATUS_ERROR;
    }
    logDbg("oldapi: ZVpnCipherAdd() -> SUCCESS");
    return ZVPN_STATUS_SUCCESS;
}

int ZVpnCipherSetAsPrimary(std::uint32_t peerAddress, std::uint16_t peerPort, std::uint8_t slot)
{
    if (vpnCore == nullptr) return apiClosed("ZVpnCipherSetAsPrimary");
    if (!engine().setPrimaryCipher(peerAddress, peerPort, slot)) {
        logDbg("oldapi: ZVpnCipherSetAsPrimary() -> ERROR");
        return ZVPN_STATUS_ERROR;
    }
    logDbg("oldapi: ZVpnCipherSetAsPrimary() -> SUCCESS");
    return ZVPN_STATUS_SUCCESS;
}

// ---- the system routing table ---------------------------------------------------------------------

namespace {
// An atomic pointer, so setting the hook and reading it need no lock; null means no hook.
std::atomic<ZVpnSysRouteHook> sysRouteHook{nullptr};

void tellSysRouteHook(bool added, std::uint32_t network, std::uint32_t mask, std::uint32_t gateway,
                      std::uint32_t ifIndex)
{
    // Loaded once, so the null test and the call use the same value even if the hook is replaced
    // in between.
    if (ZVpnSysRouteHook hook = sysRouteHook.load()) hook(added, network, mask, gateway, ifIndex);
}
} // namespace

void ZVpnSetSysRouteHook(ZVpnSysRouteHook hook)
{
    sysRouteHook.store(hook);
}

int ZVpnSysRouteAdd(std::uint32_t network, std::uint32_t mask, std::uint32_t gateway, std::uint32_t ifIndex)
{
    // Works on the system table directly and needs no open engine.
    const int result = iph::rtAdd(network, mask, gateway, ifIndex);
    if (result != iph::kOk) {
        logDbg("oldapi: ZVpnSysRouteAdd(%d.%d.%d.%d/%d.%d.%d.%d -> %d.%d.%d.%d) failed: %d -> ERROR",
               IP_ARGS(network), IP_ARGS(mask), IP_ARGS(gateway), result);
        return ZVPN_STATUS_ERROR;
    }
    logDbg("oldapi: ZVpnSysRouteAdd((%d.%d.%d.%d/%d.%d.%d.%d -> %d.%d.%d.%d) -> SUCCESS", IP_ARGS(network),
           IP_ARGS(mask), IP_ARGS(gateway));
    // The hook hears only of changes that succeeded, after the log line.
    tellSysRouteHook(true, network, mask, gateway, ifIndex);
    return ZVPN_STATUS_SUCCESS;
}

int ZVpnSysRouteDelete(std::uint32_t network, std::uint32_t mask, std::uint32_t gateway,
                       std::uint32_t ifIndex)
{
    const int result = iph::rtDelete(network, mask, gateway, ifIndex);
    if (result != iph::kOk) {
        logDbg("oldapi: ZVpnSysRouteDelete(%d.%d.%d.%d/%d.%d.%d.%d -> %d.%d.%d.%d) failed: %d -> ERROR",
               IP_ARGS(network), IP_ARGS(mask), IP_ARGS(gateway), result);
        return ZVPN_STATUS_ERROR;
    }
    logDbg("oldapi: ZVpnSysRouteDelete(%d.%d.%d.%d/%d.%d.%d.%d -> %d.%d.%d.%d) -> SUCCESS",
           IP_ARGS(network), IP_ARGS(mask), IP_ARGS(gateway));
    // As with adding, the hook is told only after iph::rtDelete succeeded.
    tellSysRouteHook(false, network, mask, gateway, ifIndex);
    return ZVPN_STATUS_SUCCESS;
}

int ZVpnGetRoute(std::uint32_t address, std::uint32_t* gateway, std::uint32_t* mask, std::uint32_t* ifIndex,
                 const iph::RtEntry* skip)
{
    iph::RtEntry route{};
    // Needs no engine. skip may be null or name one route to leave out, so the next-best route can
    // be found; every output is optional.
    if (!vpncore::findBestRoute(address, route, skip)) {
        logDbg("oldapi: ZVpnGetRoute(%d.%d.%d.%d) -> ZVPN_STATUS_ROUTE_NOT_FOUND", IP_ARGS(address));
        return ZVPN_STATUS_ROUTE_NOT_FOUND;
    }
    if (gateway != nullptr) *gateway = route.gateway;
    if (mask != nullptr) *mask = route.mask;
    if (ifIndex != nullptr) *ifIndex = route.ifIndex;
    logDbg("oldapi: ZVpnGetRoute(%d.%d.%d.%d) -> %d.%d.%d.%d [0x%X] ZVPN_STATUS_SUCCESS", IP_ARGS(address),
           IP_ARGS(route.gateway), route.ifIndex);
    return ZVPN_STATUS_SUCCESS;
}

bool ZVpnExactRouteExists(std::uint32_t network, std::uint32_t mask)
{
    iph::RtEntry route{};
    // Needs no engine; only network and mask are compared.
    const bool exists = vpncore::findExactRoute(network, mask, route);
    logDbg("oldapi: ZVpnExactRouteExists(%d.%d.%d.%d/%d.%d.%d.%d) -> %s", IP_ARGS(network), IP_ARGS(mask),
           exists ? "true" : "false");
    return exists;
}

// ---- stubs of the old interface -----------------------------------------------------------------

int ZVpnWatchDogReset()
{
    // Kept for callers of the old interface; it does nothing.
    logDbg("oldapi: ZVpnWatchDogReset() -> empty, SUCCESS");
    return ZVPN_STATUS_SUCCESS;
}

int ZVpnRtMonStart(ZVpnRtMonCallback, void*)
{
    // The callback and its argument are ignored, and no monitoring starts.
    logDbg("oldapi: ZVpnRtMonStart() -> deprecated, SUCCESS");
    return ZVPN_STATUS_SUCCESS;
}

int ZVpnRtMonStop()
{
    logDbg("oldapi: ZVpnRtMonStop() -> deprecated, SUCCESS");
    return ZVPN_STATUS_SUCCESS;
}

int ZVpnGetLastError()
{
    // Always reports API closed, whether or not an engine is open.
    logDbg("oldapi: ZVpnGetLastError() -> ERROR_API_CLOSED");
    return ZVPN_STATUS_API_CLOSED;
}

int ZVpnConnectionList(void*, std::uint32_t)
{
    // The arguments are ignored; it always reports API closed.
    logDbg("oldapi: ZVpnConnectionList() -> ERROR_API_CLOSED");
    return ZVPN_STATUS_API_CLOSED;
}

int ZVpnInterfaceList(void*, std::uint32_t)
{
    // Same as ZVpnConnectionList: the arguments are ignored and it always reports API closed.
    logDbg("oldapi: ZVpnInterfaceList() -> ERROR_API_CLOSED");
    return ZVPN_STATUS_API_CLOSED;
}
