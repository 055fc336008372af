// Datagrams from VPN servers (receiver thread), in the order they are examined:
// 1. datagrams of kMinDatagramLength bytes or less and those without the marker are dropped;
// 2. by type: data and keepalives go, under the read lock (taken once for all the datagrams
//    of one receive call), to the tunnel of (source address, source port), which decrypts the
//    data into a frame for the adapter (connection.cpp, tunnel_packet.cpp) and counts what it
//    refuses by reason;
// 3. a CONNECT lets the read lock go, takes the write lock and teaches the engine the server's
//    port of the tunnel its secret names;
// 4. after each batch of datagrams the receiver writes the frames queued for the adapter
//    (udpPacketCommit).
#include "core/engine/connection.h"
#include "core/engine/connection_list_impl.h"
#include "core/engine/log_macros.h"
#include "core/engine/tunnel_protocol.h"

#include <arpa/inet.h>

#include <cstring>

namespace vpncore {

void ConnectionListImpl::udpPacketReceived(const uint8_t* data, size_t length, uint32_t sourceIp,
                                           uint16_t sourcePort)
{
    if (!ready_.load(std::memory_order_acquire)) return;
    std::optional<DataPathGuard> hold;
    dispatchDatagram(data, length, sourceIp, sourcePort, hold);
}

void ConnectionListImpl::udpBatchReceived(const net::UdpReceiveBatch& batch)
{
    if (!ready_.load(std::memory_order_acquire)) return;
    std::optional<DataPathGuard> hold;
    batch.forEach([&](const net::UdpDatagram& d) {
        if (wholeDatagram(d)) dispatchDatagram(d.data, d.length, d.sourceIp, d.sourcePort, hold);
    });
}

void ConnectionListImpl::dispatchDatagram(const uint8_t* data, size_t length, uint32_t sourceIp,
                                          uint16_t sourcePort, std::optional<DataPathGuard>& hold)
{
    if (length <= kMinDatagramLength) {
        LOG_DBG_LIMITED("Invalid VPN packet from %d.%d.%d.%d, packet too short (%d)", IP_ARGS(sourceIp),
                        (int)length);
        return;
    }
    if (data[0] != kPacketMarker) {
        LOG_DBG_LIMITED("Invalid VPN packet from %d.%d.%d.%d, proto id = 0x%02X", IP_ARGS(sourceIp), data[0]);
        return;
    }
    switch (data[2]) {
    case kPacketData: {
        if (!hold) hold.emplace(lock_);
        Connection* connection = findByAddress(sourceIp, sourcePort);
        if (connection)
            connection->handlePacketData(data, static_cast<uint32_t>(length));
        else
            LOG_DBG_LIMITED("Unable to handle VPN data packet from %d.%d.%d.%d:%d: connection not found",
                            IP_ARGS(sourceIp), ntohs(sourcePort));
        return;
    }
    case kPacketKeepalive: {
        if (!hold) hold.emplace(lock_);
        Connection* connection = findByAddress(sourceIp, sourcePort);
        if (connection)
            connection->handlePacketKeepalive();
        else
            LOG_DBG_LIMITED("Unable to handle VPN keepalive packet from %d.%d.%d.%d:%d: connection not found",
                            IP_ARGS(sourceIp), ntohs(sourcePort));
        return;
    }
    case kPacketConnect:
        hold.reset(); // the exclusive level follows: a held shared level would wait for itself
        handlePacketConnect(data, length, sourceIp, sourcePort);
        return;
    default:
        LOG_DBG_LIMITED("Invalid VPN packet from %d.%d.%d.%d, packet type = 0x%02X", IP_ARGS(sourceIp),
                        data[2]);
        return;
    }
}

bool ConnectionListImpl::handlePacketConnect(const uint8_t* data, size_t length, uint32_t sourceIp,
                                             uint16_t sourcePort)
{
    if (length < kConnectPacketSize) {
        LOG_ERR_LIMITED(kErrConnectPacketTooShort, 0,
                        "Invalid VPN CONNECT packet from %d.%d.%d.%d, packet too short (%d)",
                        IP_ARGS(sourceIp), (int)length);
        return false;
    }
    Secret secret;
    std::memcpy(secret.bytes, data + kConnectSecretOffset, kSecretSize);

    ConfigGuard guard(lock_);
    bool conflict = false;
    if (Connection* registered = findByAddress(sourceIp, sourcePort)) {
        if (registered->secret() == secret) return true; // a repeated CONNECT
        LOG_ERR_LIMITED(
            kErrConnectionSetPort, 0,
            "Unable to set port for VPN connection from %d.%d.%d.%d:%d - connection already exists",
            IP_ARGS(sourceIp), ntohs(sourcePort));
        conflict = true;
    }
    Connection* connection = findBySecret(sourceIp, secret);
    if (!connection) {
        LOG_DBG_LIMITED("Received unexpected secret from %d.%d.%d.%d:%d", IP_ARGS(sourceIp),
                        ntohs(sourcePort));
        return false;
    }
    if (conflict) {
        connection->setConflict();
        return false;
    }
    if (connection->peerPort() != 0 && connection->peerPort() != sourcePort) {
        LOG_DBG_LIMITED("Received unexpected secret from %d.%d.%d.%d:%d: port is already set to %d",
                        IP_ARGS(sourceIp), ntohs(sourcePort), ntohs(connection->peerPort()));
        return false;
    }
    connection->setPeerPort(sourcePort);
    byAddress_.emplace(AddressKey{sourceIp, sourcePort}, connection);
    connection->handlePacketKeepalive();
    return true;
}

void ConnectionListImpl::udpPacketCommit()
{
    if (!ready_.load(std::memory_order_acquire)) return;
    packetLoop_->sendQueuedPackets();
}

} // namespace vpncore
