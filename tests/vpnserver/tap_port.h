// The test server's own TAP device: opened by name through /dev/net/tun (IFF_TAP | IFF_NO_PI |
// IFF_VNET_HDR), non-blocking, not persistent, so the interface disappears with the process.
// Every frame read or written comes behind a 10-byte virtio-net header: writes may carry TCP
// segmentation offload (core/offload/segment_coalescer.h); reads carry none, as no offload is
// offered to the kernel. Addresses, MTU and link state are left to whoever runs the server (ip(8)).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vpnserver {

class TapPort {
public:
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
    // Reads one frame into buffer; its length, 0 for a frame to skip (shorter than an Ethernet
    // header, or with an offload this device never asked for), -1 with errno set on failure.
    long readFrame(std::uint8_t* buffer, std::size_t capacity) const;

private:
    int fd_ = -1;
    std::string name_;
    std::uint8_t mac_[6] = {};
};

} // namespace vpnserver
