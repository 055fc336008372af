#include "core/engine/udp_send_batch.h"

#include "core/engine/tunnel_protocol.h"
#include "core/engine/udp_socket.h"

#include <cstring>

namespace vpncore {

UdpSendBatch::UdpSendBatch() : buffer_(new uint8_t[kMaxRunBytes + kMaxDatagramSize]) {}

UdpSendBatch::~UdpSendBatch() = default;

uint8_t* UdpSendBatch::prepare(UdpSocket& socket, uint32_t peerIp, uint16_t peerPort,
                               std::atomic<uint32_t>& sentCounter)
{
    if (count_ > 0 && (closed_ || socket_ != &socket || peerIp_ != peerIp || peerPort_ != peerPort ||
                       sentCounter_ != &sentCounter))
        flush();
    if (count_ == 0) {
        socket_ = &socket;
        peerIp_ = peerIp;
        peerPort_ = peerPort;
        sentCounter_ = &sentCounter;
    }
    return buffer_.get() + used_; // used_ stays at or below kMaxRunBytes: a whole datagram fits
}

void UdpSendBatch::add(uint32_t length)
{
    if (count_ > 0 && (length > segmentSize_ || used_ + length > kMaxRunBytes)) {
        // It cannot join the run before it: the run goes out and this datagram starts the next.
        const uint32_t offset = used_;
        flush();
        std::memmove(buffer_.get(), buffer_.get() + offset, length);
    }
    if (count_ == 0) segmentSize_ = length;
    used_ += length;
    ++count_;
    if (length < segmentSize_ || length == 0) closed_ = true;
    if (count_ == kMaxDatagrams) flush();
}

void UdpSendBatch::flush()
{
    if (count_ > 0) sendRun();
    used_ = 0;
    count_ = 0;
    closed_ = false;
}

void UdpSendBatch::sendRun()
{
    // Where the kernel refuses the segmented run, the socket sends it one datagram at a time
    // and remembers the refusal (net/udp_offload.h).
    const uint32_t sent = socket_->sendRun(buffer_.get(), used_, segmentSize_, count_, peerIp_, peerPort_);
    // One writer at a time (the engine lock orders the reader and the writers); the timer's reset
    // may race with it, which costs at most one keepalive tick, as with single sends.
    sentCounter_->store(sentCounter_->load(std::memory_order_relaxed) + sent, std::memory_order_relaxed);
}

} // namespace vpncore
