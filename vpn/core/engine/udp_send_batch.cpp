#include "core/engine/udp_send_batch.h"

#include "core/engine/tunnel_protocol.h"
#include "core/engine/udp_socket.h"

#include <cerrno>
#include <cstring>

namespace vpncore {
namespace {

// Errors by which the kernel refuses the segmented send itself rather than the datagrams: no
// checksum offload on the way out (EIO), a segment larger than the route's MTU (EINVAL,
// EMSGSIZE), no support at all (ENOPROTOOPT, EOPNOTSUPP). Sending one by one still works.
bool offloadRefused(int error)
{
    switch (error) {
    case EIO:
    case EINVAL:
    case EMSGSIZE:
    case ENOPROTOOPT:
    case EOPNOTSUPP:
        return true;
    default:
        return false;
    }
}

} // namespace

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
    uint32_t sent = 0;
    if (count_ == 1 || !socket_->segmentationOffload()) {
        sent = sendOneByOne();
    } else {
        const long result = socket_->sendSegments(buffer_.get(), used_, static_cast<uint16_t>(segmentSize_),
                                                  peerIp_, peerPort_);
        if (result == static_cast<long>(used_)) {
            sent = count_;
        } else if (result < 0) {
            // Nothing went out: each datagram gets its own send and its own result, as before.
            // The socket gives up offload only when single sends then work, so an error about the
            // destination itself does not cost it.
            const int error = errno;
            sent = sendOneByOne();
            if (sent > 0 && offloadRefused(error)) socket_->disableSegmentationOffload(error);
        }
    }
    // One writer at a time (the engine lock orders the reader and the writers); the timer's reset
    // may race with it, which costs at most one keepalive tick, as with single sends.
    sentCounter_->store(sentCounter_->load(std::memory_order_relaxed) + sent, std::memory_order_relaxed);
}

uint32_t UdpSendBatch::sendOneByOne() const
{
    uint32_t sent = 0;
    for (uint32_t i = 0; i < count_; ++i) {
        const uint32_t offset = i * segmentSize_;
        const uint32_t length = i + 1 == count_ ? used_ - offset : segmentSize_;
        if (socket_->sendTo(buffer_.get() + offset, length, peerIp_, peerPort_) == static_cast<long>(length))
            ++sent;
    }
    return sent;
}

} // namespace vpncore
