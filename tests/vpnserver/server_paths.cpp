// The test server's packet roads, in the order a packet travels them.
//
// Downlink (client -> TAP), two threads:
//   1. up to a batch of datagrams is taken from the tunnel socket with one call; the ones the
//      kernel coalesced come apart again (core/net/udp_offload.h);
//   2. CONNECT opens a session and is answered, keepalives are reported, anything else that
//      is not a data packet of the current client is dropped;
//   3. data is decrypted under the session's shared lock and checked against the replay window;
//   4. the Ethernet header is rebuilt (to the TAP's MAC, from the client side's MAC) and the
//      batch of frames goes to the frame queue;
//   5. the TAP writer takes the batches in order and writes them to the TAP, in-order TCP
//      segments of one flow merged into one offloaded frame (core/offload/segment_coalescer.h).
// Uplink (TAP -> client), one thread:
//   1. frames are read from the TAP until EAGAIN or the batch is full, the kernel's offloaded
//      super-frames split into frames of the tunnel's MTU (TapPort);
//   2. ARP requests for the client side's addresses are answered on the TAP at once;
//   3. IPv4 frames are encrypted under the shared lock with the next packet ids;
//   4. the batch goes to the client, each run of equal-size datagrams in one segmented send
//      where the kernel offers it (core/net/udp_offload.h); the last datagram is kept for the
//      replay command.
#include "server_paths.h"

#include "program_support.h"
#include "server_session.h"
#include "tap_port.h"

#include "core/engine/driver_packet.h"
#include "core/engine/tunnel_protocol.h"
#include "core/offload/segment_coalescer.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

namespace vpnserver {

using testprogram::printEvent;

namespace {

constexpr unsigned kBatch = 64;
constexpr std::uint16_t kArpRequest = 1;
constexpr std::uint16_t kArpReply = 2;
constexpr std::uint32_t kArpFrameLength = 42;

std::uint16_t readBe16(const std::uint8_t* p)
{
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

std::string endpointText(const sockaddr_in& address)
{
    char text[INET_ADDRSTRLEN] = "?";
    ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

// Waits until fd is readable; false when the stop descriptor fired instead.
bool waitReadable(int fd, int stopFd)
{
    pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    for (;;) {
        const int ready = ::poll(fds, 2, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) {
            printEvent("error: poll: %s", std::strerror(errno));
            return false;
        }
        if (fds[1].revents) return false;
        if (fds[0].revents) return true;
    }
}

// ---- downlink ---------------------------------------------------------------------------------

void handleConnect(ServerContext& context, const std::uint8_t* datagram, std::size_t length,
                   const sockaddr_in& from)
{
    std::uint8_t answer[vpncore::kMaxDatagramSize];
    std::uint32_t answerLength = 0;
    switch (context.session.acceptConnect(datagram, length, from, answer, answerLength)) {
    case ServerSession::ConnectResult::Refused:
        printEvent("refused CONNECT from %s", endpointText(from).c_str());
        break;
    case ServerSession::ConnectResult::Known:
        break;
    case ServerSession::ConnectResult::NewSession:
        context.vpnSide.learn(context.tap.name(), context.clientNet, context.clientMask);
        printEvent("connect %s", endpointText(from).c_str());
        if (!sendToClient(context, answer, answerLength)) printEvent("error: CONNECT answer not sent");
        break;
    }
}

// Decrypts a data datagram of the current client into the batch's next frame.
void handleData(ServerContext& context, const std::uint8_t* datagram, std::uint32_t length,
                const sockaddr_in& from, FrameBatch& batch)
{
    vpncore::DriverPacket& packet = batch.frames[batch.count];
    {
        auto guard = context.session.shared();
        if (!context.session.fromClient(from)) return;
        if (!context.session.decodeData(datagram, length, &packet, &context.vpnSide)) return;
    }
    std::memcpy(packet.frame, context.tap.mac(), vpncore::kMacSize);
    std::memcpy(packet.frame + vpncore::kMacSize, context.clientMac, vpncore::kMacSize);
    ++batch.count;
}

// One datagram from the client, as it was sent.
void handleDatagram(ServerContext& context, const std::uint8_t* datagram, std::uint32_t length,
                    const sockaddr_in& from, FrameBatch& frames)
{
    if (length < vpncore::kMinDatagramLength || datagram[0] != vpncore::kPacketMarker) return;
    switch (datagram[2]) {
    case vpncore::kPacketConnect:
        handleConnect(context, datagram, length, from);
        break;
    case vpncore::kPacketKeepalive:
        printEvent("keepalive from %s", endpointText(from).c_str());
        break;
    case vpncore::kPacketData:
        handleData(context, datagram, length, from, frames);
        break;
    default:
        break;
    }
}

} // namespace

void runDownlink(ServerContext& context)
{
    // Longer datagrams than any the client sends are reported truncated and dropped.
    auto batch = std::make_unique<vpncore::net::UdpReceiveBatch>(vpncore::kMaxDatagramSize);
    while (waitReadable(context.udpFd, context.stopFd)) {
        for (;;) {
            const unsigned count = batch->receive(context.udpFd);
            if (count == 0) break;
            FrameBatch* frames = context.frames.acquire();
            if (!frames) return;
            batch->forEach([&](const vpncore::net::UdpDatagram& datagram) {
                if (!frames || datagram.truncated) return;
                if (frames->count == FrameBatch::kSize) {
                    context.frames.push(frames);
                    frames = context.frames.acquire();
                    if (!frames) return;
                }
                sockaddr_in from{};
                from.sin_family = AF_INET;
                from.sin_addr.s_addr = datagram.sourceIp;
                from.sin_port = datagram.sourcePort;
                handleDatagram(context, datagram.data, datagram.length, from, *frames);
            });
            if (!frames) return;
            context.frames.push(frames);
            if (count < vpncore::net::UdpReceiveBatch::kBuffers) break;
        }
    }
}

void runTapWriter(ServerContext& context)
{
    vpnoffload::SegmentCoalescer coalescer;
    vpnoffload::FrameView views[FrameBatch::kSize];
    const int tapFd = context.tap.fd();
    // A full TAP queue drops the write, as a network card would.
    const vpnoffload::SegmentCoalescer::WriteSink write = [tapFd](const iovec* pieces, unsigned count) {
        (void)!::writev(tapFd, pieces, static_cast<int>(count));
    };
    while (FrameBatch* batch = context.frames.pop()) {
        for (unsigned i = 0; i < batch->count; ++i) views[i] = {batch->frames[i].frame, batch->frames[i].length};
        coalescer.coalesce(views, batch->count, write);
        context.frames.release(batch);
    }
}

// ---- uplink -----------------------------------------------------------------------------------

namespace {

// The encrypted datagrams of one TAP read batch lie end to end in datagrams, so that a run of
// equal-size ones leaves in one segmented send.
struct SendBatch {
    vpncore::DriverPacket frames[kBatch];
    std::uint8_t datagrams[kBatch * vpncore::kMaxDatagramSize];
    std::uint32_t lengths[kBatch];
};

// A run ends at a change of size, after a shorter datagram (only the kernel's last segment may
// be short), at the segments one send may carry or the largest UDP payload.
constexpr std::uint32_t kMaxRunDatagrams = 64;
constexpr std::uint32_t kMaxRunBytes = 65507;

// Sends the count datagrams of batch in order, runs of equal size with one call each. A
// datagram the system refuses (for instance for an unreachable client) is lost, as on a wire.
void sendRuns(vpncore::net::UdpOffload& udp, const SendBatch& batch, unsigned count,
              const sockaddr_in& client)
{
    const std::uint8_t* start = batch.datagrams;
    for (unsigned first = 0; first < count;) {
        const std::uint32_t segment = batch.lengths[first];
        std::uint32_t bytes = segment;
        unsigned end = first + 1;
        while (end < count && batch.lengths[end - 1] == segment && batch.lengths[end] <= segment &&
               end - first < kMaxRunDatagrams && bytes + batch.lengths[end] <= kMaxRunBytes) {
            bytes += batch.lengths[end];
            ++end;
        }
        (void)udp.sendRun(start, bytes, segment, end - first, client.sin_addr.s_addr, client.sin_port);
        start += bytes;
        first = end;
    }
}

// Answers an ARP request for an address of the client side with the client side's MAC.
void answerArp(ServerContext& context, const std::uint8_t* frame, std::uint32_t length)
{
    if (length < kArpFrameLength) return;
    const std::uint8_t* arp = frame + vpncore::kEthHeaderSize;
    if (readBe16(arp + 6) != kArpRequest) return;
    std::uint32_t target;
    std::memcpy(&target, arp + 24, 4);
    if ((target & context.clientMask) != context.clientNet) return;

    std::uint8_t reply[kArpFrameLength];
    std::memcpy(reply, frame + 6, 6); // to the asker
    std::memcpy(reply + 6, context.clientMac, 6);
    std::memcpy(reply + 12, frame + 12, 2); // ethertype
    std::uint8_t* out = reply + vpncore::kEthHeaderSize;
    std::memcpy(out, arp, 6); // hardware and protocol types and lengths
    out[6] = kArpReply >> 8;
    out[7] = kArpReply & 0xFF;
    std::memcpy(out + 8, context.clientMac, 6); // sender: the answer
    std::memcpy(out + 14, &target, 4);
    std::memcpy(out + 18, arp + 8, 10); // target: the asker's MAC and address
    (void)!context.tap.writeFrame(reply, sizeof reply);
}

// Encrypts the IPv4 frames among the first count and sends them; ARP is answered on the way.
void forwardFrames(ServerContext& context, SendBatch& batch, unsigned count)
{
    unsigned ready = 0;
    std::size_t used = 0;
    sockaddr_in client{};
    {
        auto guard = context.session.shared();
        const bool open = context.session.connected() && !context.muted.load();
        if (open) client = context.session.client();
        for (unsigned i = 0; i < count; ++i) {
            vpncore::DriverPacket& frame = batch.frames[i];
            if (frame.length < vpncore::kEthHeaderSize) continue;
            const std::uint16_t etherType = readBe16(frame.frame + 12);
            if (etherType == vpncore::kEtherTypeArp) {
                answerArp(context, frame.frame, frame.length);
                continue;
            }
            if (etherType != vpncore::kEtherTypeIpv4 || !open) continue;
            std::uint32_t length = 0;
            if (!context.session.encodeData(frame.frame, frame.length, batch.datagrams + used, length))
                continue;
            batch.lengths[ready++] = length;
            used += length;
        }
        if (ready == 0) return;
        std::lock_guard keep(context.lastDatagramLock);
        const std::uint8_t* last = batch.datagrams + used - batch.lengths[ready - 1];
        context.lastDatagram.assign(last, last + batch.lengths[ready - 1]);
        context.lastDatagramId = context.session.lastSentId();
    }
    sendRuns(context.udp, batch, ready, client);
    context.lastSentMs.store(steadyMs());
}

} // namespace

void runUplink(ServerContext& context)
{
    auto batch = std::make_unique<SendBatch>();
    vpncore::DriverPacket* slots[kBatch];
    for (unsigned i = 0; i < kBatch; ++i) slots[i] = &batch->frames[i];
    while (waitReadable(context.tap.fd(), context.stopFd)) {
        for (;;) {
            // Room is left behind the frame for the packet id and checksum.
            for (vpncore::DriverPacket* slot : slots)
                slot->length = vpncore::kFrameSpace - vpncore::kPacketIdSize - vpncore::kBlowfishChecksumSize;
            std::uint32_t count = 0;
            (void)context.tap.readFrames(vpncore::asDevicePackets(slots), kBatch, count); // a failed read ends the batch
            if (count > 0) forwardFrames(context, *batch, count);
            if (count < kBatch && !context.tap.pending()) break;
        }
    }
}

// ---- shared -----------------------------------------------------------------------------------

void VpnSideNetworks::learn(const std::string& tapName, std::uint32_t clientNet, std::uint32_t clientMask)
{
    clientNet_ = clientNet;
    clientMask_ = clientMask;
    count_ = 0;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        printEvent("error: getifaddrs: %s", std::strerror(errno));
        return;
    }
    for (const ifaddrs* entry = list; entry && count_ < kMax; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET || !entry->ifa_netmask) continue;
        if (tapName != entry->ifa_name) continue;
        const std::uint32_t mask = reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask)->sin_addr.s_addr;
        const std::uint32_t address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr;
        masks_[count_] = mask;
        nets_[count_] = address & mask;
        ++count_;
    }
    ::freeifaddrs(list);
}

bool VpnSideNetworks::isOwnSource(std::uint32_t ip) const
{
    if ((ip & clientMask_) == clientNet_) return false;
    for (unsigned i = 0; i < count_; ++i)
        if ((ip & masks_[i]) == nets_[i]) return true;
    return false;
}

bool sendToClient(ServerContext& context, const std::uint8_t* datagram, std::size_t length)
{
    auto guard = context.session.shared();
    if (!context.session.connected() || context.muted.load()) return false;
    const sockaddr_in client = context.session.client();
    const ssize_t sent = ::sendto(context.udpFd, datagram, length, 0,
                                  reinterpret_cast<const sockaddr*>(&client), sizeof client);
    if (sent != static_cast<ssize_t>(length)) return false;
    context.lastSentMs.store(steadyMs());
    return true;
}

std::uint64_t steadyMs()
{
    using namespace std::chrono;
    return static_cast<std::uint64_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

} // namespace vpnserver
