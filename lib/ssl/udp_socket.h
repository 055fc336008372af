// A small IPv4 datagram sender that owns one UDP socket. Sending, binding and closing are
// serialised by the object's lock, so several threads may send through one socket.
#pragma once

#include "utils/thread/zmutex.h"

namespace zanto::utils {

class Inet4Address;

class UdpSocket {
public:
    UdpSocket();
    ~UdpSocket();
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    // Binds to 0.0.0.0:port once; a failed bind leaves the object without a socket.
    bool bind(int port);
    // attempts 0: one send and, after a failure, one more; n: up to n sends until one sends
    // everything. The result of the last send (bytes sent or -1).
    int sendTo(const Inet4Address& address, int port, const void* data, unsigned long length, int attempts);
    // Receives and forgets every queued datagram.
    void readFromQueue(char* buffer, unsigned long size);
    void close();

    int descriptor() const { return fd_; }

private:
    int fd_;
    zanto::tiny::ZMutex lock_;
    bool bound_ = false;
};

} // namespace zanto::utils
