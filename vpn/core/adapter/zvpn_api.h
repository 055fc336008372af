// Access to the virtual Ethernet adapter: opens the device, checks its interface version,
// reads and writes batches of frames, cancels a blocked read, reads the MAC and the adapter
// version text and switches the interface up or down. The engine embeds one instance (its
// subclass VpnDriver routes the lines into the engine log). The object has no lock: read
// comes from one reader thread, write from under the engine's packet-loop lock, and
// cancel_pending_read from the thread that stops the reader.
#pragma once

#include <cstdint>
#include <memory>

namespace vpnapi {

// One frame slot in the caller's memory. Before a read, length holds the slot's capacity;
// after a read, and for a write, the frame's length.
struct Packet {
    std::uint32_t length;
    std::uint8_t frame[]; // a whole Ethernet frame
};

// The device's answer to the information request.
struct __attribute__((packed)) DeviceInfo {
    std::uint32_t versionMajor;
    std::uint32_t versionMinor;
    char adapterVersion[32]; // zero-terminated
    std::uint8_t mac[6];
};
static_assert(sizeof(DeviceInfo) == 46);

class AdapterDevice;

class ZVpnApi {
public:
    static constexpr std::uint32_t kApiVersionMajor = 2;
    static constexpr std::uint32_t kApiVersionMinor = 108;
    static constexpr const char* kInterfaceName = "vifnet0";

    // Drives the platform's adapter (a TAP device on Linux).
    ZVpnApi();
    // Drives the given platform layer instead (tests use an in-process fake).
    explicit ZVpnApi(std::unique_ptr<AdapterDevice> device);
    // Closes the device when open.
    virtual ~ZVpnApi();

    ZVpnApi(const ZVpnApi&) = delete;
    ZVpnApi& operator=(const ZVpnApi&) = delete;

    // Hooks for the object's lines; the base writes nothing. error is the system error of the
    // failed call, 0 where there is none.
    virtual void logDbg(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    virtual void logErr(int error, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

    // All operations return 0 (read: a non-negative value) on success and -1 on failure.

    // Opens the device and checks its interface version (2.108); the interface index goes to
    // *ifIndex. flag is not used.
    int open(std::uint32_t* ifIndex, int flag = 0);
    int close();
    // Waits until frames arrive or a cancel request comes, then fills up to *count slots;
    // *count becomes the number of frames delivered (0 after a cancel).
    int read(Packet* const* packets, std::uint32_t* count);
    // Writes count frames.
    int write(Packet* const* packets, std::uint32_t count);
    // Wakes a reader blocked in read; a cancel with no reader waiting makes the next read
    // return at once.
    int cancel_pending_read();
    // The adapter's MAC (length at least 6).
    int get_mac(std::uint8_t* buffer, std::uint32_t length);
    // The adapter version text (length at least 32).
    int get_version_string(char* buffer, std::uint32_t length);
    // 0: interface down, 1: up, anything else: flags written back unchanged.
    int set_cable_status(int status);
    // False: the adapter's address is set statically (a test-only switch of the platform
    // layer can turn DHCP mode on).
    bool shouldBeIpSetByDhcp();
    int get_if_index(std::uint32_t* ifIndex);
    // Loading and unloading the kernel extension: nothing to do on Linux.
    int load_module(const char* path);
    int unload_module(const char* path);

    bool isOpen() const { return fd_ >= 0; }

private:
    // The platform layer.
    int do_open(std::uint32_t* ifIndex);
    int do_close();
    int do_cancel();
    int do_read(Packet* const* packets, std::uint32_t* count);
    int do_write(Packet* const* packets, std::uint32_t count);
    int do_get_mac(std::uint8_t* buffer, std::uint32_t length);
    int do_get_version_string(char* buffer, std::uint32_t length);
    int do_set_cable_status(int status);
    int do_check_api_version();
    bool do_dhcp_check();

    int fd_ = -1;
    std::uint32_t ifIndex_ = 0;
    std::unique_ptr<AdapterDevice> device_;
};

} // namespace vpnapi
