// The reader thread's outgoing datagrams, collected so that a run of them for one peer leaves
// with one system call. One sendto per frame cost more than half of the reader thread's time;
// with UDP segmentation offload the kernel takes the run as one buffer and cuts it back into
// the very same datagrams, so the wire does not change.
//
// A run holds datagrams of one size for one (socket, peer, tunnel counter); it ends at a change
// of any of them, after a shorter datagram (the kernel's last segment may be short), at 64
// datagrams or 65507 bytes, and when the owner flushes. Each datagram that leaves in full
// counts one on its tunnel's sent counter, as a single send did. Where the kernel refuses the
// segmented send, the run goes out one datagram at a time and the socket remembers the refusal.
//
// Owned by the engine. The reader thread fills and flushes it under the engine's read lock; a
// writer that is about to free a tunnel flushes it under the write lock, so a run never outlives
// the socket and the counter it names. Not thread-safe by itself.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace vpncore {

class UdpSocket;

class UdpSendBatch {
public:
    static constexpr uint32_t kMaxDatagrams = 64;   // segments the kernel takes in one send
    static constexpr uint32_t kMaxRunBytes = 65507; // largest UDP payload over IPv4

    UdpSendBatch();
    // Pending datagrams are not sent: the owner flushes while their socket is still open.
    ~UdpSendBatch();
    UdpSendBatch(const UdpSendBatch&) = delete;
    UdpSendBatch& operator=(const UdpSendBatch&) = delete;

    // Room for the next datagram (kMaxDatagramSize bytes) to (peerIp, peerPort), network order,
    // on socket; a run for another destination or counter is sent first. Valid until add or flush.
    uint8_t* prepare(UdpSocket& socket, uint32_t peerIp, uint16_t peerPort,
                     std::atomic<uint32_t>& sentCounter);
    // Takes the datagram of length bytes just written at the room prepare gave.
    void add(uint32_t length);
    // Sends what is pending.
    void flush();

    bool empty() const { return count_ == 0; }

private:
    void sendRun();

    std::unique_ptr<uint8_t[]> buffer_;
    UdpSocket* socket_ = nullptr;
    uint32_t peerIp_ = 0;
    uint16_t peerPort_ = 0;
    std::atomic<uint32_t>* sentCounter_ = nullptr;
    uint32_t segmentSize_ = 0; // size of the run's first datagram; every one but the last has it
    uint32_t used_ = 0;        // bytes of the pending datagrams
    uint32_t count_ = 0;       // pending datagrams
    bool closed_ = false;      // a shorter datagram ended the run: the next one starts another
};

} // namespace vpncore
