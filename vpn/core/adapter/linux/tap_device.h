// The adapter on Linux: a TAP device "vifnet0" opened through /dev/net/tun (IFF_TAP |
// IFF_NO_PI, not persistent, so the interface disappears when it closes) with MTU 1434, so
// an encapsulated frame fits a 1500-byte outer packet. A cancel writes an eventfd that the
// reader polls beside the TAP descriptor; a batched read polls, then reads frames until
// EAGAIN or the batch is full; a batched write writes each frame.
#pragma once

#include "core/adapter/adapter_device.h"
#include "utils/sys/unique_fd.h"

namespace vpnapi {

class TapDevice : public AdapterDevice {
public:
    static constexpr int MTU = 1434;
    static constexpr const char* CLONE_DEVICE = "/dev/net/tun";
    static constexpr const char* DRIVER_VERSION = "vifnet-tap 2.108";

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
    zanto::utils::UniqueFd tapFd_;
    zanto::utils::UniqueFd cancelFd_;
};

// For tests only: makes every TAP adapter report DHCP mode, so the engine's DHCP server can
// be exercised with a real DHCP client.
void setTapDhcpModeForTests(bool on);

} // namespace vpnapi
