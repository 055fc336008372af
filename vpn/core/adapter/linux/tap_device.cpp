/*
 * Drives one Linux TAP interface. open clones the device, asks for virtio-net headers with
 * offloads and falls back to plain frames when they are refused, sets the MTU, and creates the
 * eventfd that cancel writes to wake a blocked read. read polls both descriptors, then drains
 * frames through readAvailable, or through TapOffload while headers are on. write holds frames
 * while the interface is down. heldLock_ and the atomic up_ tie write and setCableStatus together,
 * so the held frames are written once and ahead of any later frame. The other calls use the
 * descriptors that open stores, and close resets them.
 */
#include "core/adapter/linux/tap_device.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vpnapi {
namespace {

// Process-wide and read by every TapDevice; only setTapDhcpModeForTests changes it.
std::atomic<bool> dhcpModeForTests{false};

// "off" opens the TAP in the plain mode, without virtio-net headers and offloads (for tests).
constexpr const char* kOffloadSwitch = "ZT_TAP_OFFLOAD";

// Only the exact value "off" counts; an unset variable or any other value keeps the headers on.
bool offloadSwitchedOff()
{
    const char* value = std::getenv(kOffloadSwitch);
    return value && std::strcmp(value, "off") == 0;
}

ifreq requestFor(const char* name)
{
    ifreq request{};
    // snprintf cuts a longer name to IFNAMSIZ - 1 characters and always terminates it; the rest of
    // the zeroed request stays zero.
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

bool interfaceIsUp()
{
    ifreq request = requestFor(ZVpnApi::kInterfaceName);
    // A failed query counts as down, so write holds frames rather than risk the kernel's refusal.
    return interfaceIoctl(SIOCGIFFLAGS, request) == 0 && (request.ifr_flags & IFF_UP) != 0;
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
    zanto::utils::UniqueFd tap(::open(kCloneDevice, O_RDWR | O_CLOEXEC));
    if (!tap.valid()) {
        log.logErr(errno, "Couldn't open VPN device.");
        return -1;
    }
    // Not made persistent: the interface goes away when the descriptor closes. Frames come
    // behind virtio-net headers unless switched off or refused, so that offloads can be used.
    ifreq request = requestFor(ZVpnApi::kInterfaceName);
    const bool switchedOff = offloadSwitchedOff();
    bool headers = !switchedOff;
    request.ifr_flags = IFF_TAP | IFF_NO_PI | (headers ? IFF_VNET_HDR : 0);
    int result = ::ioctl(tap.get(), TUNSETIFF, &request);
    // Only EINVAL with headers requested leads to the retry in plain mode; any other error, or
    // EINVAL in plain mode, fails open.
    if (result < 0 && headers && errno == EINVAL) {
        headers = false;
        request.ifr_flags = IFF_TAP | IFF_NO_PI;
        result = ::ioctl(tap.get(), TUNSETIFF, &request);
    }
    if (result < 0) {
        log.logErr(errno, "Couldn't open VPN device.");
        return -1;
    }
    // Checksum and TCPv4 segmentation offered to the kernel: it then hands over super-frames
    // of up to 64 KB, which the reader splits. Without them frames come finished.
    int offloadError = 0;
    // A refused TUNSETOFFLOAD does not fail open: headers stay on, and offloadError only chooses
    // the log line below.
    if (headers && ::ioctl(tap.get(), TUNSETOFFLOAD, static_cast<unsigned long>(TapOffload::kOffloads)) < 0)
        offloadError = errno;
    // Non-blocking, so that after poll readAvailable can read until EAGAIN instead of blocking on
    // an empty queue.
    int flags = ::fcntl(tap.get(), F_GETFL);
    if (flags < 0 || ::fcntl(tap.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
        log.logErr(errno, "Couldn't set flag on opened VPN device.");
        return -1;
    }
    // Each cancel adds 1 to the eventfd's counter, and a single read takes the whole counter, so
    // several cancels before one read wake it only once.
    zanto::utils::UniqueFd cancel(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!cancel.valid()) {
        log.logErr(errno, "Couldn't open VPN device.");
        return -1;
    }
    // One encapsulated frame must fit a 1500-byte outer packet.
    ifreq mtu = requestFor(request.ifr_name);
    mtu.ifr_mtu = kMtu;
    if (interfaceIoctl(SIOCSIFMTU, mtu) < 0) {
        log.logErr(errno, "Couldn't set MTU of VPN device.");
        return -1;
    }
    if (switchedOff)
        log.logDbg("%s(): TAP offload: off (%s=off)", "ZVpnApi::do_open", kOffloadSwitch);
    else if (!headers)
        log.logDbg("%s(): TAP offload: off, virtio-net headers refused", "ZVpnApi::do_open");
    else if (offloadError != 0)
        log.logDbg("%s(): TAP offload: refused (%d), frames without offload", "ZVpnApi::do_open", offloadError);
    else
        log.logDbg("%s(): TAP offload: on (checksum, TCPv4 segmentation)", "ZVpnApi::do_open");
    ifIndex = ::if_nametoindex(request.ifr_name);
    {
        // A new interface is down; one left by a persistent device may be up already.
        std::lock_guard<std::mutex> guard(heldLock_);
        // Cleared under the lock so that a reopen forgets frames held for an earlier interface and
        // writers see a consistent up_.
        held_.clear();
        droppedWhileDown_ = 0;
        up_ = interfaceIsUp();
    }
    // The descriptors move into the members only here, after every step succeeded; the return
    // value is the TAP descriptor itself.
    offload_ = headers ? std::make_unique<TapOffload>(kMtu) : nullptr;
    tapFd_ = std::move(tap);
    cancelFd_ = std::move(cancel);
    return tapFd_.get();
}

void TapDevice::close()
{
    {
        std::lock_guard<std::mutex> guard(heldLock_);
        // Cleared under the lock before the descriptors close, so a concurrent write cannot add
        // held frames to a closing device.
        up_ = false;
        held_.clear();
    }
    cancelFd_.reset();
    tapFd_.reset();
    offload_.reset();
}

int TapDevice::info(DeviceInfo& info)
{
    std::memset(&info, 0, sizeof(info));
    info.versionMajor = ZVpnApi::kApiVersionMajor;
    info.versionMinor = ZVpnApi::kApiVersionMinor;
    std::strncpy(info.adapterVersion, kAdapterVersion, sizeof(info.adapterVersion) - 1);
    ifreq request = requestFor(ZVpnApi::kInterfaceName);
    if (interfaceIoctl(SIOCGIFHWADDR, request) < 0) return -1;
    std::memcpy(info.mac, request.ifr_hwaddr.sa_data, sizeof(info.mac));
    return 0;
}

int TapDevice::cancel()
{
    const std::uint64_t one = 1;
    // Writes the 8-byte increment; a short or failed write reports -1, with errno from write when
    // it failed.
    return ::write(cancelFd_.get(), &one, sizeof(one)) == sizeof(one) ? 0 : -1;
}

int TapDevice::read(ZVpnApi& log, Packet* const* packets, std::uint32_t& count)
{
    const std::uint32_t capacity = count;
    count = 0;
    // Segments of a super-frame read before need no wait.
    if (offload_ && offload_->pending()) {
        const int error = readAvailable(packets, capacity, count);
        if (error != 0) log.logDbg("%s(): read(): %d", "ZVpnApi::do_read", error);
        return static_cast<int>(count);
    }
    pollfd fds[2] = {{tapFd_.get(), POLLIN, 0}, {cancelFd_.get(), POLLIN, 0}};
    for (;;) {
        // An infinite timeout; EINTR restarts the wait.
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            log.logDbg("%s(): select(): %d", "ZVpnApi::do_read", errno);
            return -1;
        }
        // Checked before the TAP descriptor, so a cancel is honoured even when frames are ready;
        // those frames stay for the next read.
        if (fds[1].revents & POLLIN) {
            // A cancel request: consume it and return without frames.
            std::uint64_t value;
            // EAGAIN, meaning another reader already took the counter, also ends the loop.
            while (::read(cancelFd_.get(), &value, sizeof(value)) < 0 && errno == EINTR) {
            }
            return 0;
        }
        // Error or hang-up on the TAP descriptor is reported as EIO without attempting a read.
        if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
            log.logDbg("%s(): read(): %d", "ZVpnApi::do_read", EIO);
            errno = EIO;
            return -1;
        }
        const int error = readAvailable(packets, capacity, count);
        if (error != 0) {
            log.logDbg("%s(): read(): %d", "ZVpnApi::do_read", error);
            // Frames read before the failure are still returned; the error reaches the caller only
            // when none arrived.
            if (count == 0) {
                errno = error;
                return -1;
            }
        }
        // poll can report readable while the read meets EAGAIN; returning 0 would look like a
        // cancel, so the loop polls again.
        if (count > 0) return static_cast<int>(count);
        // Readable but nothing to read: wait again.
    }
}

int TapDevice::readAvailable(Packet* const* packets, std::uint32_t capacity, std::uint32_t& count)
{
    if (offload_) return offload_->read(tapFd_.get(), packets, capacity, count);
    while (count < capacity) {
        Packet* packet = packets[count];
        // On entry a slot's length is its capacity, and afterwards it is the number of bytes read.
        const ssize_t n = ::read(tapFd_.get(), packet->frame, packet->length);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
            return errno;
        }
        packet->length = static_cast<std::uint32_t>(n);
        ++count;
    }
    return 0;
}

int TapDevice::write(ZVpnApi& log, Packet* const* packets, std::uint32_t count)
{
    // Once the interface is up, writes take no lock. The second check under heldLock_ sees any
    // change made by setCableStatus or another writer.
    if (!up_.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> guard(heldLock_);
        if (!up_.load(std::memory_order_relaxed)) {
            // Someone else may have brought the interface up.
            if (!interfaceIsUp()) {
                // Held frames report full success, so the caller never sees the EIO the kernel
                // would give for a down interface.
                holdFrames(packets, count);
                return static_cast<int>(count);
            }
            // The held frames go out before this batch and before up_ is published, so frames keep
            // their order.
            writeHeldFrames(log);
            up_.store(true, std::memory_order_release);
        }
    }
    return writeFrames(log, packets, count);
}

void TapDevice::holdFrames(Packet* const* packets, std::uint32_t count)
{
    for (std::uint32_t i = 0; i < count; ++i) {
        // Worked example: with 60 frames held and a batch of 10, 4 are copied and
        // droppedWhileDown_ grows by 6.
        if (held_.size() >= kHeldFrames) {
            droppedWhileDown_ += count - i;
            return;
        }
        const std::uint32_t length = packets[i]->length;
        // The storage is in 8-byte words so the Packet header is aligned, and the size rounds up:
        // a header and frame of 1450 bytes take 182 words (1456 bytes).
        std::vector<std::uint64_t> copy((sizeof(Packet) + length + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
        Packet* packet = reinterpret_cast<Packet*>(copy.data());
        packet->length = length;
        std::memcpy(packet->frame, packets[i]->frame, length);
        held_.push_back(std::move(copy));
    }
}

void TapDevice::writeHeldFrames(ZVpnApi& log)
{
    // The drop count is logged once and reset even when nothing is held.
    if (droppedWhileDown_ != 0)
        log.logDbg("%s(): %u frame(s) dropped while the interface was down", "ZVpnApi::do_write",
                   droppedWhileDown_);
    droppedWhileDown_ = 0;
    if (held_.empty()) return;
    std::vector<Packet*> packets;
    packets.reserve(held_.size());
    for (std::vector<std::uint64_t>& copy : held_)
        packets.push_back(reinterpret_cast<Packet*>(copy.data()));
    // A failure is logged but not returned to the caller, and the held frames are forgotten either
    // way.
    if (writeFrames(log, packets.data(), static_cast<std::uint32_t>(packets.size())) < 0) {
        const int error = errno;
        char text[128];
        log.logErr(error, "Unable to write the frames held while the VPN adapter was down: %s",
                   ::strerror_r(error, text, sizeof text));
    }
    held_.clear();
}

int TapDevice::writeFrames(ZVpnApi& log, Packet* const* packets, std::uint32_t count)
{
    if (offload_) {
        // Every frame is written; a failure is reported for the batch.
        const int error = offload_->write(tapFd_.get(), packets, count);
        if (error == 0) return static_cast<int>(count);
        log.logDbg("%s(): write(): %d", "ZVpnApi::do_write", error);
        errno = error;
        return -1;
    }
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
    // Uses the index the caller passes, not the open descriptor, and resolves its name on each
    // call.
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
    // Held across the change, so that writers either hold their frames or see the interface up.
    std::lock_guard<std::mutex> guard(heldLock_);
    int result = ::ioctl(sock.get(), SIOCGIFFLAGS, &request);
    if (result < 0) {
        log.logDbg("%s(): ioctl(SIOCGIFFLAGS): %d", "ZVpnApi::do_set_cable_status", errno);
    } else {
        // Any other status writes the flags back unchanged, and up_ still follows the flags the
        // kernel reports.
        if (status == 0)
            request.ifr_flags &= ~IFF_UP;
        else if (status == 1)
            request.ifr_flags |= IFF_UP;
        result = ::ioctl(sock.get(), SIOCSIFFLAGS, &request);
        if (result < 0) log.logDbg("%s(): ioctl(SIOCSIFFLAGS): %d", "ZVpnApi::do_set_cable_status", errno);
    }
    if (result < 0) return -1;
    // Decided by the resulting flags, not by status: a status of 2 on an interface that is already
    // up still writes the held frames.
    if ((request.ifr_flags & IFF_UP) == 0) {
        up_.store(false, std::memory_order_release);
        held_.clear(); // frames of a tunnel that has ended
        droppedWhileDown_ = 0;
    } else if (!up_.load(std::memory_order_relaxed)) {
        writeHeldFrames(log);
        up_.store(true, std::memory_order_release);
    }
    return 0;
}

std::uint32_t TapDevice::interfaceIndex()
{
    // Looks up the name each time, so it reports 0 once the non-persistent interface is gone after
    // close.
    return ::if_nametoindex(ZVpnApi::kInterfaceName);
}

bool TapDevice::dhcpMode() const
{
    // The same answer for every TAP device: the process-wide test switch.
    return dhcpModeForTests.load();
}

} // namespace vpnapi
