#include "core/adapter/linux/tap_device.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vpnapi {
namespace {

std::atomic<bool> dhcpModeForTests{false};

ifreq requestFor(const char* name)
{
    ifreq request{};
    std::snprintf(request.ifr_name, IFNAMSIZ, "%s", name);
    return request;
}

// An interface request on a fresh IPv4 datagram socket; -1 with errno on failure.
int interfaceIoctl(unsigned long request, ifreq& argument)
{
    zanto::utils::UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock.valid()) return -1;
    return ::ioctl(sock.get(), request, &argument); // errno survives the close
}

} // namespace

void setTapDhcpModeForTests(bool on)
{
    dhcpModeForTests = on;
}

TapDevice::~TapDevice()
{
    close();
}

int TapDevice::open(ZVpnApi& log, std::uint32_t& ifIndex)
{
    // Both descriptors stay local until every step succeeded; a failure closes them.
    zanto::utils::UniqueFd tap(::open(CLONE_DEVICE, O_RDWR | O_CLOEXEC));
    if (!tap.valid()) {
        log.logErr(errno, "Couldn't open VPN device.");
        return -1;
    }
    // Not made persistent: the interface goes away when the descriptor closes.
    ifreq request = requestFor(ZVpnApi::INTERFACE_NAME);
    request.ifr_flags = IFF_TAP | IFF_NO_PI;
    if (::ioctl(tap.get(), TUNSETIFF, &request) < 0) {
        log.logErr(errno, "Couldn't open VPN device.");
        return -1;
    }
    int flags = ::fcntl(tap.get(), F_GETFL);
    if (flags < 0 || ::fcntl(tap.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
        log.logErr(errno, "Couldn't set flag on opened VPN device.");
        return -1;
    }
    zanto::utils::UniqueFd cancel(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!cancel.valid()) {
        log.logErr(errno, "Couldn't open VPN device.");
        return -1;
    }
    // One encapsulated frame must fit a 1500-byte outer packet.
    ifreq mtu = requestFor(request.ifr_name);
    mtu.ifr_mtu = MTU;
    if (interfaceIoctl(SIOCSIFMTU, mtu) < 0) {
        log.logErr(errno, "Couldn't set MTU of VPN device.");
        return -1;
    }
    ifIndex = ::if_nametoindex(request.ifr_name);
    tapFd_ = std::move(tap);
    cancelFd_ = std::move(cancel);
    return tapFd_.get();
}

void TapDevice::close()
{
    cancelFd_.reset();
    tapFd_.reset();
}

int TapDevice::info(DeviceInfo& info)
{
    std::memset(&info, 0, sizeof(info));
    info.versionMajor = ZVpnApi::API_VERSION_MAJOR;
    info.versionMinor = ZVpnApi::API_VERSION_MINOR;
    std::strncpy(info.driverVersion, DRIVER_VERSION, sizeof(info.driverVersion) - 1);
    ifreq request = requestFor(ZVpnApi::INTERFACE_NAME);
    if (interfaceIoctl(SIOCGIFHWADDR, request) < 0) return -1;
    std::memcpy(info.mac, request.ifr_hwaddr.sa_data, sizeof(info.mac));
    return 0;
}

int TapDevice::cancel()
{
    const std::uint64_t one = 1;
    return ::write(cancelFd_.get(), &one, sizeof(one)) == sizeof(one) ? 0 : -1;
}

int TapDevice::read(ZVpnApi& log, Packet* const* packets, std::uint32_t& count)
{
    const std::uint32_t capacity = count;
    count = 0;
    pollfd fds[2] = {{tapFd_.get(), POLLIN, 0}, {cancelFd_.get(), POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            log.logDbg("%s(): select(): %d", "ZVpnApi::do_read", errno);
            return -1;
        }
        if (fds[1].revents & POLLIN) {
            // A cancel request: consume it and return without frames.
            std::uint64_t value;
            while (::read(cancelFd_.get(), &value, sizeof(value)) < 0 && errno == EINTR) {
            }
            return 0;
        }
        if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
            log.logDbg("%s(): read(): %d", "ZVpnApi::do_read", EIO);
            errno = EIO;
            return -1;
        }
        while (count < capacity) {
            Packet* packet = packets[count];
            ssize_t n = ::read(tapFd_.get(), packet->frame, packet->length);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                log.logDbg("%s(): read(): %d", "ZVpnApi::do_read", errno);
                if (count == 0) return -1;
                break; // deliver what was read
            }
            packet->length = static_cast<std::uint32_t>(n);
            ++count;
        }
        if (count > 0) return static_cast<int>(count);
        // Readable but nothing to read: wait again.
    }
}

int TapDevice::write(ZVpnApi& log, Packet* const* packets, std::uint32_t count)
{
    bool failed = false;
    int saved = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        ssize_t n;
        do {
            n = ::write(tapFd_.get(), packets[i]->frame, packets[i]->length);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            // Later frames are still written; the batch reports failure.
            saved = errno;
            log.logDbg("%s(): write(): %d", "ZVpnApi::do_write", errno);
            failed = true;
        }
    }
    if (failed) {
        errno = saved;
        return -1;
    }
    return static_cast<int>(count);
}

int TapDevice::setCableStatus(ZVpnApi& log, std::uint32_t ifIndex, int status)
{
    char name[IF_NAMESIZE];
    if (!::if_indextoname(ifIndex, name)) {
        log.logDbg("%s(): if_indextoname(): %d", "ZVpnApi::do_set_cable_status", errno);
        return -1;
    }
    zanto::utils::UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock.valid()) {
        log.logDbg("%s(): socket(): %d", "ZVpnApi::do_set_cable_status", errno);
        return -1;
    }
    ifreq request = requestFor(name);
    int result = ::ioctl(sock.get(), SIOCGIFFLAGS, &request);
    if (result < 0) {
        log.logDbg("%s(): ioctl(SIOCGIFFLAGS): %d", "ZVpnApi::do_set_cable_status", errno);
    } else {
        if (status == 0)
            request.ifr_flags &= ~IFF_UP;
        else if (status == 1)
            request.ifr_flags |= IFF_UP;
        result = ::ioctl(sock.get(), SIOCSIFFLAGS, &request);
        if (result < 0) log.logDbg("%s(): ioctl(SIOCSIFFLAGS): %d", "ZVpnApi::do_set_cable_status", errno);
    }
    return result < 0 ? -1 : 0;
}

std::uint32_t TapDevice::interfaceIndex()
{
    return ::if_nametoindex(ZVpnApi::INTERFACE_NAME);
}

bool TapDevice::dhcpMode() const
{
    return dhcpModeForTests.load();
}

} // namespace vpnapi
