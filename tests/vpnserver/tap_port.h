// The test server's own TAP device: opened by name through /dev/net/tun (IFF_TAP | IFF_NO_PI),
// non-blocking, not persistent, so the interface disappears with the process. Addresses, MTU
// and link state are left to whoever runs the server (ip(8)).
#pragma once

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

private:
    int fd_ = -1;
    std::string name_;
    std::uint8_t mac_[6] = {};
};

} // namespace vpnserver
