// One tunnel between the adapter and a VPN server: its UDP socket, its cipher pair, its address
// settings and the timers that keep it open. It turns adapter frames into tunnel datagrams and
// back, sends CONNECT packets with the secret until told to stop, sends keepalives while idle
// and tells whether the server is still heard. Created, found and deleted by the engine.
//
// Threads, all under the engine lock: the receiver decodes (read lock), the reader encodes
// (read lock), the timer sends keepalives and CONNECT packets (read lock); configuration, the
// secret switch and the status run under the write lock.
#pragma once

#include "core/cipher/cipher.h"
#include "core/cmn/drop_reason.h"
#include "core/cmn/packet_class.h"
#include "core/cmn/records.h"
#include "core/engine/driver_packet.h"

#include <atomic>
#include <cstdint>

namespace vpncore {

class IfaceIpList;
class PacketLoop;
class UdpSendBatch;
class UdpSocket;
class UdpSocketList;

class Connection {
public:
    // Takes a socket from the list; throws cmn::Exception "unable to create UDP socket".
    Connection(UdpSocketList& sockets, IfaceIpList& addresses, PacketLoop& packetLoop,
               const MacAddress& adapterMac, const VpnInterfaceConfig& interfaceConfig,
               const UdpConnectionConfig& udpConfig, const VpnTunnelConfig& tunnelConfig,
               cmn::BroadcastTest broadcastTest);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // A data datagram from the server (marker and type already checked).
    bool handlePacketData(const uint8_t* datagram, uint32_t length);
    bool handlePacketKeepalive();
    // A frame from the adapter, at least an Ethernet and an IPv4 header long: encrypted into the
    // batch, which sends it (true) or drops it when refused (false).
    bool handleIpFromDriver(DriverPacket* packet, uint32_t frameLength, UdpSendBatch& batch);

    bool configureCipher(uint8_t slot, uint8_t type, bool primary, const uint8_t* blob, uint16_t length);
    bool setPrimaryCipher(uint8_t slot);
    void startSendingSecret();
    void stopSendingSecret();
    bool localIpUp(const volatile bool* abort);
    void getStatus(ConnectionStatus& status);
    void getMac(uint8_t mac[6]) const;
    void timerEvent(uint64_t now);

    uint32_t peerIp() const { return udpConfig_.peerIp; }
    uint16_t peerPort() const { return static_cast<uint16_t>(udpConfig_.peerPort); }
    void setPeerPort(uint16_t port) { udpConfig_.peerPort = port; }
    const Secret& secret() const { return udpConfig_.secret; }
    uint32_t type() const { return tunnelConfig_.type; }
    uint16_t tunnelId() const { return tunnelConfig_.tunnelId; }
    uint32_t localIp() const { return udpConfig_.localIp; }
    bool conflict() const { return conflict_; }
    // Datagrams from the server refused for the reason so far.
    uint32_t drops(DropReason reason) const { return drops_[size_t(reason)].load(std::memory_order_relaxed); }
    void setConflict() { conflict_ = true; }
    const UdpSocket* socket() const { return socket_; }

private:
    bool sendSecret();
    bool sendKeepalive();
    void keepaliveTimer(uint64_t now);
    void secretTimer(uint64_t now);
    void keepaliveWatchdog(uint64_t now);
    void getDstMacAddr(const uint8_t* frame, uint32_t frameLength, uint8_t mac[6]) const;
    bool dropDriverPacket(const uint8_t* frame, uint32_t frameLength) const;
    static void bump(std::atomic<uint32_t>& counter);

    const MacAddress& adapterMac_;
    UdpSocketList& sockets_;
    UdpSocket* socket_ = nullptr;
    IfaceIpList& addresses_;
    PacketLoop& packetLoop_;
    VpnInterfaceConfig interfaceConfig_;
    uint32_t addressRefs_ = 0; // references this tunnel holds on its adapter address
    VpnTunnelConfig tunnelConfig_;
    Cipher cipher_;

    // Timer state on the engine clock (ms).
    uint64_t secretTimerBase_ = 0;
    bool sendingSecret_ = false;
    std::atomic<uint32_t> sentSinceTick_{0}; // bumped per datagram sent, reset by the timer
    uint64_t keepaliveBase_ = 0;
    std::atomic<uint32_t> receivedSinceTick_{0}; // bumped by the receiver, reset by the timer
    std::atomic<uint64_t> lastActivity_{0};
    std::atomic<uint32_t> drops_[kDropReasonCount] = {}; // bumped by the receiver only

    cmn::BroadcastTest broadcastTest_;
    UdpConnectionConfig udpConfig_;
    bool conflict_ = false;
    uint8_t mac_[6];
};

} // namespace vpncore
