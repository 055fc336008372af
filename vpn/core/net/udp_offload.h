// UDP with the kernel's help where it offers it. Sending: a run of datagrams of one size leaves
// in one system call and the kernel cuts it back into the same datagrams (segmentation
// offload). Receiving: the kernel may hand several datagrams of one sender as one buffer with
// the size of each (receive coalescing); UdpReceiveBatch cuts them apart again, so callers see
// exactly the datagrams that were sent. Where the kernel offers neither, the same calls work a
// datagram at a time. The wire never changes.
//
// The Linux implementation is linux/udp_offload_linux.cpp.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace vpncore::net {

// What to ask of the kernel for a socket.
struct UdpOffloadFeatures {
    bool segmentation = true; // runs of equal-size datagrams in one send
    bool coalescing = true;   // several received datagrams of one sender in one buffer
};

// The offload state of one bound, non-blocking IPv4 UDP socket; the socket stays the caller's.
class UdpOffload {
public:
    // Probes the socket for the features asked and turns on those the kernel accepts.
    explicit UdpOffload(int fd, UdpOffloadFeatures wanted = {});
    UdpOffload(const UdpOffload&) = delete;
    UdpOffload& operator=(const UdpOffload&) = delete;

    // Whether sendRun uses one system call: probed at the start, cleared for good once the
    // kernel refuses a segmented send that single sends then carry.
    bool segmentation() const { return segmentation_.load(std::memory_order_relaxed); }
    // Whether the kernel may coalesce what this socket receives.
    bool coalescing() const { return coalescing_; }

    // One datagram to (ip, port), network order; the system's result.
    long send(const void* data, std::size_t length, std::uint32_t ip, std::uint16_t port) const;
    // count datagrams laid end to end in data (length bytes), each segmentSize bytes but the
    // last, which may be shorter. Returns how many left in full: all or none with one segmented
    // send; with single sends (no segmentation, or the segmented send failed) each counts alone.
    std::uint32_t sendRun(const std::uint8_t* data, std::size_t length, std::uint32_t segmentSize,
                          std::uint32_t count, std::uint32_t ip, std::uint16_t port);

private:
    long sendSegmented(const std::uint8_t* data, std::size_t length, std::uint16_t segmentSize,
                       std::uint32_t ip, std::uint16_t port) const;
    std::uint32_t sendOneByOne(const std::uint8_t* data, std::size_t length, std::uint32_t segmentSize,
                               std::uint32_t count, std::uint32_t ip, std::uint16_t port) const;

    int fd_;
    std::atomic<bool> segmentation_{false};
    bool coalescing_ = false;
};

// One datagram of a receive batch; source in network order. Truncated: longer than the batch's
// largest datagram, or cut short by the kernel; its bytes are not the whole datagram.
struct UdpDatagram {
    const std::uint8_t* data;
    std::uint32_t length;
    std::uint32_t sourceIp;
    std::uint16_t sourcePort;
    bool truncated;
};

// Buffers for receiving many datagrams with one system call, allocated once. Each buffer holds
// a datagram or, from a coalescing socket, a run of datagrams of one size (the last may be
// shorter) from one sender.
class UdpReceiveBatch {
public:
    static constexpr unsigned kBuffers = 32;
    static constexpr std::uint32_t kBufferSize = 65536; // the largest coalesced run

    // Datagrams longer than maxDatagram are reported truncated.
    explicit UdpReceiveBatch(std::uint32_t maxDatagram);
    ~UdpReceiveBatch();
    UdpReceiveBatch(const UdpReceiveBatch&) = delete;
    UdpReceiveBatch& operator=(const UdpReceiveBatch&) = delete;

    // Reads what waits on fd without blocking, at most kBuffers buffers. The number of buffers
    // filled; 0 when nothing waits or the read failed.
    unsigned receive(int fd);

    // Calls visit(const UdpDatagram&) for each datagram of the buffers the last receive filled,
    // in arrival order.
    template <typename Visit> void forEach(Visit&& visit) const
    {
        for (unsigned i = 0; i < filled_; ++i) {
            const Buffer& b = buffers_[i];
            const std::uint8_t* data = b.bytes;
            const std::uint32_t segment = b.segmentSize != 0 ? b.segmentSize : b.length;
            std::uint32_t left = b.length;
            do {
                const std::uint32_t length = left < segment ? left : segment;
                left -= length;
                // Only the buffer's last piece can be cut short by the kernel.
                const bool truncated = length > maxDatagram_ || (left == 0 && b.cutShort);
                visit(UdpDatagram{data, length, b.sourceIp, b.sourcePort, truncated});
                data += length;
            } while (left > 0);
        }
    }

private:
    struct Buffer {
        std::uint32_t length;
        std::uint32_t segmentSize; // 0: one datagram
        std::uint32_t sourceIp;
        std::uint16_t sourcePort;
        bool cutShort;
        std::uint8_t bytes[kBufferSize];
    };
    struct SystemBatch; // the system's message headers for the buffers

    const std::uint32_t maxDatagram_;
    std::unique_ptr<Buffer[]> buffers_;
    std::unique_ptr<SystemBatch> system_;
    unsigned filled_ = 0;
};

} // namespace vpncore::net
