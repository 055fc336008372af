// UDP offload on Linux: UDP_SEGMENT for sending runs, UDP_GRO for receiving them, recvmmsg for
// receiving many buffers at once.
#include "core/net/udp_offload.h"

#include "core/cmn/engine_log.h"
#include "utils/sys/format_error.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace vpncore::net {
namespace {

sockaddr_in makeAddress(std::uint32_t ip, std::uint16_t port)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = ip;
    sa.sin_port = port;
    return sa;
}

// A kernel that knows segmentation offload answers this option; an older one refuses it, and
// would send a segmented buffer as one large datagram if asked to.
bool kernelSegmentsDatagrams(int fd)
{
    int segmentSize = 0;
    socklen_t length = sizeof segmentSize;
    return ::getsockopt(fd, SOL_UDP, UDP_SEGMENT, &segmentSize, &length) == 0;
}

bool turnOnCoalescing(int fd)
{
    const int on = 1;
    return ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
}

// Errors by which the kernel refuses the segmented send itself rather than the datagrams: no
// checksum offload on the way out (EIO), a segment larger than the route's MTU (EINVAL,
// EMSGSIZE), no support at all (ENOPROTOOPT, EOPNOTSUPP). Sending one by one still works.
bool offloadRefused(int error)
{
    switch (error) {
    case EIO:
    case EINVAL:
    case EMSGSIZE:
    case ENOPROTOOPT:
    case EOPNOTSUPP:
        return true;
    default:
        return false;
    }
}

} // namespace

UdpOffload::UdpOffload(int fd, UdpOffloadFeatures wanted) : fd_(fd)
{
    segmentation_.store(wanted.segmentation && kernelSegmentsDatagrams(fd), std::memory_order_relaxed);
    coalescing_ = wanted.coalescing && turnOnCoalescing(fd);
}

long UdpOffload::send(const void* data, std::size_t length, std::uint32_t ip, std::uint16_t port) const
{
    const sockaddr_in sa = makeAddress(ip, port);
    long result;
    do {
        result = ::sendto(fd_, data, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    } while (result < 0 && errno == EINTR);
    return result;
}

std::uint32_t UdpOffload::sendRun(const std::uint8_t* data, std::size_t length, std::uint32_t segmentSize,
                                  std::uint32_t count, std::uint32_t ip, std::uint16_t port)
{
    if (count == 0) return 0;
    if (count == 1 || !segmentation() || segmentSize == 0 || segmentSize > 0xFFFF)
        return sendOneByOne(data, length, segmentSize, count, ip, port);
    const long result = sendSegmented(data, length, static_cast<std::uint16_t>(segmentSize), ip, port);
    if (result == static_cast<long>(length)) return count;
    if (result >= 0) return 0; // a short send: what left cannot be told apart
    // Nothing went out: each datagram gets its own send and its own result. The socket gives
    // up segmentation only when single sends then work, so an error about the destination
    // itself does not cost it.
    const int error = errno;
    const std::uint32_t sent = sendOneByOne(data, length, segmentSize, count, ip, port);
    if (sent > 0 && offloadRefused(error) && segmentation_.exchange(false, std::memory_order_relaxed))
        logDbg("UdpSocket: socket 0x%X: segmentation offload refused (%s), sending datagrams one by one", fd_,
               zanto::tiny::FormatError::formatErrorFromErrorCode(error).c_str());
    return sent;
}

long UdpOffload::sendSegmented(const std::uint8_t* data, std::size_t length, std::uint16_t segmentSize,
                               std::uint32_t ip, std::uint16_t port) const
{
    sockaddr_in sa = makeAddress(ip, port);
    iovec iov{const_cast<std::uint8_t*>(data), length};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
    msghdr message{};
    message.msg_name = &sa;
    message.msg_namelen = sizeof sa;
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* segment = CMSG_FIRSTHDR(&message);
    segment->cmsg_level = SOL_UDP;
    segment->cmsg_type = UDP_SEGMENT;
    segment->cmsg_len = CMSG_LEN(sizeof segmentSize);
    std::memcpy(CMSG_DATA(segment), &segmentSize, sizeof segmentSize);
    long result;
    do {
        result = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
    } while (result < 0 && errno == EINTR);
    return result;
}

std::uint32_t UdpOffload::sendOneByOne(const std::uint8_t* data, std::size_t length, std::uint32_t segmentSize,
                                       std::uint32_t count, std::uint32_t ip, std::uint16_t port) const
{
    std::uint32_t sent = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t offset = std::size_t(i) * segmentSize;
        const std::size_t piece = i + 1 == count ? length - offset : segmentSize;
        if (send(data + offset, piece, ip, port) == static_cast<long>(piece)) ++sent;
    }
    return sent;
}

// ---- receiving ----------------------------------------------------------------------------------

struct UdpReceiveBatch::SystemBatch {
    sockaddr_in sources[kBuffers];
    iovec iov[kBuffers];
    alignas(cmsghdr) char control[kBuffers][CMSG_SPACE(sizeof(int))];
    mmsghdr messages[kBuffers];
};

UdpReceiveBatch::UdpReceiveBatch(std::uint32_t maxDatagram)
    : maxDatagram_(maxDatagram), buffers_(new Buffer[kBuffers]), system_(std::make_unique<SystemBatch>())
{
}

UdpReceiveBatch::~UdpReceiveBatch() = default;

unsigned UdpReceiveBatch::receive(int fd)
{
    SystemBatch& s = *system_;
    for (unsigned i = 0; i < kBuffers; ++i) {
        s.iov[i].iov_base = buffers_[i].bytes;
        s.iov[i].iov_len = kBufferSize;
        msghdr& h = s.messages[i].msg_hdr;
        h = msghdr{};
        h.msg_name = &s.sources[i];
        h.msg_namelen = sizeof s.sources[i];
        h.msg_iov = &s.iov[i];
        h.msg_iovlen = 1;
        h.msg_control = s.control[i];
        h.msg_controllen = sizeof s.control[i];
        s.messages[i].msg_len = 0;
    }
    int count;
    do {
        count = ::recvmmsg(fd, s.messages, kBuffers, MSG_DONTWAIT, nullptr);
    } while (count < 0 && errno == EINTR);
    filled_ = count > 0 ? static_cast<unsigned>(count) : 0;
    for (unsigned i = 0; i < filled_; ++i) {
        const msghdr& h = s.messages[i].msg_hdr;
        Buffer& b = buffers_[i];
        b.length = s.messages[i].msg_len;
        b.cutShort = (h.msg_flags & MSG_TRUNC) != 0;
        b.sourceIp = s.sources[i].sin_addr.s_addr;
        b.sourcePort = s.sources[i].sin_port;
        b.segmentSize = 0;
        msghdr& header = s.messages[i].msg_hdr;
        for (cmsghdr* c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(&header, c)) {
            if (c->cmsg_level != SOL_UDP || c->cmsg_type != UDP_GRO || c->cmsg_len < CMSG_LEN(sizeof(int)))
                continue;
            int size = 0;
            std::memcpy(&size, CMSG_DATA(c), sizeof size);
            // A size of 0 or of the whole buffer means one datagram.
            if (size > 0 && static_cast<std::uint32_t>(size) < b.length)
                b.segmentSize = static_cast<std::uint32_t>(size);
        }
    }
    return filled_;
}

} // namespace vpncore::net
