// Who owns a local IPv4 socket: the kernel's socket-diagnostics interface (NETLINK_SOCK_DIAG,
// one exact look-up, no privileges needed) names the uid that created the socket. Used to learn
// which local user sits at the other end of a loopback connection or sent a loopback datagram.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

namespace zanto::utils {

// The uid owning the TCP socket whose own address is `socketAddress` and whose peer is
// `peerAddress` (an accepted socket is owned by its listener's creator).
// 0 and *uid set, ENOENT when no such socket exists, else the errno of the failed look-up.
int tcpSocketOwner(const sockaddr_in& socketAddress, const sockaddr_in& peerAddress, uid_t* uid);

// The uid owning the UDP socket that would receive a datagram sent from `from` to `to`.
// The sender of a datagram that arrived at our socket S from address A is found with
// from = S's address, to = A. Results as for tcpSocketOwner.
int udpReceiverOwner(const sockaddr_in& from, const sockaddr_in& to, uid_t* uid);

} // namespace zanto::utils
