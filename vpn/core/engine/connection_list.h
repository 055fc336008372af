// The tunnel engine's interface as the facade sees it, and VpnCore, the owner of the one
// engine of the process. VpnCore::create opens the adapter device its creator hands in (the
// facade chooses the platform's) and starts the engine's threads.
#pragma once

#include "core/cmn/packet_class.h"
#include "core/cmn/records.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace vpnapi {
class AdapterDevice;
}

namespace vpncore {

// Fills tunnel id -> whether zeroconf traffic may be forwarded to that tunnel; returns whether
// it may go to tunnels of type 3.
using ZeroconfPortMapCallback = std::function<bool(std::map<uint16_t, bool>& ports)>;
// The VPN server's address; may narrow the mask it is given (255.255.255.255).
using ServerAddressCallback = std::function<uint32_t(uint32_t& mask)>;

class ConnectionList {
public:
    virtual ~ConnectionList() = default;

    virtual bool add(const VpnInterfaceConfig& interfaceConfig, const UdpConnectionConfig& udpConfig,
                     const VpnTunnelConfig& tunnelConfig) = 0;
    virtual bool remove(uint32_t peerIp, uint16_t peerPort, const Secret& secret) = 0;
    virtual bool getStatus(uint32_t peerIp, uint16_t peerPort, ConnectionStatus& status) = 0;
    virtual bool secretReceived(uint32_t peerIp, const Secret& secret, uint16_t& peerPort, bool& conflict,
                                uint32_t& localIp) = 0;
    virtual bool rtAdd(uint32_t network, uint32_t mask, uint32_t peerIp, uint16_t peerPort,
                       uint32_t gateway) = 0;
    virtual bool rtDelete(uint32_t network, uint32_t mask) = 0;
    virtual bool rtFind(uint32_t address, uint32_t& gateway, uint16_t& tunnelId) = 0;
    virtual bool configureCipher(uint32_t peerIp, uint16_t peerPort, const Secret& secret, uint8_t slot,
                                 uint8_t type, bool primary, const uint8_t* blob, uint16_t length) = 0;
    virtual bool setPrimaryCipher(uint32_t peerIp, uint16_t peerPort, uint8_t slot) = 0;
    virtual void setUdpPort(uint16_t port) = 0;
    virtual bool startSendingSecret(uint32_t peerIp, uint16_t peerPort) = 0;
    virtual bool stopSendingSecret(uint32_t peerIp, uint16_t peerPort) = 0;
    virtual void vpnAdapterInfo(uint32_t& ifIndex, MacAddress& mac) = 0;
    virtual bool vpnAdapterVersion(std::string& version) = 0;
    virtual bool ifaceSetPrimaryIp(uint32_t ip, uint32_t mask, const volatile bool* abort) = 0;
    virtual bool ifaceRemovePrimaryIp() = 0;
    virtual bool localIpUp(uint32_t peerIp, uint16_t peerPort, const Secret& secret,
                           const volatile bool* abort) = 0;
};

class ConnectionListImpl;

class VpnCore {
public:
    // Opens the given adapter device (tests use an in-process fake) and starts the engine; null
    // after logging error 7532 on failure, a missing device included.
    static VpnCore* create(bool zeroconf, ZeroconfPortMapCallback portMap,
                           ServerAddressCallback serverAddress, cmn::BroadcastTest broadcastTest,
                           std::unique_ptr<vpnapi::AdapterDevice> device);
    ~VpnCore();
    VpnCore(const VpnCore&) = delete;
    VpnCore& operator=(const VpnCore&) = delete;

    ConnectionList& list();
    ConnectionListImpl& engine() { return *engine_; }

private:
    explicit VpnCore(std::unique_ptr<ConnectionListImpl> engine);
    std::unique_ptr<ConnectionListImpl> engine_;
};

} // namespace vpncore
