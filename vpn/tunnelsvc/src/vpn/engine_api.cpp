/*
 * Forwards every EngineApi call except arpDelete to its ZVpn* facade function and returns that
 * function's result, adding no logic of its own. arpDelete goes to iph::arpDelete instead. A few
 * calls adapt their arguments on the way: connectionAdd inserts a fixed value, cipherAdd reorders
 * and converts, and getRoute fills one parameter itself. A file-local instance is installed by
 * default. engineApi() hands out whichever instance is installed, and setEngineApi() replaces it,
 * so a test double sees every call the library makes.
 */
#include "tunnelsvc/src/vpn/engine_api.h"

namespace vpn {

int EngineApi::init(bool zeroconf, vpncore::ZeroconfPortMapCallback zeroconfPorts,
                    vpncore::ServerAddressCallback serverAddress, cmn::BroadcastTest broadcastTest)
{
    return ZVpnInit(zeroconf, zeroconfPorts, serverAddress, broadcastTest);
}

int EngineApi::close()
{
    return ZVpnClose();
}

void EngineApi::statusString(int status, char* buffer, std::size_t length)
{
    ZVpnStatusString(status, buffer, length);
}

int EngineApi::setUdpPort(std::uint16_t port)
{
    return ZVpnSetUdpPort(port);
}

int EngineApi::connectionList(void* buffer, std::uint32_t size)
{
    return ZVpnConnectionList(buffer, size);
}

int EngineApi::connectionAdd(long long id, std::uint32_t address, std::uint32_t mask, std::uint32_t server,
                             std::uint16_t port, std::uint16_t clientNumber, std::uint32_t dns1,
                             std::uint32_t dns2, std::uint32_t localAddress, std::uint8_t protoVersion,
                             const std::uint8_t* secret, const char* dnsSuffix, std::uint32_t wins1,
                             std::uint32_t wins2)
{
    // The facade takes one more argument than this method, right after port; it is always given
    // the literal 2, so callers cannot choose it.
    return ZVpnConnectionAdd(id, address, mask, server, port, 2, clientNumber, dns1, dns2, localAddress,
                             protoVersion, secret, dnsSuffix, wins1, wins2);
}

int EngineApi::connectionLocalIpUp(long long id, std::uint32_t server, std::uint16_t port,
                                   const std::uint8_t* secret, const volatile bool* abort)
{
    return ZVpnConnectionLocalIpUp(id, server, port, secret, abort);
}

int EngineApi::connectionDelete(long long id, std::uint32_t server, std::uint16_t port,
                                const std::uint8_t* secret)
{
    return ZVpnConnectionDelete(id, server, port, secret);
}

int EngineApi::connectionGetStatus(long long id, std::uint32_t server, std::uint16_t port, std::uint8_t* slot,
                                   std::uint32_t* lastSent, std::uint32_t* lastReceived, bool* dead)
{
    return ZVpnConnectionGetStatus(id, server, port, slot, lastSent, lastReceived, dead);
}

int EngineApi::cipherAdd(std::uint32_t server, std::uint16_t port, std::uint8_t slot, std::uint8_t type,
                         bool primary, const std::uint8_t* block, std::uint16_t blockLength)
{
    // The facade wants an extra pointer argument after port, given as null here. It takes primary
    // as the integer 1 or 0 and expects the length before the block, the reverse of this method's
    // order.
    return ZVpnCipherAdd(server, port, nullptr, slot, type, primary ? 1 : 0, blockLength, block);
}

int EngineApi::cipherSetAsPrimary(std::uint32_t server, std::uint16_t port, std::uint8_t slot)
{
    return ZVpnCipherSetAsPrimary(server, port, slot);
}

int EngineApi::secretStartSending(std::uint32_t server, std::uint16_t port)
{
    return ZVpnSecretStartSending(server, port);
}

int EngineApi::secretStopSending(std::uint32_t server, std::uint16_t port)
{
    return ZVpnSecretStopSending(server, port);
}

int EngineApi::adapterIndex(std::uint32_t* index)
{
    return ZVpnGetVpnAdapterIndex(index);
}

// This is the one call that bypasses the ZVpn facade, yet a test double that overrides it still
// intercepts it.
int EngineApi::arpDelete(std::uint32_t index, std::uint32_t address)
{
    return iph::arpDelete(index, address);
}

int EngineApi::routeAdd(long long seqId, std::uint32_t network, std::uint32_t mask, std::uint32_t peer,
                        std::uint16_t peerPort, int mirror, std::uint32_t gateway)
{
    return ZVpnRouteAdd(seqId, network, mask, peer, peerPort, mirror, gateway);
}

int EngineApi::routeDelete(long long seqId, std::uint32_t network, std::uint32_t mask)
{
    return ZVpnRouteDelete(seqId, network, mask);
}

int EngineApi::getRoute(std::uint32_t address, std::uint32_t* gateway, std::uint32_t* mask,
                        std::uint32_t* index)
{
    // The facade's fifth output pointer is passed as null, so callers of this method get only
    // gateway, mask and index.
    return ZVpnGetRoute(address, gateway, mask, index, nullptr);
}

bool EngineApi::exactRouteExists(std::uint32_t network, std::uint32_t mask)
{
    return ZVpnExactRouteExists(network, mask);
}

int EngineApi::sysRouteAdd(std::uint32_t network, std::uint32_t mask, std::uint32_t gateway,
                           std::uint32_t index)
{
    return ZVpnSysRouteAdd(network, mask, gateway, index);
}

int EngineApi::sysRouteDelete(std::uint32_t network, std::uint32_t mask, std::uint32_t gateway,
                              std::uint32_t index)
{
    return ZVpnSysRouteDelete(network, mask, gateway, index);
}

int EngineApi::getLocalRoutes(ROUTING_TABLE_STRUCT* rows, std::uint32_t* count,
                              const std::set<std::uint32_t>& skip)
{
    return ZVpnGetLocalRoutes(rows, count, skip);
}

namespace {
// This is the default implementation, which lives for the whole program, so installed can point at
// it before any test code runs.
EngineApi facadeApi;
EngineApi* installed = &facadeApi;
} // namespace

EngineApi& engineApi()
{
    return *installed;
}

void setEngineApi(EngineApi* api)
{
    // A null api puts the facade back instead of leaving a null pointer, so engineApi() can always
    // dereference installed. For example, a test calls setEngineApi(&double) and later
    // setEngineApi(nullptr).
    installed = api ? api : &facadeApi;
}

} // namespace vpn
