// Frames the system sends into the adapter (reader thread), in the order they are examined:
// 1. too short frames are refused; ARP and IPv4 are looked at, everything else is ignored;
// 2. ARP requests are answered by the engine itself: an address routed into a tunnel with the
//    tunnel's MAC, any other with the adapter's MAC plus one;
// 3. DHCP requests go to the engine's DHCP server and never into a tunnel;
// 4. IPv4 goes, under the read lock, to the tunnel of the longest matching route; the reader
//    takes the lock at the first such frame of an adapter read and keeps it to the read's end,
//    letting it go only before the paths that take it themselves or call out of the engine
//    (ARP, DHCP, the zero-configuration callbacks);
// 5. zero-configuration traffic without a route fans out to the tunnels the callbacks allow.
// Tunnels encrypt into the reader's send batch; after each batch of frames read from the adapter
// the reader sends what is pending (adapterBatchCommit), still under the read lock.
#include "core/cmn/byte_order.h"
#include "core/cmn/ip_addr.h"
#include "core/cmn/packet_headers.h"
#include "core/engine/connection.h"
#include "core/engine/connection_list_impl.h"
#include "core/engine/dhcp_server.h"
#include "core/engine/log_macros.h"
#include "core/engine/tunnel_protocol.h"
#include "core/route/vpn_routing_table.h"

#include <arpa/inet.h>

#include <cstddef>
#include <cstring>

namespace vpncore {
namespace {

constexpr uint32_t kArpFrameSize = sizeof(cmn::ArpFrame);
constexpr uint32_t kMinIpFrame = kEthHeaderSize + sizeof(cmn::iphdr);
constexpr uint16_t kArpRequest = 1;
constexpr uint16_t kArpReply = 2;
constexpr uint16_t kDhcpClientPort = 68;
constexpr uint16_t kDhcpServerPort = 67;
constexpr uint32_t kUdpHeaderSize = 8;

} // namespace

void ConnectionListImpl::adapterBatchCommit()
{
    if (!ready_.load(std::memory_order_acquire)) return;
    // Under the lock: no tunnel, and so no socket, can go while its datagrams are still pending.
    if (!readerHold_) readerHold_.emplace(lock_);
    sendBatch_.flush();
    readerHold_.reset();
}

void ConnectionListImpl::driverPacketReceived(DriverPacket* packet)
{
    if (!ready_.load(std::memory_order_acquire)) return; // frames that come before the engine is built
    const uint32_t frameLength = packet->length;
    const uint8_t* frame = packet->frame;
    if (frameLength < kEthHeaderSize) {
        logErr(kErrAdapterPacket, 0, "Received driver packet is too short (%d)", (int)frameLength);
        return;
    }
    switch (cmn::readBe16(frame + offsetof(cmn::EthHeader, type))) {
    case kEtherTypeArp:
        readerHold_.reset(); // proxyArp takes the lock itself
        handleArpFromDriver(frame, frameLength);
        break;
    case kEtherTypeIpv4:
        handleIpFromDriver(packet, frame, reinterpret_cast<const cmn::iphdr*>(frame + kEthHeaderSize),
                           frameLength);
        break;
    default:
        break;
    }
}

// ---- ARP ---------------------------------------------------------------------------------------

bool ConnectionListImpl::proxyArp(uint32_t address, uint8_t mac[6])
{
    {
        DataPathGuard guard(lock_);
        if (Connection* connection = routeLookup(address)) {
            connection->getMac(mac);
            return true;
        }
    }
    std::memcpy(mac, mac_.bytes, kMacSize);
    mac[5] = static_cast<uint8_t>(mac[5] + 1);
    return true;
}

void ConnectionListImpl::handleArpFromDriver(const uint8_t* frame, uint32_t frameLength)
{
    if (frameLength < kArpFrameSize) {
        logErr(kErrAdapterPacket, 0, "Received driver ARP packet is too short (%d)", (int)frameLength);
        return;
    }
    cmn::ArpFrame request;
    std::memcpy(&request, frame, sizeof request);
    if (ntohs(request.operation) != kArpRequest) return;
    const uint32_t senderIp = request.senderIp;
    const uint32_t targetIp = request.targetIp;
    if (senderIp == 0 || senderIp == targetIp) return; // probes and announcements get no answer

    uint8_t answerMac[6];
    proxyArp(targetIp, answerMac);

    DriverPacket* reply = packetLoop_->acquirePacketForSend();
    if (reply->length < kArpFrameSize) {
        logErr(kErrSendBufferTooShort, 0, "Buffer for ARP packet to be sent on VPN adapter is too short");
        packetLoop_->releasePacketWithoutSending(reply);
        return;
    }
    // The request's ethertype, hardware and protocol types and lengths are kept.
    cmn::ArpFrame answer = request;
    answer.eth.destination = request.eth.source; // to the asker
    std::memcpy(answer.eth.source.bytes, answerMac, kMacSize);
    answer.operation = htons(kArpReply);
    std::memcpy(answer.senderMac.bytes, answerMac, kMacSize); // sender: the answer
    answer.senderIp = targetIp;
    answer.targetMac = request.eth.source; // target: the asker
    answer.targetIp = senderIp;
    std::memcpy(reply->frame, &answer, sizeof answer);
    reply->length = kArpFrameSize;
    packetLoop_->queuePacketForSend(reply);
    packetLoop_->sendQueuedPackets();
}

// ---- DHCP --------------------------------------------------------------------------------------

void ConnectionListImpl::handleDhcpFromDriver(const uint8_t* frame, const cmn::iphdr* ip,
                                              const cmn::udphdr* udp, uint32_t frameLength)
{
    DriverPacket* answer = packetLoop_->acquirePacketForSend();
    if (!answer) return;
    if (dhcpServer_->handleDhcpPacket(frame, ip, udp, frameLength, answer)) {
        packetLoop_->queuePacketForSend(answer);
        packetLoop_->sendQueuedPackets();
    } else {
        packetLoop_->releasePacketWithoutSending(answer);
    }
}

// ---- IPv4 --------------------------------------------------------------------------------------

bool ConnectionListImpl::portAllowed(const std::map<uint16_t, bool>& portMap, uint16_t tunnelId)
{
    auto it = portMap.find(tunnelId);
    return it != portMap.end() && it->second;
}

void ConnectionListImpl::handleIpFromDriver(DriverPacket* packet, const uint8_t* frame, const cmn::iphdr* ip,
                                            uint32_t frameLength)
{
    if (frameLength < kMinIpFrame) {
        logErr(kErrAdapterPacket, 0, "Received driver IP packet is too short (%d)", (int)frameLength);
        return;
    }
    const uint32_t ihl = ip->ihl();
    if (ihl <= 4) {
        logErr(kErrAdapterPacket, 0, "Received driver IP packet is invalid: wrong length fields");
        return;
    }
    if (ip->version() != 4) {
        logErr(kErrAdapterPacket, 0, "Received driver IP packet is invalid: wrong IP version\n");
        return;
    }
    const uint32_t ipEnd = kEthHeaderSize + 4 * ihl;
    if (frameLength < ipEnd) {
        logErr(kErrAdapterPacket, 0, "Received driver IP packet is too short (%d, ip::ihl = %d)",
               (int)frameLength, (int)ihl);
        return;
    }

    bool zeroconf = false;
    bool type3Allowed = false;
    std::map<uint16_t, bool> portMap;
    if (ip->protocol == kIpProtoUdp && frameLength > ipEnd + kUdpHeaderSize) {
        const auto* udp = reinterpret_cast<const cmn::udphdr*>(frame + ipEnd);
        if (ntohs(udp->source) == kDhcpClientPort && ntohs(udp->dest) == kDhcpServerPort) {
            readerHold_.reset();
            handleDhcpFromDriver(frame, ip, udp, frameLength);
            return;
        }
        zeroconf = cmn::isZeroconfService(ip, udp, broadcastTest_);
        if (zeroconf && portMapCallback_) {
            readerHold_.reset(); // the creator's code, which may call into the engine
            type3Allowed = portMapCallback_(portMap);
        }
    }

    const uint32_t source = ip->saddr;
    const uint32_t destination = ip->daddr;
    {
        if (!readerHold_) readerHold_.emplace(lock_);
        if (Connection* connection = routeLookup(destination)) {
            if (portMapCallback_ && zeroconf) {
                if (portAllowed(portMap, connection->tunnelId()))
                    connection->handleIpFromDriver(packet, frameLength, sendBatch_);
                ENGINE_DBG("IP broadcast packet %d.%d.%d.%d -> %d.%d.%d.%d handled.", IP_ARGS(source),
                           IP_ARGS(destination));
            } else {
                connection->handleIpFromDriver(packet, frameLength, sendBatch_);
                ENGINE_DBG("IP packet %d.%d.%d.%d -> %d.%d.%d.%d handled.", IP_ARGS(source),
                           IP_ARGS(destination));
            }
            return;
        }
        if (!portMapCallback_ && zeroconf && byAddress_.size() == 1) {
            ENGINE_DBG("Forcing Zeroconf on client side to tunnel.");
            byAddress_.begin()->second->handleIpFromDriver(packet, frameLength, sendBatch_);
        }
    }
    if (!zeroconf) {
        ENGINE_DBG("Unable to send IP packet, %d.%d.%d.%d -> %d.%d.%d.%d: zeroconf %s", IP_ARGS(source),
                   IP_ARGS(destination), "disabled");
        return;
    }
    readerHold_.reset(); // the fan-out calls the creator's code and takes the lock itself
    zeroconfFanOut(packet, ip, frameLength, portMap, type3Allowed);
}

void ConnectionListImpl::zeroconfFanOut(DriverPacket* packet, const cmn::iphdr* ip, uint32_t frameLength,
                                        const std::map<uint16_t, bool>& portMap, bool type3Allowed)
{
    const uint32_t source = ip->saddr;
    const uint32_t destination = ip->daddr;
    bool broadcastToClients = false;
    if (serverAddressCallback_) {
        uint32_t mask = 0xFFFFFFFFu;
        const uint32_t server = serverAddressCallback_(mask);
        if (server == source) {
            ENGINE_DBG("IP packet %d.%d.%d.%d -> %d.%d.%d.%d from VPN server skippid.", IP_ARGS(source),
                       IP_ARGS(destination));
            return;
        }
        broadcastToClients = (server | ~mask) == destination;
    }

    DataPathGuard guard(lock_);
    Connection* sourceTunnel = routeLookup(source);
    if (!sourceTunnel) ENGINE_DBG("Zeroconf: no route for %d.%d.%d.%d", IP_ARGS(source));
    for (const auto& entry : byAddress_) {
        Connection* connection = entry.second;
        if (connection == sourceTunnel) continue;
        if (connection->type() == kTunnelTypeClients) {
            if (!type3Allowed) {
                ENGINE_DBG(
                    "Zeroconf forwarding disabled for VPN clients. Can't send IP packet %d.%d.%d.%d -> "
                    "%d.%d.%d.%d.",
                    IP_ARGS(source), IP_ARGS(destination));
                continue;
            }
        } else if (broadcastToClients) {
            ENGINE_DBG("Skipping broadcast for VPN clients. IP packet %d.%d.%d.%d -> %d.%d.%d.%d.",
                       IP_ARGS(source), IP_ARGS(destination));
            continue;
        } else if (!portAllowed(portMap, connection->tunnelId())) {
            ENGINE_DBG("Can't send IP packet %d.%d.%d.%d -> %d.%d.%d.%d. Wrong tunnel ID: %u.",
                       IP_ARGS(source), IP_ARGS(destination), (unsigned)connection->tunnelId());
            continue;
        }
        if (logDbgEnabled()) {
            const uint32_t peerIp = connection->peerIp();
            logDbg("Zeroconf: ConByPort %d.%d.%d.%d:%d. %s => %s", IP_ARGS(peerIp),
                   ntohs(connection->peerPort()),
                   cmn::ipToStr<unsigned int>(source, cmn::kBracketsNone, false).c_str(),
                   cmn::ipToStr<unsigned int>(destination, cmn::kBracketsNone, false).c_str());
        }
        connection->handleIpFromDriver(packet, frameLength, sendBatch_);
    }
}

} // namespace vpncore
