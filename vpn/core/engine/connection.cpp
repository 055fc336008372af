// A tunnel's two roads, in the order a packet travels them:
// to the server (reader thread): ICMP redirect filter, length check, packet id trailer,
//   encryption with the primary slot into the reader's send batch, which sends runs of
//   datagrams for one peer with one system call (udp_send_batch.h);
// from the server (receiver thread): decryption with the slot the datagram names, checksum and
//   replay window, ICMP redirect filter, MAC header rebuilt, frame queued for the adapter.
// The timer thread sends keepalives and CONNECT packets and notices input once a tick.
#include "core/engine/connection.h"

#include "core/cmn/clock.h"
#include "core/cmn/exception.h"
#include "core/engine/iface_ip_list.h"
#include "core/engine/log_macros.h"
#include "core/engine/packet_loop.h"
#include "core/engine/tunnel_packet.h"
#include "core/engine/tunnel_protocol.h"
#include "core/engine/udp_send_batch.h"
#include "core/engine/udp_socket_list.h"
#include "utils/sys/format_error.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>

namespace vpncore {
namespace {

// Chooses the fourth byte of the tunnel's MAC address from the tunnel type.
uint8_t macTypeByte(uint32_t type)
{
    switch (type) {
    case 1:
        return 0x52; // R
    case 2:
        return 0x53; // S
    case 3:
        return 0x51; // Q
    default:
        return 0x50; // P: type 0 and anything above 3
    }
}

constexpr uint8_t kMdnsMac[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0xfb};
constexpr uint8_t kSsdpMac[6] = {0x01, 0x00, 0x5e, 0x7f, 0xff, 0xfa};
constexpr uint8_t kBroadcastMac[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
// Held in network order, so it compares directly with the destination read from a frame.
const uint32_t kMdnsGroup = htonl(0xE00000FB); // 224.0.0.251
const uint32_t kSsdpGroup = htonl(0xEFFFFFFA); // 239.255.255.250

} // namespace

Connection::Connection(UdpSocketList& sockets, IfaceIpList& addresses, PacketLoop& packetLoop,
                       const MacAddress& adapterMac, const VpnInterfaceConfig& interfaceConfig,
                       const UdpConnectionConfig& udpConfig, const VpnTunnelConfig& tunnelConfig,
                       cmn::BroadcastTest broadcastTest)
    : adapterMac_(adapterMac), sockets_(sockets), addresses_(addresses), packetLoop_(packetLoop),
      interfaceConfig_(interfaceConfig), tunnelConfig_(tunnelConfig), broadcastTest_(broadcastTest),
      udpConfig_(udpConfig)
{
    // A fixed three-byte prefix, then the type byte, then the tunnel id low byte first: id 0x0102
    // gives bytes 0x02, 0x01.
    mac_[0] = 0x44;
    mac_[1] = 0x45;
    mac_[2] = 0x53;
    mac_[3] = macTypeByte(tunnelConfig_.type);
    mac_[4] = static_cast<uint8_t>(tunnelConfig_.tunnelId & 0xFF);
    mac_[5] = static_cast<uint8_t>(tunnelConfig_.tunnelId >> 8);

    logDbg("Creating new VPN connection: local IP %d.%d.%d.%d/%d.%d.%d.%d, DNS %d.%d.%d.%d, %d.%d.%d.%d",
           IP_ARGS(interfaceConfig_.ip), IP_ARGS(interfaceConfig_.mask), IP_ARGS(interfaceConfig_.dns1),
           IP_ARGS(interfaceConfig_.dns2));
    // The system-port type asks for local port 0; every other type shares the list's inbound port.
    const uint16_t localPort = tunnelConfig_.type == kTunnelTypeSystemPort ? 0 : sockets_.inboundPort();
    socket_ = sockets_.getSocket(udpConfig_.localIp, localPort);
    // A throw here leaves no address reference taken, and no destructor runs.
    if (!socket_) throw cmn::Exception("unable to create UDP socket");
}

Connection::~Connection()
{
    // Every successful localIpUp took a reference; give back all of them, not just one.
    for (; addressRefs_ > 0; --addressRefs_)
        addresses_.release(interfaceConfig_.ip);
    // The socket is returned after the address references, as the last step.
    sockets_.releaseSocket(socket_);
}

// Not an atomic increment: it gives a correct count only when a single thread writes the counter.
void Connection::bump(std::atomic<uint32_t>& counter)
{
    // One writer per counter; a plain load and store keeps the hot path free of locked instructions.
    counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

void Connection::getMac(uint8_t mac[6]) const
{
    std::memcpy(mac, mac_, sizeof mac_);
}

bool Connection::dropDriverPacket(const uint8_t* frame, uint32_t frameLength) const
{
    return isIcmpRedirect(frame, frameLength);
}

bool Connection::handleIpFromDriver(DriverPacket* packet, uint32_t frameLength, UdpSendBatch& batch)
{
    // Redirects are dropped before any buffer is taken from the batch.
    if (dropDriverPacket(packet->frame, frameLength)) return false;
    // Encrypted straight into the batch; it counts the datagram once the kernel took all of it.
    uint8_t* datagram = batch.prepare(*socket_, udpConfig_.peerIp, peerPort(), sentSinceTick_);
    uint32_t datagramLength = 0;
    // On a failed encode, add is never called, so the prepared slot is not counted or sent.
    if (!encodeDataPacket(cipher_, tunnelConfig_.version, packet->frame, frameLength, datagram,
                          datagramLength))
        return false;
    batch.add(datagramLength);
    return true;
}

bool Connection::handlePacketData(const uint8_t* datagram, uint32_t length)
{
    // With no free packet the datagram is dropped without being decoded.
    DriverPacket* packet = packetLoop_.acquirePacketForSend();
    if (!packet) return false;
    const PeerLabel peer{udpConfig_.peerIp, peerPort()};
    DropReason drop = DropReason::kNone;
    // decodeDataPacket reports its own failures through drop. The redirect filter runs only on a
    // frame it decoded.
    if (decodeDataPacket(cipher_, tunnelConfig_.version, datagram, length, packet, peer,
                         &addresses_.ownAddresses(), &drop) &&
        dropDriverPacket(packet->frame, packet->length))
        drop = DropReason::kRedirect;
    if (drop != DropReason::kNone) {
        // Each DropReason has its own counter, indexed by its value.
        bump(drops_[size_t(drop)]);
        packetLoop_.releasePacketWithoutSending(packet);
        return false;
    }
    // The destination MAC is written over the frame's first six bytes. getDstMacAddr reads the
    // IPv4 destination before it writes them.
    getDstMacAddr(packet->frame, packet->length, packet->frame);
    // The source MAC is the tunnel's own address, so the adapter sees each tunnel as a separate
    // sender.
    std::memcpy(packet->frame + kMacSize, mac_, kMacSize);
    packetLoop_.queuePacketForSend(packet);
    // Feeds keepaliveWatchdog, which refreshes lastActivity_ on the next tick.
    bump(receivedSinceTick_);
    return true;
}

void Connection::getDstMacAddr(const uint8_t* frame, uint32_t frameLength, uint8_t mac[6]) const
{
    // A frame too short to carry an IPv4 destination goes to the adapter itself.
    if (frameLength < kMinIpv4Frame) {
        std::memcpy(mac, adapterMac_.bytes, kMacSize);
        return;
    }
    uint32_t destination;
    // memcpy reads the address without needing alignment; it stays in network order.
    std::memcpy(&destination, frame + kIpv4DestinationOffset, sizeof destination);
    const uint8_t* chosen;
    if (destination == kMdnsGroup) {
        chosen = kMdnsMac;
    } else if (destination == kSsdpGroup) {
        chosen = kSsdpMac;
    } else if (broadcastTest_) {
        // When a broadcast test is given, it alone decides between broadcast and the adapter MAC.
        chosen = broadcastTest_(destination) ? kBroadcastMac : adapterMac_.bytes;
    } else {
        const uint32_t directed = interfaceConfig_.ip | ~interfaceConfig_.mask;
        chosen = destination == directed ? kBroadcastMac : adapterMac_.bytes;
    }
    std::memmove(mac, chosen, kMacSize);
}

// A keepalive counts as traffic received, the same as a data packet.
bool Connection::handlePacketKeepalive()
{
    bump(receivedSinceTick_);
    return true;
}

bool Connection::configureCipher(uint8_t slot, uint8_t type, bool primary, const uint8_t* blob,
                                 uint16_t length)
{
    return cipher_.configure(slot, type, primary, blob, length);
}

bool Connection::setPrimaryCipher(uint8_t slot)
{
    return cipher_.setPrimary(slot);
}

bool Connection::sendSecret()
{
    // Marker, 0 and the CONNECT type open the packet. The remaining header bytes are zero, and the
    // secret goes at its fixed offset.
    uint8_t packet[kConnectPacketSize] = {kPacketMarker, 0, kPacketConnect, 0, 0};
    std::memcpy(packet + kConnectSecretOffset, udpConfig_.secret.bytes, kSecretSize);
    const long sent = socket_->sendTo(packet, sizeof packet, udpConfig_.peerIp, peerPort());
    // A short send counts as failure; sendTo may also return a negative value.
    if (sent < static_cast<long>(sizeof packet)) {
        logErr(kErrSecretSend, static_cast<int>(sent), "Secret sending failed");
        return false;
    }
    return true;
}

bool Connection::sendKeepalive()
{
    const uint8_t packet[kKeepalivePacketSize] = {kPacketMarker, 0, kPacketKeepalive, 0, 0};
    const long sent = socket_->sendTo(packet, sizeof packet, udpConfig_.peerIp, peerPort());
    if (sent < static_cast<long>(sizeof packet)) {
        // errno is saved before the logging and formatting calls can change it.
        const int err = errno;
        logErr(kErrKeepaliveSend, err, "Unable to send VPN keepalive to %d.%d.%d.%d:%d: %s",
               IP_ARGS(udpConfig_.peerIp), ntohs(peerPort()),
               zanto::tiny::FormatError::formatErrorFromErrorCode(err).c_str());
        return false;
    }
    return true;
}

// Sends once at once; secretTimer then resends every kSecretIntervalMs until stopSendingSecret.
// Setting lastActivity_ keeps getStatus from reporting dead straight away.
void Connection::startSendingSecret()
{
    logDbg("Sending secret to %d.%d.%d.%d:%d", IP_ARGS(udpConfig_.peerIp), ntohs(peerPort()));
    sendSecret();
    const uint64_t now = cmn::getMs64();
    lastActivity_ = now;
    secretTimerBase_ = now;
    sendingSecret_ = true;
}

void Connection::stopSendingSecret()
{
    sendingSecret_ = false;
}

void Connection::keepaliveTimer(uint64_t now)
{
    // Any send since the last tick restarts the interval. A keepalive goes out only after
    // kKeepaliveIntervalMs with no outgoing data, and the first tick only sets the base.
    if (keepaliveBase_ == 0 || sentSinceTick_.load(std::memory_order_relaxed) != 0) {
        keepaliveBase_ = now;
        sentSinceTick_.store(0, std::memory_order_relaxed);
    } else if (now >= keepaliveBase_ + kKeepaliveIntervalMs) {
        sendKeepalive();
        keepaliveBase_ = now;
        sentSinceTick_.store(0, std::memory_order_relaxed);
    }
}

void Connection::secretTimer(uint64_t now)
{
    if (sendingSecret_ && now >= secretTimerBase_ + kSecretIntervalMs) {
        sendSecret();
        // lastActivity_ takes a fresh clock reading, while the resend interval counts from the
        // tick's now.
        lastActivity_ = cmn::getMs64();
        secretTimerBase_ = now;
    }
}

void Connection::keepaliveWatchdog(uint64_t now)
{
    // Received data or a keepalive since the last tick marks the tunnel as alive at this tick.
    if (receivedSinceTick_.load(std::memory_order_relaxed) != 0) {
        lastActivity_ = now;
        receivedSinceTick_.store(0, std::memory_order_relaxed);
    }
}

void Connection::timerEvent(uint64_t now)
{
    // keepaliveTimer runs first, so it sees the send count left by the reader thread since the
    // previous tick.
    keepaliveTimer(now);
    secretTimer(now);
    keepaliveWatchdog(now);
}

void Connection::getStatus(ConnectionStatus& status)
{
    cipher_.packetIdStatus(status.primarySlot, status.lastSentId, status.lastReceivedId);
    const uint64_t now = cmn::getMs64();
    const uint64_t last = lastActivity_;
    // A lastActivity_ later than now, which secretTimer's fresh reading can cause, counts as
    // alive. This also keeps the unsigned subtraction from wrapping.
    status.dead = now < last ? false : now - last > kDeadAfterMs;
}

bool Connection::localIpUp(const volatile bool* abort)
{
    // Each success adds one reference, and the destructor releases each of them.
    if (addresses_.add(interfaceConfig_, abort)) {
        ++addressRefs_;
        return true;
    }
    logErr(kErrAdapterIp, 0,
           "Unable to register VPN connection, unable to set IP %d.%d.%d.%d/%d.%d.%d.%d on VPN adapter",
           IP_ARGS(interfaceConfig_.ip), IP_ARGS(interfaceConfig_.mask));
    return false;
}

} // namespace vpncore
