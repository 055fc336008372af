#include "utils/sys/event_socket.h"

#include "utils/sys/unique_fd.h"
#include "utils/sys/zsocket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

namespace zanto::utils {

EventSocket::EventSocket()
{
    createEventSock();
}

EventSocket::~EventSocket()
{
    if (sock != -1) ::close(sock);
}

bool EventSocket::createEventSock()
{
    // UniqueFd closes the descriptor on every early return below, so a failed step leaks nothing.
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM, 0));
    if (!fd.valid()) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    // Connected to itself: datagrams from any other local socket are dropped by the system.
    // On failure the owner closes the socket and keeps errno.
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        zanto::tiny::sockBlockMode(fd.get(), 0) != 0)
        return false;
    address_ = address;
    // Ownership moves to sock from here; the destructor closes it.
    sock = fd.release();
    return true;
}

bool EventSocket::wakeup()
{
    if (sock == -1) return false;
    const char signal[4] = {'w', 'a', 'k', 'e'};
    return zanto::tiny::z_send(sock, signal, sizeof signal, 0) == static_cast<ssize_t>(sizeof signal);
}

void EventSocket::recv()
{
    if (sock == -1) return;
    char discard[16];
    // The result is ignored: an empty queue just returns.
    zanto::tiny::z_recv(sock, discard, sizeof discard, MSG_DONTWAIT);
}

} // namespace zanto::utils
