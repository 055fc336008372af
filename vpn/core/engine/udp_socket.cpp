#include "core/engine/udp_socket.h"

#include "core/engine/log_macros.h"
#include "utils/sys/format_error.h"
#include "utils/sys/zsocket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vpncore {
namespace {

const char* socketErrorText()
{
    const char* text = zanto::tiny::FormatError::formatError(zanto::tiny::FormatError::SocketError);
    return text ? text : "";
}

sockaddr_in makeAddress(uint32_t address, uint16_t port)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = address;
    sa.sin_port = port;
    return sa;
}

// A kernel that knows UDP segmentation offload answers this option; an older one refuses it,
// and would send a segmented buffer as one large datagram if asked to.
bool kernelSegmentsDatagrams(int fd)
{
    int segmentSize = 0;
    socklen_t length = sizeof segmentSize;
    return ::getsockopt(fd, SOL_UDP, UDP_SEGMENT, &segmentSize, &length) == 0;
}

} // namespace

int createAndBindUdpSocket(uint32_t address, uint16_t port)
{
    zanto::utils::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
        int err = errno;
        logErr(kErrSocketCreate, err, "Unable to create socket (%d.%d.%d.%d:%d) for UDP tunnel: %s",
               IP_ARGS(address), ntohs(port), socketErrorText());
        return -1;
    }
    sockaddr_in sa = makeAddress(address, port);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        int err = errno;
        logErr(kErrSocketBind, err, "Unable to bind socket (%d.%d.%d.%d:%d) for UDP tunnel: %s",
               IP_ARGS(address), ntohs(port), socketErrorText());
        return -1;
    }
    int flags = ::fcntl(fd.get(), F_GETFL, 0);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
        // A blocking tunnel socket would stall the receiver thread; refuse it.
        int err = errno;
        logErr(kErrSocketCreate, err, "Unable to create socket (%d.%d.%d.%d:%d) for UDP tunnel: %s",
               IP_ARGS(address), ntohs(port), socketErrorText());
        return -1;
    }
    return fd.release();
}

bool getSockInfo(int fd, uint32_t& address, uint16_t& port)
{
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0 || sa.sin_family != AF_INET) {
        int err = errno;
        logErr(kErrSocketInfo, err, "Unable to get socket info: %s", socketErrorText());
        return false;
    }
    address = sa.sin_addr.s_addr;
    port = sa.sin_port;
    return true;
}

void disablePathMtuDiscovery(int) {}

UdpSocket* UdpSocket::create(uint32_t address, uint16_t port)
{
    int fd = createAndBindUdpSocket(address, port);
    if (fd < 0) return nullptr;
    try {
        return new UdpSocket(fd); // owns fd from here on, also when it throws
    } catch (const cmn::Exception& e) {
        logErr(kErrSocketObject, 0, "Unable to create socket object (%d.%d.%d.%d:%d) for UDP tunnel: %s",
               IP_ARGS(address), ntohs(port), e.what());
        return nullptr;
    }
}

UdpSocket::UdpSocket(int fd) : fd_(fd)
{
    if (!getSockInfo(fd, address_, port_)) throw Exception("unable to fill socket information");
    segmentationOffload_.store(kernelSegmentsDatagrams(fd), std::memory_order_relaxed);
    logDbg("UdpSocket: socket 0x%X binded to %d.%d.%d.%d:%d", fd_.get(), IP_ARGS(address_), ntohs(port_));
}

UdpSocket::~UdpSocket()
{
    close();
}

void UdpSocket::close()
{
    if (fd_.valid()) {
        logDbg("UdpSocket: socket 0x%X closed", fd_.get());
        fd_.reset();
    }
}

long UdpSocket::sendTo(const void* data, size_t length, uint32_t address, uint16_t port) const
{
    sockaddr_in sa = makeAddress(address, port);
    return zanto::tiny::z_sendto(fd_.get(), data, length, MSG_NOSIGNAL,
                                 reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
}

long UdpSocket::sendSegments(const void* data, size_t length, uint16_t segmentSize, uint32_t address,
                             uint16_t port) const
{
    sockaddr_in sa = makeAddress(address, port);
    iovec iov{const_cast<void*>(data), length};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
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
        result = ::sendmsg(fd_.get(), &message, MSG_NOSIGNAL);
    } while (result < 0 && errno == EINTR);
    return result;
}

void UdpSocket::disableSegmentationOffload(int error)
{
    if (segmentationOffload_.exchange(false, std::memory_order_relaxed))
        ENGINE_DBG("UdpSocket: socket 0x%X: segmentation offload refused (%s), sending datagrams one by one",
                   fd_.get(), zanto::tiny::FormatError::formatErrorFromErrorCode(error).c_str());
}

EventSock* EventSock::create()
{
    try {
        return new EventSock();
    } catch (const cmn::Exception& e) {
        logErr(kErrEventSocket, 0, "Unable to create event socket: %s", e.what());
        return nullptr;
    }
}

EventSock::EventSock()
{
    const uint32_t loopback = htonl(INADDR_LOOPBACK);
    // A throw closes what was made so far: the members own it.
    sendFd_.reset(createAndBindUdpSocket(loopback, 0));
    if (!sendFd_.valid()) throw cmn::Exception("unable to create sendSock");
    eventFd_.reset(createAndBindUdpSocket(loopback, 0));
    if (!eventFd_.valid()) throw cmn::Exception("unable to create eventSock");
    if (!getSockInfo(eventFd_.get(), eventAddress_, eventPort_))
        throw cmn::Exception("unable to get eventSock IP:port");
}

EventSock::~EventSock() = default;

void EventSock::signal()
{
    sockaddr_in sa = makeAddress(eventAddress_, eventPort_);
    zanto::tiny::z_sendto(sendFd_.get(), "x", 1, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&sa),
                          sizeof sa);
}

void EventSock::cleanEventSock()
{
    char buffer[128];
    while (::recv(eventFd_.get(), buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
    }
}

} // namespace vpncore
