/*
 * Opens a named TAP device, non-blocking and with a virtio-net header in front of every frame,
 * asks for offloads, and reads the device's MAC through a separate socket. writeFrame puts an
 * all-zero header before a frame so the kernel takes it as a plain frame, and the destructor
 * closes the descriptor.
 */
#include "tap_port.h"

#include "core/offload/virtio_net_header.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace vpnserver {
namespace {

using vpnoffload::VirtioNetHeader;

[[noreturn]] void fail(const std::string& what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

} // namespace

TapPort::TapPort(const std::string& name) : name_(name), offload_(kMtu)
{
    // IFNAMSIZ counts the terminating zero, so a name of IFNAMSIZ bytes or more would not fit in
    // ifr_name; the memcpy below relies on request{} zeroing the rest.
    if (name.empty() || name.size() >= IFNAMSIZ) throw std::runtime_error("bad TAP name '" + name + "'");
    fd_ = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) fail("open /dev/net/tun");

    ifreq request{};
    std::memcpy(request.ifr_name, name.c_str(), name.size());
    request.ifr_flags = IFF_TAP | IFF_NO_PI | IFF_VNET_HDR;
    if (::ioctl(fd_, TUNSETIFF, &request) < 0) {
        // errno is saved across close, which may overwrite it, so fail reports the ioctl's error.
        const int saved = errno;
        ::close(fd_);
        errno = saved;
        fail("TUNSETIFF " + name);
    }
    int headerSize = sizeof(VirtioNetHeader);
    if (::ioctl(fd_, TUNSETVNETHDRSZ, &headerSize) < 0) {
        const int saved = errno;
        ::close(fd_);
        errno = saved;
        fail("TUNSETVNETHDRSZ " + name);
    }
    // Refused, reads come finished, behind headers without offload.
    (void)::ioctl(fd_, TUNSETOFFLOAD, static_cast<unsigned long>(vpnapi::TapOffload::kOffloads));

    // The MAC is read through an ordinary socket: the TUN descriptor answers SIOCGIFHWADDR only
    // on newer kernels.
    const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq hw{};
    std::memcpy(hw.ifr_name, name.c_str(), name.size());
    const bool ok = probe >= 0 && ::ioctl(probe, SIOCGIFHWADDR, &hw) == 0;
    // Saved before close(probe) for the same reason; when socket itself failed, errno holds the
    // socket error.
    const int saved = errno;
    if (probe >= 0) ::close(probe);
    if (!ok) {
        ::close(fd_);
        errno = saved;
        fail("SIOCGIFHWADDR " + name);
    }
    std::memcpy(mac_, hw.ifr_hwaddr.sa_data, sizeof mac_);
}

bool TapPort::writeFrame(const std::uint8_t* frame, std::size_t length) const
{
    VirtioNetHeader plain{};
    const iovec pieces[2] = {{&plain, sizeof plain}, {const_cast<std::uint8_t*>(frame), length}};
    return ::writev(fd_, pieces, 2) == static_cast<ssize_t>(sizeof plain + length);
}

TapPort::~TapPort()
{
    if (fd_ >= 0) ::close(fd_);
}

} // namespace vpnserver
