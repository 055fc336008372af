// The tunnel engine's facade: the ZVpn* functions through which the VPN client service drives
// the one engine of the process, with the names, arguments and status numbers of an older
// kernel-driver interface. Each function forwards to the engine (vpnCore) or to the system-route
// helpers, turns the answer into a status number and writes one "oldapi: " debug line to the
// engine's log. Addresses are IPv4 in network byte order, ports in network order.
//
// The facade adds no lock: the engine's own lock serialises the calls. vpnCore is set by
// ZVpnInit and cleared by ZVpnClose, while no other thread uses the engine. The host installs
// its log sink (vpncore::setLogCallback) before ZVpnInit.
#pragma once

#include "core/cmn/packet_class.h"
#include "core/engine/connection_list.h"
#include "core/iph/iph.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

namespace vpnapi {
class AdapterDevice;
}

// Status numbers.
constexpr int ZVPN_STATUS_SUCCESS = 0;
constexpr int ZVPN_STATUS_API_CLOSED = 13;            // no open engine, or a stub of the old interface
constexpr int ZVPN_STATUS_CONNECTION_NOT_FOUND = 18;  // no tunnel for the given peer
constexpr int ZVPN_STATUS_ROUTE_NOT_FOUND = 21;       // no matching route
constexpr int ZVPN_STATUS_CANNOT_DETECT_NETWORK = 25; // the network/mask cannot be used for the adapter
constexpr int ZVPN_STATUS_BUFFER_TOO_SMALL = 26;      // the count needed is written back
constexpr int ZVPN_STATUS_ERROR = 99;                 // the engine refused or failed the operation

// Records of the old interface.

struct _ZVPNDRV_VPNCONNECTION_ADD {
    std::uint32_t adapterAddress;
    std::uint32_t adapterMask;
    std::uint32_t peerAddress;
    std::uint16_t peerPort;
    std::uint8_t tunnelType; // the service passes 2
    std::uint16_t tunnelId;
    std::uint32_t dns1;
    std::uint32_t dns2;
    std::uint32_t localAddress; // the tunnel's UDP socket is bound to it
    std::uint8_t tunnelVersion;
    long long connectionNumber; // only logged
    std::uint8_t secret[vpncore::Secret::kSize];
    std::string dnsSuffix;
    std::uint32_t wins1;
    std::uint32_t wins2;
};

struct _ZVPNDRV_VPNCONNECTION_DEL {
    std::uint32_t peerAddress;
    std::uint16_t peerPort;
    std::uint8_t secret[vpncore::Secret::kSize];
    long long connectionNumber; // only logged
};

struct _ZVPNDRV_SECRET_RECEIVED {
    // Inputs.
    std::uint32_t peerAddress;
    std::uint8_t secret[vpncore::Secret::kSize];
    // Results.
    std::uint16_t peerPort;
    std::uint32_t conflict; // 0 or 1
    std::uint32_t localAddress;
};

// One route row: an iph::RtEntry in another field order.
struct ROUTING_TABLE_STRUCT {
    std::uint32_t network;
    std::uint32_t ifIndex;
    std::uint32_t reserved; // always 0
    std::uint32_t gateway;
    std::uint32_t mask;
};
static_assert(sizeof(ROUTING_TABLE_STRUCT) == 20);

namespace vpncore {
class VpnCore;
}
// The process's engine; null before ZVpnInit and after ZVpnClose.
extern vpncore::VpnCore* vpnCore;

// Engine life.

// Creates the engine: opens the adapter and starts the engine threads. The callbacks may be
// null (the service passes false and three nulls). 0, or 99 when the engine cannot be built or
// one is open already. First undoes name-server settings a crashed run left in the system.
int ZVpnInit(bool zeroconf, vpncore::ZeroconfPortMapCallback zeroconfPorts,
             vpncore::ServerAddressCallback serverAddress, cmn::BroadcastTest broadcastTest);
// The same over a given adapter layer (tests use an in-process fake).
int ZVpnInit(bool zeroconf, vpncore::ZeroconfPortMapCallback zeroconfPorts,
             vpncore::ServerAddressCallback serverAddress, cmn::BroadcastTest broadcastTest,
             std::unique_ptr<vpnapi::AdapterDevice> device);
// Deletes the engine (threads joined, sockets and device closed); always 0.
int ZVpnClose();

// The adapter. Without an open engine each gives 13.

int ZVpnGetVpnAdapterIndex(std::uint32_t* ifIndex);
// Network 0 is replaced by a free network and mask; any other must not collide with a route of
// another interface. 25 when it does (or no free network is left). Both pointers are required.
int ZVpnConfigureNetMask(std::uint32_t* network, std::uint32_t* mask);
// The same test; the clashing route goes to conflict (may be null).
int ZVpnCheckNetMask(std::uint32_t network, std::uint32_t mask, ROUTING_TABLE_STRUCT* conflict);
// The adapter's MAC; cleared when the engine is not open.
int ZVpnGetHwAddress(std::uint8_t mac[6]);
// The peer address and port of the tunnel whose route the address takes; 21 when none.
int ZVpnFindRoute(std::uint32_t address, std::uint32_t* peerAddress, std::uint16_t* peerPort);
// abort may be null.
int ZVpnSetPrimaryIp(std::uint32_t address, std::uint32_t mask, const volatile bool* abort);
int ZVpnRemovePrimaryIp();
// The adapter's version text; false when the engine is not open or cannot tell.
bool ZVpnAdapterVersion(std::string& text);

// Tunnels, ciphers and tunnel routes. Without an open engine each gives 13.

// The local UDP port (network order) of new tunnel sockets.
int ZVpnSetUdpPort(std::uint16_t port);
// The routes of the local interfaces other than the adapter and those in skipInterfaces, and
// other than those of interfaces with a default route. count is the capacity of table on entry
// (0 with a null table to ask for the size) and the number of rows on return; 26 when the
// table is too small, count then being the number needed.
int ZVpnGetLocalRoutes(ROUTING_TABLE_STRUCT* table, std::uint32_t* count,
                       const std::set<std::uint32_t>& skipInterfaces);
int ZVpnConnectionAdd(const _ZVPNDRV_VPNCONNECTION_ADD& record);
// Packs its arguments into the record; secret points to 128 bytes; dnsSuffix may be null.
int ZVpnConnectionAdd(long long connectionNumber, std::uint32_t adapterAddress, std::uint32_t adapterMask,
                      std::uint32_t peerAddress, std::uint16_t peerPort, std::uint8_t tunnelType,
                      std::uint16_t tunnelId, std::uint32_t dns1, std::uint32_t dns2,
                      std::uint32_t localAddress, std::uint8_t tunnelVersion, const std::uint8_t* secret,
                      const char* dnsSuffix, std::uint32_t wins1, std::uint32_t wins2);
// Brings the tunnel's address up on the adapter and waits for it (abort may be null; the wait
// ends early when it becomes true). A null secret means 128 zero bytes.
int ZVpnConnectionLocalIpUp(long long connectionNumber, std::uint32_t peerAddress, std::uint16_t peerPort,
                            const std::uint8_t* secret, const volatile bool* abort);
// The tunnel found by peer address and port (by the secret when the port is 0), with its
// ciphers and routes. The secret is required.
int ZVpnConnectionDelete(const _ZVPNDRV_VPNCONNECTION_DEL& record);
int ZVpnConnectionDelete(long long connectionNumber, std::uint32_t peerAddress, std::uint16_t peerPort,
                         const std::uint8_t* secret);
// Outputs may be null. dead: nothing arrived from the server for too long.
int ZVpnConnectionGetStatus(long long connectionNumber, std::uint32_t peerAddress, std::uint16_t peerPort,
                            std::uint8_t* primarySlot, std::uint32_t* lastSentId,
                            std::uint32_t* highestReceivedId, bool* dead);
// A route to the peer's tunnel; with useGateway non-zero the gateway also mirrors it as a
// system route, otherwise the gateway is ignored.
int ZVpnRouteAdd(long long sequenceId, std::uint32_t network, std::uint32_t mask, std::uint32_t peerAddress,
                 std::uint16_t peerPort, int useGateway, std::uint32_t gateway);
int ZVpnRouteDelete(long long sequenceId, std::uint32_t network, std::uint32_t mask);
// The engine repeats the tunnel's secret to the server until stopped; 18 without such a tunnel.
int ZVpnSecretStartSending(std::uint32_t peerAddress, std::uint16_t peerPort);
int ZVpnSecretStopSending(std::uint32_t peerAddress, std::uint16_t peerPort);
int ZVpnSecretReceived(_ZVPNDRV_SECRET_RECEIVED& record);
// port is always written, flag and localAddress when not null; all three 0 on failure.
int ZVpnSecretReceived(std::uint32_t peerAddress, const std::uint8_t* secret, std::uint16_t* port,
                       std::uint32_t* flag, std::uint32_t* localAddress);
// Configures cipher slot 0 or 1 from a cipher configuration block. A null secret means 128
// zero bytes.
int ZVpnCipherAdd(std::uint32_t peerAddress, std::uint16_t peerPort, const std::uint8_t* secret,
                  std::uint8_t slot, std::uint8_t type, int primary, std::uint16_t keyLength,
                  const std::uint8_t* key);
int ZVpnCipherSetAsPrimary(std::uint32_t peerAddress, std::uint16_t peerPort, std::uint8_t slot);

// The system routing table; no engine needed.

int ZVpnSysRouteAdd(std::uint32_t network, std::uint32_t mask, std::uint32_t gateway, std::uint32_t ifIndex);
int ZVpnSysRouteDelete(std::uint32_t network, std::uint32_t mask, std::uint32_t gateway,
                       std::uint32_t ifIndex);
// Told of each system route that ZVpnSysRouteAdd added (added true) or ZVpnSysRouteDelete
// deleted, with the call's arguments, so that a process can take away after a crash what it
// had added. Runs on the caller's thread; none by default.
using ZVpnSysRouteHook = void (*)(bool added, std::uint32_t network, std::uint32_t mask, std::uint32_t gateway,
                                  std::uint32_t ifIndex);
void ZVpnSetSysRouteHook(ZVpnSysRouteHook hook);
// The best system route of the address, optionally leaving out skip; the results go to those
// pointers that are not null. 21 when there is none.
int ZVpnGetRoute(std::uint32_t address, std::uint32_t* gateway, std::uint32_t* mask, std::uint32_t* ifIndex,
                 const iph::RtEntry* skip);
bool ZVpnExactRouteExists(std::uint32_t network, std::uint32_t mask);

// Texts and stubs of the old interface.

// The status text, cut to length - 1 characters and terminated; returns buffer.
char* ZVpnStatusString(int status, char* buffer, std::size_t length);
int ZVpnWatchDogReset();
using ZVpnRtMonCallback = void (*)(void* context);
// The callback is never called.
int ZVpnRtMonStart(ZVpnRtMonCallback callback, void* context);
int ZVpnRtMonStop();
int ZVpnGetLastError();
int ZVpnConnectionList(void* buffer, std::uint32_t size);
int ZVpnInterfaceList(void* buffer, std::uint32_t size);

// The old interface's watchdog, without function: the service starts it after ZVpnInit and
// stops it before ZVpnClose.
class VpnWatchDog {
public:
    VpnWatchDog() = default;
    int start() { return 0; }
    void stop() {}
};
