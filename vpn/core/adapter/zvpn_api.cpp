/*
 * Routes each adapter operation to the platform layer held in device_. Each public call checks
 * that the device is open and that its arguments are sane, logs and returns -1 on a refusal, and
 * otherwise hands over to a private do_ step that calls the device. fd_ doubles as the open flag:
 * open stores what the device returns, and do_close sets it back to -1. read, write,
 * cancel_pending_read, get_mac, get_version_string and set_cable_status refuse to work until open
 * has succeeded.
 */
#include "core/adapter/zvpn_api.h"

#include <cerrno>
#include <cstring>

#include "core/adapter/adapter_device.h"
#include "core/adapter/linux/tap_device.h"

namespace vpnapi {
namespace {

// The kernel extension's location, handed to the loader and unloader (nothing to load on Linux).
const char* const kExtensionPath = "/Library/Extensions/vifnet.kext";

} // namespace

ZVpnApi::ZVpnApi() : device_(std::make_unique<TapDevice>()) {}

ZVpnApi::ZVpnApi(std::unique_ptr<AdapterDevice> device) : device_(std::move(device)) {}

ZVpnApi::~ZVpnApi()
{
    // Closing only while fd_ marks the device open keeps an instance that was never opened, or is
    // already closed, from calling the device again.
    if (fd_ >= 0) do_close();
}

// The base hooks discard every line; a subclass that overrides them gets the format and its
// arguments as passed.
void ZVpnApi::logDbg(const char*, ...) {}

void ZVpnApi::logErr(int, const char*, ...) {}

int ZVpnApi::open(std::uint32_t* ifIndex, int)
{
    // A null index is refused before the device is touched, so no open or close reaches the
    // platform layer.
    if (!ifIndex) {
        logErr(0, "Invalid parameters.");
        return -1;
    }
    // A second open is refused rather than reopening, so the descriptor and index from the first
    // open stay in place.
    if (fd_ >= 0) {
        logErr(0, "VPN device is already opened.");
        return -1;
    }
    // do_open zeroes *ifIndex before it asks the device, so a failing open leaves the caller's
    // index at 0 rather than its old value.
    int fd = do_open(ifIndex);
    if (fd < 0) return -1;
    // Descriptor and index are stored before the version check, so the do_close after a failed
    // check closes the device and also returns fd_ to -1 and ifIndex_ to 0.
    fd_ = fd;
    ifIndex_ = *ifIndex;
    // Both parts must match exactly: a device reporting 2.107 makes open fail and close the device
    // again.
    if (do_check_api_version() != 0) {
        do_close();
        return -1;
    }
    return 0;
}

int ZVpnApi::close()
{
    // Always returns 0, so closing an instance that is already closed is a harmless no-op.
    if (fd_ >= 0) do_close();
    return 0;
}

int ZVpnApi::read(Packet* const* packets, std::uint32_t* count)
{
    if (fd_ < 0) {
        logDbg("%s(): Device isn't opened.", "ZVpnApi::read");
        return -1;
    }
    // *count is both the number of slots offered and, after the read, the number of frames
    // delivered, so a zero count is refused here.
    if (!packets || !count || *count == 0) {
        logDbg("%s(): Invalid parameters.", "ZVpnApi::read");
        return -1;
    }
    // Every slot is checked before the device is called, so the device never meets a null slot
    // partway through a batch.
    for (std::uint32_t i = 0; i < *count; ++i) {
        if (!packets[i]) {
            logDbg("%s(): Invalid parameters.", "ZVpnApi::read");
            return -1;
        }
    }
    // The device's result passes through unchanged: the number of frames read, or -1.
    return do_read(packets, count);
}

int ZVpnApi::write(Packet* const* packets, std::uint32_t count)
{
    if (fd_ < 0) {
        logDbg("%s(): Device isn't opened.", "ZVpnApi::write");
        return -1;
    }
    if (!packets || count == 0) {
        logDbg("%s(): Invalid parameters.", "ZVpnApi::write");
        return -1;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        if (!packets[i]) {
            logDbg("%s(): Invalid parameters.", "ZVpnApi::write");
            return -1;
        }
    }
    return do_write(packets, count);
}

int ZVpnApi::cancel_pending_read()
{
    if (fd_ < 0) {
        logDbg("%s(): Device isn't opened.", "ZVpnApi::cancel_pending_read");
        return -1;
    }
    return do_cancel();
}

int ZVpnApi::get_mac(std::uint8_t* buffer, std::uint32_t length)
{
    if (fd_ < 0) {
        logDbg("%s(): Device isn't opened.", "ZVpnApi::get_mac");
        return -1;
    }
    // A MAC needs 6 bytes, so any shorter buffer is refused.
    if (!buffer || length < 6) {
        logDbg("%s(): Invalid parameters.", "ZVpnApi::get_mac");
        return -1;
    }
    return do_get_mac(buffer, length);
}

int ZVpnApi::get_version_string(char* buffer, std::uint32_t length)
{
    if (fd_ < 0) {
        logDbg("%s(): Device isn't opened.", "ZVpnApi::get_version_string");
        return -1;
    }
    // The limit is the 32-byte size of the version field; a buffer of 31 bytes is refused.
    if (!buffer || length < sizeof(DeviceInfo::adapterVersion)) {
        logDbg("%s(): Invalid parameters.", "ZVpnApi::get_version_string");
        return -1;
    }
    return do_get_version_string(buffer, length);
}

int ZVpnApi::set_cable_status(int status)
{
    if (fd_ < 0) {
        logDbg("%s(): Device isn't opened.", "ZVpnApi::set_cable_status");
        return -1;
    }
    return do_set_cable_status(status);
}

bool ZVpnApi::shouldBeIpSetByDhcp()
{
    return do_dhcp_check();
}

int ZVpnApi::get_if_index(std::uint32_t* ifIndex)
{
    // This works without an open device; a null pointer is skipped, and the call still returns 0.
    if (ifIndex) *ifIndex = device_->interfaceIndex();
    return 0;
}

int ZVpnApi::load_module(const char* path)
{
    if (!path) {
        logErr(0, "Invalid parameters.");
        return -1;
    }
    // The path is only checked for null; nothing is loaded.
    return 0;
}

int ZVpnApi::unload_module(const char* path)
{
    if (!path) {
        logDbg("%s(): Invalid parameters.", "ZVpnApi::unload_module");
        return -1;
    }
    return 0;
}

int ZVpnApi::do_open(std::uint32_t* ifIndex)
{
    *ifIndex = 0;
    load_module(kExtensionPath); // may already be loaded
    // The device gets *this, so it can report its own failures through the log hooks.
    return device_->open(*this, *ifIndex);
}

int ZVpnApi::do_close()
{
    device_->close();
    // The module hook runs after the device is closed, and the recorded state is cleared last.
    unload_module(kExtensionPath);
    fd_ = -1;
    ifIndex_ = 0;
    return 0;
}

int ZVpnApi::do_cancel()
{
    int result = device_->cancel();
    // errno is read straight after the device call, before any other call can change it.
    if (result < 0) logDbg("%s(): ioctl(): %d", "ZVpnApi::do_cancel", errno);
    return result;
}

int ZVpnApi::do_read(Packet* const* packets, std::uint32_t* count)
{
    return device_->read(*this, packets, *count);
}

int ZVpnApi::do_write(Packet* const* packets, std::uint32_t count)
{
    return device_->write(*this, packets, count);
}

int ZVpnApi::do_get_mac(std::uint8_t* buffer, std::uint32_t length)
{
    // The whole buffer is zeroed first, so a failed info request leaves zeros, and any bytes past
    // the 6 MAC bytes stay zero.
    std::memset(buffer, 0, length);
    DeviceInfo info;
    if (device_->info(info) < 0) {
        logDbg("%s(): ioctl(): %d", "ZVpnApi::do_get_mac", errno);
        return -1;
    }
    std::memcpy(buffer, info.mac, sizeof(info.mac));
    return 0;
}

int ZVpnApi::do_get_version_string(char* buffer, std::uint32_t length)
{
    std::memset(buffer, 0, length);
    DeviceInfo info;
    if (device_->info(info) < 0) {
        logDbg("%s(): ioctl(): %d", "ZVpnApi::do_get_version_string", errno);
        return -1;
    }
    // At most 31 characters are copied into a zeroed buffer of at least 32 bytes, so the text
    // always ends in a zero; "fake 1.0" copies 8 bytes.
    std::memcpy(buffer, info.adapterVersion, strnlen(info.adapterVersion, sizeof(info.adapterVersion) - 1));
    return 0;
}

int ZVpnApi::do_set_cable_status(int status)
{
    // The index recorded by open is passed along with the status.
    return device_->setCableStatus(*this, ifIndex_, status);
}

int ZVpnApi::do_check_api_version()
{
    DeviceInfo info;
    if (device_->info(info) < 0) {
        logErr(errno, "Couldn't check API version of VPN kernel extension.");
        return -1;
    }
    if (info.versionMajor != kApiVersionMajor || info.versionMinor != kApiVersionMinor) {
        logErr(0, "Invalid API version of VPN kernel extension.");
        return -1;
    }
    return 0;
}

bool ZVpnApi::do_dhcp_check()
{
    return device_->dhcpMode();
}

} // namespace vpnapi
