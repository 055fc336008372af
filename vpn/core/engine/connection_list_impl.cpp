// The engine's tunnel list: construction and destruction, lookups, tunnels, routes, adapter
// addresses and the timer's tick. The datagrams from VPN servers are dispatched in
// datagram_dispatch.cpp, the frames from the adapter in frame_dispatch.cpp.
// Lock order: the engine lock first; the parts' own locks only inside it.
#include "core/engine/connection_list_impl.h"

#include "core/cmn/exception.h"
#include "core/cmn/ip_addr.h"
#include "core/engine/connection.h"
#include "core/engine/dhcp_server.h"
#include "core/engine/iface_ip_list.h"
#include "core/engine/log_macros.h"
#include "core/engine/tunnel_protocol.h"
#include "core/route/vpn_routing_table.h"

#include <arpa/inet.h>

#include <cstring>
#include <vector>

namespace vpncore {
namespace {

// The engine drives the adapter device its creator chose; without one there is nothing to open.
std::unique_ptr<vpnapi::AdapterDevice> givenDevice(std::unique_ptr<vpnapi::AdapterDevice> device)
{
    // The device is checked in the member initialiser, before any part exists, so a missing device
    // throws before the constructor body runs. VpnCore::create turns that throw into a null
    // return.
    if (!device) throw cmn::Exception("no VPN adapter device given");
    return device;
}

} // namespace

// ---- construction and destruction -------------------------------------------------------------

ConnectionListImpl::ConnectionListImpl(bool zeroconf, ZeroconfPortMapCallback portMap,
                                       ServerAddressCallback serverAddress, cmn::BroadcastTest broadcastTest,
                                       std::unique_ptr<vpnapi::AdapterDevice> device)
    : device_(givenDevice(std::move(device))), portMapCallback_(std::move(portMap)),
      serverAddressCallback_(std::move(serverAddress)), broadcastTest_(broadcastTest)
{
    // A throw from here on unwinds through the members: the threads started so far stop in the
    // order timer, receiver, reader, then the parts go and the device closes (see the header).
    if (device_.open(&ifIndex_, zeroconf ? 1 : 0) != 0) throw cmn::Exception("unable to open VPN driver");
    // A non-zero return from get_mac is fatal, like a failed open. Only the version lookup below
    // is allowed to fail, and it falls back to "unknown".
    if (device_.get_mac(mac_.bytes, sizeof mac_.bytes) != 0)
        throw cmn::Exception("unable to get MAC address of VPN adapter");
    std::string version;
    if (!vpnAdapterVersion(version)) version = "unknown";
    std::string macText;
    cmn::MacStruct macStruct;
    // The MAC is copied into cmn::MacStruct only to format it; mac_ itself stays as it is.
    std::memcpy(macStruct.bytes, mac_.bytes, sizeof macStruct.bytes);
    cmn::macToStr(macText, macStruct, false, false);
    logDbg("VPN driver opened, version = %s, ifIndex = %d (0x%X), MAC %s", version.c_str(), (int)ifIndex_,
           ifIndex_, macText.c_str());

    // The order of creation follows the dependencies. The address list holds a reference to the
    // DHCP server, so that server comes first. The routing table needs the ifIndex_ that open
    // filled in. The three thread owners come last, because they call back into this object.
    dhcpServer_ = std::make_unique<DhcpServer>();
    addresses_ = std::make_unique<IfaceIpList>(device_, *dhcpServer_);
    routes_ = std::make_unique<VpnRoutingTable>(ifIndex_);
    sockets_ = std::make_unique<UdpSocketList>(this);          // starts "vpncore::receiver"
    packetLoop_ = std::make_unique<PacketLoop>(device_, this); // starts "vpncore::reader"
    timer_ = std::make_unique<Timer>(this);                    // starts "vpncore::timer"
    // Until this store, timerEvent returns at once. The release pairs with the acquire there, so a
    // tick that sees true also sees every part built above.
    ready_.store(true, std::memory_order_release);
}

ConnectionListImpl::~ConnectionListImpl()
{
    // Threads end in the order timer, receiver, reader: the last tick and the last datagram
    // still find the engine whole. Each thread is stopped before any part goes: a thread still
    // running must never find a part half gone.
    timer_->stopTimerThread();
    // The order of the stops matters: timer, then receiver, then reader. Each must happen before
    // the tunnels below are deleted, because all three threads reach tunnels through the maps.
    sockets_->stopReceiverThread();
    packetLoop_->stopReaderThread();
    // Cleared after the threads have stopped, so a late timerEvent call does nothing.
    ready_.store(false, std::memory_order_release);

    // Tunnels still registered give back their sockets and adapter addresses.
    std::vector<Connection*> remaining;
    {
        ConfigGuard guard(lock_);
        // The reader thread has stopped, but its batch may still hold datagrams that name tunnel
        // sockets. They are sent now, before those tunnels go.
        sendBatch_.flush();
        // The loop walks bySecret_ because it owns every tunnel. byAddress_ holds only the tunnels
        // whose port is known.
        for (const auto& entry : bySecret_) {
            routes_->deleteByContent(entry.second);
            remaining.push_back(entry.second);
        }
        bySecret_.clear();
        byAddress_.clear();
    }
    // Deletion happens after the guard is released, as in remove. The maps and routes no longer
    // lead to these tunnels.
    for (Connection* connection : remaining)
        delete connection;
    // The parts go with the members, in the reverse order of their declaration; the device last.
}

VpnCore* VpnCore::create(bool zeroconf, ZeroconfPortMapCallback portMap, ServerAddressCallback serverAddress,
                         cmn::BroadcastTest broadcastTest, std::unique_ptr<vpnapi::AdapterDevice> device)
{
    // Only cmn::Exception is caught. That type covers the missing device, the failed open, the MAC
    // query and Connection-independent part setup that throws it.
    try {
        return new VpnCore(std::make_unique<ConnectionListImpl>(
            zeroconf, std::move(portMap), std::move(serverAddress), broadcastTest, std::move(device)));
    } catch (const cmn::Exception& e) {
        logErr(kErrInit, 0, "Unable to initialize vpn core: %s", e.what());
        return nullptr;
    }
}

VpnCore::VpnCore(std::unique_ptr<ConnectionListImpl> engine) : engine_(std::move(engine)) {}

VpnCore::~VpnCore() = default;

ConnectionList& VpnCore::list()
{
    // Hands out the engine as its ConnectionList base; VpnCore keeps ownership.
    return *engine_;
}

// ---- lookups (engine lock held) ---------------------------------------------------------------

Connection* ConnectionListImpl::findByAddress(uint32_t peerIp, uint16_t peerPort) const
{
    assertHeld(lock_, __func__);
    // The key is the pair (server address, port) exactly as it was stored. Port 0 is never stored
    // here.
    auto it = byAddress_.find({peerIp, peerPort});
    return it == byAddress_.end() ? nullptr : it->second;
}

Connection* ConnectionListImpl::findBySecret(uint32_t peerIp, const Secret& secret) const
{
    assertHeld(lock_, __func__);
    auto it = bySecret_.find({peerIp, secret});
    return it == bySecret_.end() ? nullptr : it->second;
}

Connection* ConnectionListImpl::find(uint32_t peerIp, uint16_t peerPort, const Secret& secret) const
{
    // A port of 0 means the server's port is not known yet, so the lookup falls back to the
    // secret. For example, find(ip, 0, s) searches bySecret_ for (ip, s), while find(ip, 4500, s)
    // ignores s.
    return peerPort != 0 ? findByAddress(peerIp, peerPort) : findBySecret(peerIp, secret);
}

Connection* ConnectionListImpl::routeLookup(uint32_t address) const
{
    assertHeld(lock_, __func__);
    uint32_t mask = 0;
    // The trie is keyed in host byte order, hence ntohl. mask only receives the trie's out value
    // and is not read here.
    const auto* route = routes_->trie().find(ntohl(address), mask);
    return route ? route->content : nullptr;
}

// ---- tunnels -----------------------------------------------------------------------------------

bool ConnectionListImpl::add(const VpnInterfaceConfig& interfaceConfig, const UdpConnectionConfig& udpConfig,
                             const VpnTunnelConfig& tunnelConfig)
{
    std::unique_ptr<Connection> connection;
    try {
        // The tunnel and its socket are built before the engine lock is taken. A throw therefore
        // leaves both maps untouched.
        connection = std::make_unique<Connection>(*sockets_, *addresses_, *packetLoop_, mac_, interfaceConfig,
                                                  udpConfig, tunnelConfig, broadcastTest_);
    } catch (const cmn::Exception& e) {
        logErr(kErrConnectionAdd, 0, "Unable to add VPN connection: %s", e.what());
        return false;
    }
    const uint32_t peerIp = udpConfig.peerIp;
    const uint16_t peerPort = static_cast<uint16_t>(udpConfig.peerPort);

    ConfigGuard guard(lock_);
    // Duplicates are checked by secret first, then by address when the port is known. Either clash
    // rejects the new tunnel.
    if (findBySecret(peerIp, udpConfig.secret)) {
        logErr(kErrConnectionAdd, 0, "Unable to add VPN connection to %d.%d.%d.%d: connection already exists",
               IP_ARGS(peerIp));
        // connection is declared before guard, so on return the guard goes first. The unique_ptr
        // then deletes the unregistered tunnel.
        guard.release();
        return false; // the new tunnel is deleted outside the lock
    }
    if (peerPort != 0 && findByAddress(peerIp, peerPort)) {
        logErr(kErrConnectionAdd, 0,
               "Unable to add VPN connection to %d.%d.%d.%d:%d: connection already exists", IP_ARGS(peerIp),
               ntohs(peerPort));
        guard.release();
        return false;
    }
    // bySecret_ takes ownership of the raw pointer. byAddress_ only aliases it, and only when the
    // port is non-zero. Otherwise the port is learned later from a CONNECT.
    Connection* raw = connection.release();
    bySecret_[{peerIp, udpConfig.secret}] = raw;
    if (peerPort != 0) byAddress_[{peerIp, peerPort}] = raw;
    return true;
}

bool ConnectionListImpl::remove(uint32_t peerIp, uint16_t peerPort, const Secret& secret)
{
    Connection* connection = nullptr;
    {
        ConfigGuard guard(lock_);
        const Secret* key = &secret;
        if (peerPort != 0) {
            Connection* byPort = findByAddress(peerIp, peerPort);
            if (!byPort) {
                logErr(kErrConnectionDelete, 0,
                       "Unable to delete connection to %d.%d.%d.%d:%d: connection not found", IP_ARGS(peerIp),
                       ntohs(peerPort));
                return false;
            }
            // A lookup by port is turned into the tunnel's own secret. bySecret_ is the owning map
            // and must always be erased.
            key = &byPort->secret();
        }
        auto it = bySecret_.find({peerIp, *key});
        if (it == bySecret_.end()) {
            logErr(kErrConnectionDelete, 0,
                   "Unable to delete connection to %d.%d.%d.%d: connection not found by secret",
                   IP_ARGS(peerIp));
            return false;
        }
        connection = it->second;
        // The reader's pending datagrams may name this tunnel's socket and counter: they leave
        // now, while both exist.
        sendBatch_.flush();
        // The tunnel's own port is used, not the caller's. A tunnel removed by secret (peerPort 0)
        // whose port was learned later still loses its byAddress_ entry.
        if (connection->peerPort() != 0) {
            auto byPort = byAddress_.find({peerIp, connection->peerPort()});
            // The entry is erased only if it points to this tunnel, so another tunnel's mapping is
            // left in place.
            if (byPort != byAddress_.end() && byPort->second == connection) byAddress_.erase(byPort);
        }
        // Routes hold raw tunnel pointers; without this step a route would lead to freed memory.
        routes_->deleteByContent(connection);
        bySecret_.erase(it);
    }
    // No thread can reach the tunnel any more: every path to it goes through the maps or the routes.
    delete connection;
    return true;
}

bool ConnectionListImpl::getStatus(uint32_t peerIp, uint16_t peerPort, ConnectionStatus& status)
{
    // Exclusive: the status reads the counters and replay window the data path writes shared.
    ConfigGuard guard(lock_);
    Connection* connection = findByAddress(peerIp, peerPort);
    if (!connection) {
        logDbg("Unable to get status for connection to %d.%d.%d.%d:%d - connection not found",
               IP_ARGS(peerIp), ntohs(peerPort));
        return false;
    }
    connection->getStatus(status);
    return true;
}

bool ConnectionListImpl::secretReceived(uint32_t peerIp, const Secret& secret, uint16_t& peerPort,
                                        bool& conflict, uint32_t& localIp)
{
    // The shared level is enough here: only the port, the conflict flag and the local address are
    // read.
    DataPathGuard guard(lock_);
    Connection* connection = findBySecret(peerIp, secret);
    if (!connection) {
        logDbg("Unable to check status of VPN to %d.%d.%d.%d: connection not found", IP_ARGS(peerIp));
        return false;
    }
    peerPort = connection->peerPort();
    conflict = connection->conflict();
    localIp = connection->localIp();
    return true;
}

bool ConnectionListImpl::configureCipher(uint32_t peerIp, uint16_t peerPort, const Secret& secret,
                                         uint8_t slot, uint8_t type, bool primary, const uint8_t* blob,
                                         uint16_t length)
{
    ConfigGuard guard(lock_);
    // Unlike setPrimaryCipher, this lookup accepts port 0 and falls back to the secret. A cipher
    // can thus be configured before the server's port is known.
    Connection* connection = find(peerIp, peerPort, secret);
    if (!connection) {
        logDbg("Unable to configure cipher for VPN connection to %d.%d.%d.%d:%d - connection not found",
               IP_ARGS(peerIp), ntohs(peerPort));
        return false;
    }
    return connection->configureCipher(slot, type, primary, blob, length);
}

bool ConnectionListImpl::setPrimaryCipher(uint32_t peerIp, uint16_t peerPort, uint8_t slot)
{
    ConfigGuard guard(lock_);
    Connection* connection = findByAddress(peerIp, peerPort);
    if (!connection) {
        logDbg("Unable to set primary cipher for VPN connection to %d.%d.%d.%d:%d - connection not found",
               IP_ARGS(peerIp), ntohs(peerPort));
        return false;
    }
    return connection->setPrimaryCipher(slot);
}

void ConnectionListImpl::setUdpPort(uint16_t port)
{
    // No engine lock is taken; the call goes straight to the socket list.
    sockets_->setInboundPort(port);
}

bool ConnectionListImpl::startSendingSecret(uint32_t peerIp, uint16_t peerPort)
{
    ConfigGuard guard(lock_);
    // Sending CONNECT requires a known port: only byAddress_ is searched, never the secret.
    Connection* connection = findByAddress(peerIp, peerPort);
    if (!connection) {
        logErr(kErrSecretConnectionNotFound, 0,
               "Unable to start sending secret to %d.%d.%d.%d:%d: connection not found", IP_ARGS(peerIp),
               ntohs(peerPort));
        return false;
    }
    connection->startSendingSecret();
    return true;
}

bool ConnectionListImpl::stopSendingSecret(uint32_t peerIp, uint16_t peerPort)
{
    ConfigGuard guard(lock_);
    Connection* connection = findByAddress(peerIp, peerPort);
    if (!connection) {
        logErr(kErrSecretConnectionNotFound, 0,
               "Unable to stop sending secret to %d.%d.%d.%d:%d: connection not found", IP_ARGS(peerIp),
               ntohs(peerPort));
        return false;
    }
    connection->stopSendingSecret();
    return true;
}

bool ConnectionListImpl::localIpUp(uint32_t peerIp, uint16_t peerPort, const Secret& secret,
                                   const volatile bool* abort)
{
    // Taken shared, unlike the other tunnel changes, and held for the whole of
    // Connection::localIpUp. abort is passed through unchanged.
    DataPathGuard guard(lock_);
    Connection* connection = find(peerIp, peerPort, secret);
    if (!connection) {
        // The message leaves out the port when the lookup went by secret.
        if (peerPort != 0)
            logErr(kErrAdapterIp, 0,
                   "Unable to set IP for connection to %d.%d.%d.%d:%d - connection not found",
                   IP_ARGS(peerIp), ntohs(peerPort));
        else
            logErr(kErrAdapterIp, 0, "Unable to set IP for connection to %d.%d.%d.%d - connection not found",
                   IP_ARGS(peerIp));
        return false;
    }
    return connection->localIpUp(abort);
}

// ---- routes ------------------------------------------------------------------------------------

bool ConnectionListImpl::rtAdd(uint32_t network, uint32_t mask, uint32_t peerIp, uint16_t peerPort,
                               uint32_t gateway)
{
    ConfigGuard guard(lock_);
    Connection* connection = findByAddress(peerIp, peerPort);
    if (!connection) {
        logDbg("Unable to add route %d.%d.%d.%d/%d.%d.%d.%d -> %d.%d.%d.%d:%d - connection not found",
               IP_ARGS(network), IP_ARGS(mask), IP_ARGS(peerIp), ntohs(peerPort));
        return false;
    }
    VpnRoutingTable::RouteData data;
    data.gateway = gateway;
    data.content = connection;
    // When the table refuses the route, false is returned without a log line. The stored content
    // is the raw tunnel pointer that remove and the destructor later clear with deleteByContent.
    if (!routes_->add({network, mask}, data, false)) return false;
    logDbg("Route %d.%d.%d.%d/%d.%d.%d.%d gw %d.%d.%d.%d -> %d.%d.%d.%d:%d added", IP_ARGS(network),
           IP_ARGS(mask), IP_ARGS(gateway), IP_ARGS(peerIp), ntohs(peerPort));
    return true;
}

bool ConnectionListImpl::rtDelete(uint32_t network, uint32_t mask)
{
    ConfigGuard guard(lock_);
    return routes_->del({network, mask});
}

bool ConnectionListImpl::rtFind(uint32_t address, uint32_t& gateway, uint16_t& tunnelId)
{
    // Exclusive like the other route calls of the configuration side; it only reads the trie and
    // immutable tunnel fields, so the shared level would do, as in rtFindPeer.
    ConfigGuard guard(lock_);
    uint32_t mask = 0;
    const auto* route = routes_->trie().find(ntohl(address), mask);
    if (!route) return false;
    gateway = route->gateway;
    // Tunnels of type kTunnelTypeClients report kNoTunnelId instead of their own id.
    tunnelId = route->content->type() == kTunnelTypeClients ? kNoTunnelId : route->content->tunnelId();
    return true;
}

bool ConnectionListImpl::rtFindPeer(uint32_t address, uint32_t& peerIp, uint16_t& peerPort)
{
    DataPathGuard guard(lock_);
    // Taken shared, unlike rtFind. Only the route and the tunnel's peer address and port are read.
    const Connection* connection = routeLookup(address);
    if (!connection) return false;
    peerIp = connection->peerIp();
    peerPort = connection->peerPort();
    return true;
}

uint32_t ConnectionListImpl::drops(uint32_t peerIp, uint16_t peerPort, DropReason reason)
{
    // Exclusive: the receiver counts them under the shared level.
    ConfigGuard guard(lock_);
    const Connection* connection = findByAddress(peerIp, peerPort);
    // A missing tunnel also yields 0, so the caller cannot tell it apart from a tunnel with no
    // drops.
    return connection ? connection->drops(reason) : 0;
}

// ---- adapter -----------------------------------------------------------------------------------

void ConnectionListImpl::vpnAdapterInfo(uint32_t& ifIndex, MacAddress& mac)
{
    // Both values are fixed once the constructor finishes, so no lock is taken.
    ifIndex = ifIndex_;
    mac = mac_;
}

bool ConnectionListImpl::vpnAdapterVersion(std::string& version)
{
    char buffer[32] = {};
    // The buffer starts zeroed, and its last byte is forced to zero. A version string that fills
    // all 32 bytes is cut to 31 characters, not read past the end.
    if (device_.get_version_string(buffer, sizeof buffer) != 0) return false;
    buffer[sizeof buffer - 1] = '\0';
    version = buffer;
    return true;
}

bool ConnectionListImpl::ifaceSetPrimaryIp(uint32_t ip, uint32_t mask, const volatile bool* abort)
{
    // No engine lock is taken; the address list handles the call itself.
    return addresses_->setPrimary(ip, mask, abort);
}

bool ConnectionListImpl::ifaceRemovePrimaryIp()
{
    // With no addresses there is nothing to remove, and that counts as success.
    if (addresses_->empty()) return true;
    return addresses_->removePrimary();
}

// ---- timer thread ------------------------------------------------------------------------------

void ConnectionListImpl::timerEvent(uint64_t now)
{
    // Ticks that arrive while the engine is still being built, or after teardown has begun, are
    // ignored.
    if (!ready_.load(std::memory_order_acquire)) return;
    DataPathGuard guard(lock_);
    // Only tunnels in byAddress_ tick. A tunnel whose server port is still unknown gets no
    // keepalives, CONNECT resends or watchdog until it gets that port.
    for (const auto& entry : byAddress_)
        entry.second->timerEvent(now);
}

} // namespace vpncore
