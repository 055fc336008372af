// The test server's own TAP device: opened by name through /dev/net/tun (IFF_TAP | IFF_NO_PI |
// IFF_VNET_HDR), non-blocking, not persistent, so the interface disappears with the process.
// Every frame read or written comes behind a 10-byte virtio-net header: writes may carry TCP
// segmentation offload (core/offload/segment_coalescer.h); reads may carry checksum and TCPv4
// segmentation offload where the kernel accepts the offer, and are finished into frames of at
// most the MTU before the server sees them (the client adapter's TapOffload). Addresses, MTU and
// link state are left to whoever runs the server (ip(8)).
#pragma once

#include "core/adapter/linux/tap_offload.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace vpnserver {

class TapPort {
public:
    // The IP length of the frames read: super-frames are split so that each frame fits the
    // tunnel, whose MTU is the client adapter's.
    static constexpr std::uint32_t kMtu = 1434;

    // Throws std::runtime_error with the system's reason when the device cannot be opened.
    explicit TapPort(const std::string& name);
    ~TapPort();
    TapPort(const TapPort&) = delete;
    TapPort& operator=(const TapPort&) = delete;

    int fd() const { return fd_; }
    const std::string& name() const { return name_; }
    // The interface's own MAC, the destination of every frame the server writes.
    const std::uint8_t* mac() const { return mac_; }

    // Writes one frame behind a virtio-net header without offload; false when it was not taken
    // (a full queue drops it, as a network card would).
    bool writeFrame(const std::uint8_t* frame, std::size_t length) const;
    // Reads finished frames into packets[count..capacity) until none is left or the batch is
    // full (TapOffload::read); 0 or the errno value of a failed read.
    int readFrames(vpnapi::Packet* const* packets, std::uint32_t capacity, std::uint32_t& count)
    {
        return offload_.read(fd_, packets, capacity, count);
    }
    // Whether frames of a super-frame wait for the next readFrames.
    bool pending() const { return offload_.pending(); }

private:
    int fd_ = -1;
    std::string name_;
    std::uint8_t mac_[6] = {};
    vpnapi::TapOffload offload_;
};

} // namespace vpnserver
