// The tunnel engine's facade as the VPN library sees it: one virtual call per ZVpn* function it
// uses. The installed implementation forwards to the facade; unit tests install a recording
// double instead, so the library's own logic is tested without an engine.
#pragma once

#include "core/facade/zvpn.h"

#include <cstddef>
#include <cstdint>
#include <set>

namespace vpn {

class EngineApi {
public:
    virtual ~EngineApi() = default;

    virtual int init(bool zeroconf, vpncore::ZeroconfPortMapCallback zeroconfPorts,
                     vpncore::ServerAddressCallback serverAddress, cmn::BroadcastTest broadcastTest);
    virtual int close();
    virtual void statusString(int status, char* buffer, std::size_t length);
    virtual int setUdpPort(std::uint16_t port);
    virtual int connectionList(void* buffer, std::uint32_t size);

    virtual int connectionAdd(long long id, std::uint32_t address, std::uint32_t mask, std::uint32_t server,
                              std::uint16_t port, std::uint16_t clientNumber, std::uint32_t dns1,
                              std::uint32_t dns2, std::uint32_t localAddress, std::uint8_t protoVersion,
                              const std::uint8_t* secret, const char* dnsSuffix, std::uint32_t wins1,
                              std::uint32_t wins2);
    virtual int connectionLocalIpUp(long long id, std::uint32_t server, std::uint16_t port,
                                    const std::uint8_t* secret, const volatile bool* abort);
    virtual int connectionDelete(long long id, std::uint32_t server, std::uint16_t port,
                                 const std::uint8_t* secret);
    virtual int connectionGetStatus(long long id, std::uint32_t server, std::uint16_t port,
                                    std::uint8_t* slot, std::uint32_t* lastSent, std::uint32_t* lastReceived,
                                    bool* dead);
    virtual int cipherAdd(std::uint32_t server, std::uint16_t port, std::uint8_t slot, std::uint8_t type,
                          bool primary, const std::uint8_t* block, std::uint16_t blockLength);
    virtual int cipherSetAsPrimary(std::uint32_t server, std::uint16_t port, std::uint8_t slot);
    virtual int secretStartSending(std::uint32_t server, std::uint16_t port);
    virtual int secretStopSending(std::uint32_t server, std::uint16_t port);
    virtual int adapterIndex(std::uint32_t* index);
    virtual int arpDelete(std::uint32_t index, std::uint32_t address);

    virtual int routeAdd(long long seqId, std::uint32_t network, std::uint32_t mask, std::uint32_t peer,
                         std::uint16_t peerPort, int mirror, std::uint32_t gateway);
    virtual int routeDelete(long long seqId, std::uint32_t network, std::uint32_t mask);
    virtual int getRoute(std::uint32_t address, std::uint32_t* gateway, std::uint32_t* mask,
                         std::uint32_t* index);
    virtual bool exactRouteExists(std::uint32_t network, std::uint32_t mask);
    virtual int sysRouteAdd(std::uint32_t network, std::uint32_t mask, std::uint32_t gateway,
                            std::uint32_t index);
    virtual int sysRouteDelete(std::uint32_t network, std::uint32_t mask, std::uint32_t gateway,
                               std::uint32_t index);
    virtual int getLocalRoutes(ROUTING_TABLE_STRUCT* rows, std::uint32_t* count,
                               const std::set<std::uint32_t>& skip);
};

// The installed implementation (the facade unless a test installed another).
EngineApi& engineApi();
// Installs api (null: the facade again). Only while no library code runs.
void setEngineApi(EngineApi* api);

} // namespace vpn
