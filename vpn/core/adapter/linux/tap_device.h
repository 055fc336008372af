// The adapter on Linux: a TAP device "vifnet0" opened through /dev/net/tun (IFF_TAP |
// IFF_NO_PI, not persistent, so the interface disappears when it closes) with MTU 1434, so
// an encapsulated frame fits a 1500-byte outer packet. A cancel writes an eventfd that the
// reader polls beside the TAP descriptor; a batched read polls, then reads frames until
// EAGAIN or the batch is full; a batched write writes each frame.
//
// Where the kernel takes them, frames come behind virtio-net headers with checksum and TCPv4
// segmentation offload (TapOffload): the kernel's super-frames are split into frames of the
// MTU before they reach the caller, and written TCP segments are merged. Otherwise, or with
// ZT_TAP_OFFLOAD=off in the environment, the plain mode above; the choice is made at open and
// logged once.
//
// The kernel refuses frames written while the interface is down (EIO), and a tunnel's first
// frames can come from the server before its address is set and the interface goes up: such
// frames are held (up to kHeldFrames) and written as soon as the interface is up (brought up
// by setCableStatus, or found up by a later write). Taking it down drops what is still held.
#pragma once

#include "core/adapter/adapter_device.h"
#include "core/adapter/linux/tap_offload.h"
#include "utils/sys/unique_fd.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace vpnapi {

class TapDevice : public AdapterDevice {
public:
    static constexpr int kMtu = 1434;
    static constexpr const char* kCloneDevice = "/dev/net/tun";
    static constexpr const char* kAdapterVersion = "vifnet-tap 2.108";
    // Frames kept while the interface is down; later ones are dropped.
    static constexpr std::size_t kHeldFrames = 64;

    TapDevice() = default;
    ~TapDevice() override;

    int open(ZVpnApi& log, std::uint32_t& ifIndex) override;
    void close() override;
    int info(DeviceInfo& info) override;
    int cancel() override;
    int read(ZVpnApi& log, Packet* const* packets, std::uint32_t& count) override;
    int write(ZVpnApi& log, Packet* const* packets, std::uint32_t count) override;
    int setCableStatus(ZVpnApi& log, std::uint32_t ifIndex, int status) override;
    std::uint32_t interfaceIndex() override;
    bool dhcpMode() const override;

private:
    // Reads frames until EAGAIN or the batch is full; 0 or the errno value of a failed read.
    int readAvailable(Packet* const* packets, std::uint32_t capacity, std::uint32_t& count);
    // Writes to the TAP descriptor: count, or -1 with errno after a debug line.
    int writeFrames(ZVpnApi& log, Packet* const* packets, std::uint32_t count);
    // Copies frames into held_ (heldLock_ held).
    void holdFrames(Packet* const* packets, std::uint32_t count);
    // Writes and forgets the held frames (heldLock_ held, interface up).
    void writeHeldFrames(ZVpnApi& log);

    zanto::utils::UniqueFd tapFd_;
    zanto::utils::UniqueFd cancelFd_;
    std::unique_ptr<TapOffload> offload_; // with virtio-net headers only

    // Whether the interface is up: read on every write without the lock; changed only under
    // heldLock_, so that a frame is never held after the held ones were written.
    std::atomic<bool> up_{false};
    std::mutex heldLock_;
    std::vector<std::vector<std::uint64_t>> held_; // each a Packet: length, then the frame
    std::uint32_t droppedWhileDown_ = 0;
};

// For tests only: makes every TAP adapter report DHCP mode, so the engine's DHCP server can
// be exercised with a real DHCP client.
void setTapDhcpModeForTests(bool on);

} // namespace vpnapi
