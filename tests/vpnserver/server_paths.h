// The two packet roads of the test server, run by threads of their own until the stop
// descriptor becomes readable:
//   downlink: tunnel datagrams from the client -> TAP (CONNECT, keepalive, data), in two
//             threads: the receiver decrypts, the TAP writer writes, so that the system's
//             work behind each TAP write does not slow down the receiving;
//   uplink:   frames from the TAP -> encrypted datagrams to the client (ARP answered locally).
// All work in batches: many datagrams a call on the UDP side (core/net/udp_offload.h), reads
// until EAGAIN on the TAP.
#pragma once

#include "frame_queue.h"

#include "core/engine/tunnel_packet.h"
#include "core/net/udp_offload.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace vpnserver {

class ServerSession;
class TapPort;

// The networks of the TAP's own addresses, learnt when a session starts: a decrypted frame
// whose sender is on one of them and not on the client's network is one of our own datagrams
// sent back, and must not reach the replay window. Used by the downlink thread only.
class VpnSideNetworks final : public vpncore::OwnSourceTest {
public:
    void learn(const std::string& tapName, std::uint32_t clientNet, std::uint32_t clientMask);
    bool isOwnSource(std::uint32_t ip) const override;

private:
    static constexpr unsigned kMax = 8;
    std::uint32_t nets_[kMax] = {};
    std::uint32_t masks_[kMax] = {};
    unsigned count_ = 0;
    std::uint32_t clientNet_ = 0;
    std::uint32_t clientMask_ = 0;
};

// What both roads share. Owned by main; outlives the threads.
struct ServerContext {
    ServerContext(ServerSession& session, TapPort& tap, int udpFd, int stopFd)
        : session(session), tap(tap), udpFd(udpFd), stopFd(stopFd), udp(udpFd)
    {
    }

    ServerSession& session;
    TapPort& tap;
    int udpFd;
    int stopFd; // an eventfd; readable means stop
    // Segmented sends and coalesced receipt on udpFd, where the kernel offers them.
    vpncore::net::UdpOffload udp;
    // The client side's network (network order): the server answers ARP for its addresses on
    // the TAP with clientMac, the source of every frame it writes.
    std::uint32_t clientNet = 0;
    std::uint32_t clientMask = 0;
    std::uint8_t clientMac[6] = {};

    // Set by the mute command: nothing more goes to the client, so it must find the tunnel dead.
    std::atomic<bool> muted{false};
    // Steady-clock milliseconds of the last datagram sent to the client, for keepalives.
    std::atomic<std::uint64_t> lastSentMs{0};

    // Decrypted frames from the receiver to the TAP writer.
    FrameQueue frames;
    VpnSideNetworks vpnSide;

    // The last data datagram sent, kept for the replay command.
    std::mutex lastDatagramLock;
    std::vector<std::uint8_t> lastDatagram;
    std::uint32_t lastDatagramId = 0;
};

void runDownlink(ServerContext& context);
// Until the frame queue stops.
void runTapWriter(ServerContext& context);
void runUplink(ServerContext& context);

// Sends one datagram to the current client, if any and not muted; false when nothing went out.
bool sendToClient(ServerContext& context, const std::uint8_t* datagram, std::size_t length);

std::uint64_t steadyMs();

} // namespace vpnserver
