// The UDP sockets of the tunnels and the loopback event socket that wakes the receiver thread.
// A UdpSocket is owned by the socket list (udp_socket_list.h), which shares it among tunnels
// bound to the same local address and port by a reference count.
#pragma once

#include "core/cmn/exception.h"
#include "core/net/udp_offload.h"

#include "utils/sys/unique_fd.h"

#include <cstddef>
#include <cstdint>

namespace vpncore {

// Opens an IPv4 UDP socket bound to (address, port), both in network order, non-blocking.
// -1 on failure, after logging it.
int createAndBindUdpSocket(uint32_t address, uint16_t port);

// The socket's local address and port (network order); false after logging on failure.
bool getSockInfo(int fd, uint32_t& address, uint16_t& port);

// Kept for the interface; path MTU discovery stays as the system sets it.
void disablePathMtuDiscovery(int fd);

class UdpSocket {
public:
    class Exception : public cmn::Exception {
    public:
        explicit Exception(const char* message) : cmn::Exception(message) {}
    };

    // Opens and binds a socket; null after logging on failure.
    static UdpSocket* create(uint32_t address, uint16_t port);

    // Owns a bound descriptor, closed also when this throws Exception because its address
    // cannot be read.
    explicit UdpSocket(int fd);
    ~UdpSocket();
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    void close();

    int fd() const { return fd_.get(); }
    uint32_t localAddress() const { return address_; }
    uint16_t localPort() const { return port_; }

    // Sends one datagram to (address, port), network order; the system's result.
    long sendTo(const void* data, size_t length, uint32_t address, uint16_t port) const;

    // Sends count datagrams laid end to end in data, each segmentSize bytes but the last, which
    // may be shorter: with one system call where the kernel cuts them apart again (segmentation
    // offload), else one by one. How many left in full.
    uint32_t sendRun(const uint8_t* data, size_t length, uint32_t segmentSize, uint32_t count, uint32_t address,
                     uint16_t port)
    {
        return offload_.sendRun(data, length, segmentSize, count, address, port);
    }
    // Whether a run leaves with one system call: probed when the socket is made, cleared for
    // good once the kernel refuses a segmented send on this socket.
    bool segmentationOffload() const { return offload_.segmentation(); }
    // Whether the kernel may hand over several received datagrams as one buffer (split again
    // by the socket list's receive batch).
    bool receiveCoalescing() const { return offload_.coalescing(); }

private:
    friend class UdpSocketList;

    zanto::utils::UniqueFd fd_;
    uint32_t address_ = 0;
    uint16_t port_ = 0;
    uint32_t refCount_ = 1; // changed only under the socket list's lock
    net::UdpOffload offload_;
};

// Two loopback UDP sockets: a datagram sent from one makes the other readable, which wakes a
// thread that waits on it in poll.
class EventSock {
public:
    // Null after logging when the sockets cannot be made.
    static EventSock* create();

    EventSock(); // throws cmn::Exception
    ~EventSock();
    EventSock(const EventSock&) = delete;
    EventSock& operator=(const EventSock&) = delete;

    void signal();
    // Reads every waiting wake-up datagram.
    void cleanEventSock();

    int eventFd() const { return eventFd_.get(); }

private:
    zanto::utils::UniqueFd sendFd_;
    zanto::utils::UniqueFd eventFd_;
    uint32_t eventAddress_ = 0;
    uint16_t eventPort_ = 0;
};

} // namespace vpncore
