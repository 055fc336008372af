// EventSocket: a loopback UDP socket through which one thread wakes another that waits in
// poll or select. The socket is connected to its own address, so only its own wakeup
// datagrams arrive; each wakeup leaves one datagram until recv takes it.
#pragma once

#include <netinet/in.h>

namespace zanto::utils {

class EventSocket {
public:
    // A failed creation leaves sock at -1; the owner checks it.
    EventSocket();
    ~EventSocket();
    EventSocket(const EventSocket&) = delete;
    EventSocket& operator=(const EventSocket&) = delete;

    // Binds a non-blocking UDP socket to 127.0.0.1 on a port the system picks.
    bool createEventSock();
    // Sends one datagram to the socket itself; false without a socket or when the send fails.
    bool wakeup();
    // Takes one waiting datagram, if any, without blocking.
    void recv();

    // Public so that a waiting thread can add it to its own poll or select set.
    int sock = -1;

private:
    sockaddr_in address_{};
};

} // namespace zanto::utils
