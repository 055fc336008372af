/*
 * Implements the UDP sender over one IPv4 datagram socket made in the constructor. fd_ of -1 means
 * there is no socket, either because creation failed, a bind failed or close() ran, and every
 * method checks for it before use. bind, sendTo and close run under lock_, while readFromQueue
 * reads without taking it.
 */
#include "ssl/udp_socket.h"

#include "utils/net/inet_address.h"
#include "utils/sys/listen_helpers.h"
#include "utils/sys/zsocket.h"

#include <algorithm>
#include <arpa/inet.h>
#include <climits>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zanto::utils {

using Guard = zanto::tiny::ZCommonGuard<zanto::tiny::ZMutex>;

UdpSocket::UdpSocket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}

UdpSocket::~UdpSocket()
{
    close();
}

bool UdpSocket::bind(int port)
{
    if (fd_ < 0) return false;
    Guard guard(lock_);
    // A second bind returns true without rebinding, whatever port it names.
    if (bound_) return true;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        bound_ = true;
        return true;
    }
    ::close(fd_);
    fd_ = -1;
    return false;
}

int UdpSocket::sendTo(const Inet4Address& address, int port, const void* data, unsigned long length,
                      int attempts)
{
    if (fd_ < 0) return -1;
    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    destination.sin_port = htons(static_cast<uint16_t>(port));
    destination.sin_addr.s_addr = address.getAddressNet();
    // The length is clamped to INT_MAX so a full send fits the int result. The check in the loop
    // below compares against this clamped count.
    const size_t bytes = std::min<unsigned long>(length, INT_MAX);
    auto sendOnce = [&] {
        return static_cast<int>(zanto::tiny::z_sendto(
            fd_, data, bytes, 0, reinterpret_cast<sockaddr*>(&destination), sizeof destination));
    };
    Guard guard(lock_);
    // This is checked again under the lock, because a close() may have run since the first check.
    if (fd_ < 0) return -1;
    int result = sendOnce();
    if (attempts == 0) {
        if (result == -1) result = sendOnce();
        return result;
    }
    // With attempts n, for example 3, and every send failing, there are three sends and the result
    // is -1. An attempts value of 1 or less, other than 0, gives a single send.
    for (int made = 1; made < attempts && result != static_cast<int>(bytes); ++made)
        result = sendOnce();
    return result;
}

void UdpSocket::readFromQueue(char* buffer, unsigned long size)
{
    const size_t bytes = std::min<unsigned long>(size, INT_MAX);
    // Each ready datagram is received into buffer and overwrites the previous one. The loop ends
    // when selectSock reports nothing ready, a receive fails, or the socket is gone.
    while (fd_ >= 0 && selectSock(fd_, true, 0) > 0) {
        sockaddr_in sender{};
        socklen_t senderLength = sizeof sender;
        if (zanto::tiny::z_recvfrom(fd_, buffer, bytes, 0, reinterpret_cast<sockaddr*>(&sender),
                                    &senderLength) < 0)
            break;
    }
}

void UdpSocket::close()
{
    Guard guard(lock_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    // Clearing bound_ means a later bind would try again. With fd_ at -1, however, that bind
    // returns false.
    bound_ = false;
}

} // namespace zanto::utils
