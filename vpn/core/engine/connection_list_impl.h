// The tunnel engine: the tunnels in two maps (by server address and port, by server address and
// secret), the dispatch of datagrams from VPN servers and of frames from the adapter, and the
// parts that move them: socket list and receiver thread, packet loop and reader thread, timer,
// adapter addresses, DHCP server and routing table. One reader/writer lock serialises it all;
// the locks of the parts are taken inside it, never around it.
//
// Road map: each thread's road through the files, in travel order.
//
// Reader thread (adapter -> servers), engine lock shared, taken once per adapter read:
//   packet_loop.cpp        reads a batch of frames from the adapter (the TAP's offloaded
//                          super-frames already split by adapter/linux/tap_offload.cpp)
//   frame_dispatch.cpp     ARP answered, DHCP to dhcp_server.cpp, IPv4 routed to a tunnel
//   connection.cpp         handleIpFromDriver: ICMP redirects dropped
//   tunnel_packet.cpp      encodeDataPacket: packet id, checksum, cipher (cipher/)
//   udp_send_batch.cpp     datagrams gathered per peer, sent after the batch (adapterBatchCommit)
//                          as runs through net/udp_offload.h (segmented, or one by one)
//
// Receiver thread (servers -> adapter), engine lock shared, taken once per receive call;
// exclusive for a CONNECT:
//   udp_socket_list.cpp    waits on the tunnel sockets, reads datagrams in batches; runs the
//                          kernel coalesced are cut apart by net/udp_offload.h
//   datagram_dispatch.cpp  marker and type checked; data and keepalives to the tunnel of the
//                          source address, CONNECT teaches a tunnel its server's port
//   connection.cpp         handlePacketData: refusals counted by reason, MAC addresses rebuilt
//   tunnel_packet.cpp      decodeDataPacket: cipher, checksum, own frames, replay window
//   packet_loop.cpp        frames queued, written to the adapter after the batch (udpPacketCommit),
//                          in-order TCP segments merged by adapter/linux/tap_offload.cpp
//
// Timer thread, engine lock shared:
//   timer.cpp              one tick a second on the engine clock
//   connection_list_impl.cpp  timerEvent: every tunnel's tick
//   connection.cpp         keepalives, CONNECT resends, the dead-server watchdog
//
// Configuration (the facade's callers) takes the engine lock exclusive: connection_list_impl.cpp.
#pragma once

#include "core/cmn/drop_reason.h"
#include "core/engine/connection_list.h"
#include "core/engine/driver_packet.h"
#include "core/engine/engine_locks.h"
#include "core/engine/packet_loop.h"
#include "core/engine/timer.h"
#include "core/engine/udp_send_batch.h"
#include "core/engine/udp_socket_list.h"
#include "core/engine/vpn_driver.h"

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <utility>

namespace cmn {
struct iphdr;
struct udphdr;
} // namespace cmn

namespace vpncore {

class Connection;
class DhcpServer;
class IfaceIpList;
class VpnRoutingTable;

class ConnectionListImpl : public ConnectionList,
                           public IUdpPacketConsumer,
                           public IDriverPacketConsumer,
                           public ITimerConsumer {
public:
    // Opens the device and starts the threads; throws cmn::Exception on failure.
    ConnectionListImpl(bool zeroconf, ZeroconfPortMapCallback portMap, ServerAddressCallback serverAddress,
                       cmn::BroadcastTest broadcastTest, std::unique_ptr<vpnapi::AdapterDevice> device);
    ~ConnectionListImpl() override;

    bool add(const VpnInterfaceConfig& interfaceConfig, const UdpConnectionConfig& udpConfig,
             const VpnTunnelConfig& tunnelConfig) override;
    bool remove(uint32_t peerIp, uint16_t peerPort, const Secret& secret) override;
    bool getStatus(uint32_t peerIp, uint16_t peerPort, ConnectionStatus& status) override;
    bool secretReceived(uint32_t peerIp, const Secret& secret, uint16_t& peerPort, bool& conflict,
                        uint32_t& localIp) override;
    bool rtAdd(uint32_t network, uint32_t mask, uint32_t peerIp, uint16_t peerPort,
               uint32_t gateway) override;
    bool rtDelete(uint32_t network, uint32_t mask) override;
    bool rtFind(uint32_t address, uint32_t& gateway, uint16_t& tunnelId) override;
    // The peer address and port of the tunnel that the address's longest-prefix route leads to
    // (the facade's ZVpnFindRoute).
    bool rtFindPeer(uint32_t address, uint32_t& peerIp, uint16_t& peerPort);
    bool configureCipher(uint32_t peerIp, uint16_t peerPort, const Secret& secret, uint8_t slot, uint8_t type,
                         bool primary, const uint8_t* blob, uint16_t length) override;
    bool setPrimaryCipher(uint32_t peerIp, uint16_t peerPort, uint8_t slot) override;
    void setUdpPort(uint16_t port) override;
    bool startSendingSecret(uint32_t peerIp, uint16_t peerPort) override;
    bool stopSendingSecret(uint32_t peerIp, uint16_t peerPort) override;
    void vpnAdapterInfo(uint32_t& ifIndex, MacAddress& mac) override;
    bool vpnAdapterVersion(std::string& version) override;
    bool ifaceSetPrimaryIp(uint32_t ip, uint32_t mask, const volatile bool* abort) override;
    bool ifaceRemovePrimaryIp() override;
    bool localIpUp(uint32_t peerIp, uint16_t peerPort, const Secret& secret,
                   const volatile bool* abort) override;

    // Receiver thread: one datagram, or the datagrams of one receive call under one hold of
    // the engine lock.
    void udpPacketReceived(const uint8_t* data, size_t length, uint32_t sourceIp,
                           uint16_t sourcePort) override;
    void udpBatchReceived(const net::UdpReceiveBatch& batch) override;
    void udpPacketCommit() override;
    // Reader thread.
    void driverPacketReceived(DriverPacket* packet) override;
    void adapterBatchCommit() override;
    // Timer thread.
    void timerEvent(uint64_t now) override;

    // The parts, for tests and the facade's diagnostics.
    UdpSocketList& socketList() { return *sockets_; }
    IfaceIpList& addressList() { return *addresses_; }
    DhcpServer& dhcpServer() { return *dhcpServer_; }
    PacketLoop& packetLoop() { return *packetLoop_; }
    // Datagrams from the server at (peerIp, peerPort) its tunnel refused for the reason; 0
    // without such a tunnel.
    uint32_t drops(uint32_t peerIp, uint16_t peerPort, DropReason reason);

private:
    using AddressKey = std::pair<uint32_t, uint16_t>;
    using SecretKey = std::pair<uint32_t, Secret>;

    Connection* findByAddress(uint32_t peerIp, uint16_t peerPort) const;
    Connection* findBySecret(uint32_t peerIp, const Secret& secret) const;
    Connection* find(uint32_t peerIp, uint16_t peerPort, const Secret& secret) const;
    Connection* routeLookup(uint32_t address) const; // engine lock held

    // A datagram under the caller's hold of the shared level, taken when needed and let go
    // before anything that takes the lock itself.
    void dispatchDatagram(const uint8_t* data, size_t length, uint32_t sourceIp, uint16_t sourcePort,
                          std::optional<DataPathGuard>& hold);
    bool handlePacketConnect(const uint8_t* data, size_t length, uint32_t sourceIp, uint16_t sourcePort);

    // Frames from the adapter.
    void handleArpFromDriver(const uint8_t* frame, uint32_t frameLength);
    bool proxyArp(uint32_t address, uint8_t mac[6]);
    void handleIpFromDriver(DriverPacket* packet, const uint8_t* frame, const cmn::iphdr* ip,
                            uint32_t frameLength);
    void handleDhcpFromDriver(const uint8_t* frame, const cmn::iphdr* ip, const cmn::udphdr* udp,
                              uint32_t frameLength);
    void zeroconfFanOut(DriverPacket* packet, const cmn::iphdr* ip, uint32_t frameLength,
                        const std::map<uint16_t, bool>& portMap, bool type3Allowed);
    static bool portAllowed(const std::map<uint16_t, bool>& portMap, uint16_t tunnelId);

    // Members go in the reverse order of this list: the engine threads (timer, receiver, reader,
    // each stopped by its part's destructor) before the parts they use, the device last. A
    // constructor that throws half way thus stops what it started in the right order.
    VpnDriver device_;
    uint32_t ifIndex_ = 0;
    MacAddress mac_{};
    ZeroconfPortMapCallback portMapCallback_;
    ServerAddressCallback serverAddressCallback_;
    cmn::BroadcastTest broadcastTest_;
    // Set once every part exists: the reader and receiver threads start while the engine is
    // still being built, and what they hand over before then is dropped.
    std::atomic<bool> ready_{false};

    // The engine lock (engine_locks.h) and what it guards: the maps below at either level,
    // changed only exclusive; the routing table and the send batch further down likewise.
    RVRwMutex lock_;
    std::map<AddressKey, Connection*> byAddress_;
    std::map<SecretKey, Connection*> bySecret_; // owns the tunnels
    // The reader thread's outgoing datagrams; used only with the engine lock held, flushed by
    // whoever is about to free a tunnel.
    UdpSendBatch sendBatch_;
    // The reader thread's hold on the shared level across the frames of one adapter read (see
    // frame_dispatch.cpp); touched by the reader thread only.
    std::optional<DataPathGuard> readerHold_;

    std::unique_ptr<DhcpServer> dhcpServer_;
    std::unique_ptr<IfaceIpList> addresses_;
    std::unique_ptr<VpnRoutingTable> routes_;
    std::unique_ptr<PacketLoop> packetLoop_; // the reader thread
    std::unique_ptr<UdpSocketList> sockets_; // the receiver thread
    std::unique_ptr<Timer> timer_;           // the timer thread
};

} // namespace vpncore
