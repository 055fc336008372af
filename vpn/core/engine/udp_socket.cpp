/*
 * Opens, binds and makes non-blocking the IPv4 UDP descriptors that both the tunnel sockets and
 * the event socket are built on, logging each failure with the address it was for. UdpSocket wraps
 * one such descriptor together with its send offload state, reads its bound address back once when
 * it is made, and sends single datagrams through that offload object. EventSock holds two loopback
 * descriptors: signal sends one byte from the first to the second, and cleanEventSock reads the
 * second empty so that the next poll waits again.
 */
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
    // Gives an empty string rather than null, because the result goes straight into a %s argument.
    return text ? text : "";
}

sockaddr_in makeAddress(uint32_t address, uint16_t port)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = address;
    // Address and port are stored as given, with no conversion, so callers pass values already in
    // network order.
    sa.sin_port = port;
    return sa;
}

} // namespace

int createAndBindUdpSocket(uint32_t address, uint16_t port)
{
    // UniqueFd closes the descriptor on every early return below; only the release at the end
    // hands it to the caller. SOCK_CLOEXEC keeps it out of child processes.
    zanto::utils::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
        int err = errno;
        // errno is saved before logging, and the saved value is what goes to logErr.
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
    // The current flags are read first, so adding O_NONBLOCK keeps every other flag that is set.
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
    // A family other than AF_INET is rejected too, since its address would not fit the uint32 and
    // uint16 outputs.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0 || sa.sin_family != AF_INET) {
        int err = errno;
        logErr(kErrSocketInfo, err, "Unable to get socket info: %s", socketErrorText());
        return false;
    }
    address = sa.sin_addr.s_addr;
    // For a socket bound to port 0, this is where the port the kernel picked becomes known.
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

// fd_ is declared before offload_, so it is already built when the offload object probes the
// descriptor, and it closes that descriptor if the body throws.
UdpSocket::UdpSocket(int fd) : fd_(fd), offload_(fd)
{
    if (!getSockInfo(fd, address_, port_)) throw Exception("unable to fill socket information");
    logDbg("UdpSocket: socket 0x%X binded to %d.%d.%d.%d:%d", fd_.get(), IP_ARGS(address_), ntohs(port_));
}

UdpSocket::~UdpSocket()
{
    close();
}

void UdpSocket::close()
{
    // The validity check lets close run again from the destructor after an explicit close.
    if (fd_.valid()) {
        logDbg("UdpSocket: socket 0x%X closed", fd_.get());
        fd_.reset();
    }
}

long UdpSocket::sendTo(const void* data, size_t length, uint32_t address, uint16_t port) const
{
    return offload_.send(data, length, address, port);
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
    // One pending byte is enough to make eventFd readable. MSG_NOSIGNAL keeps the send from
    // raising SIGPIPE.
    zanto::tiny::z_sendto(sendFd_.get(), "x", 1, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&sa),
                          sizeof sa);
}

void EventSock::cleanEventSock()
{
    char buffer[128];
    // Reads until recv reports nothing more, so several signals sent before one wait all end in a
    // single wake-up.
    while (::recv(eventFd_.get(), buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
    }
}

} // namespace vpncore
