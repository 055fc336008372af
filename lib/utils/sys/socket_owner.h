// Who owns a local IPv4 socket: the kernel's socket-diagnostics interface (NETLINK_SOCK_DIAG,
// one exact look-up, no privileges needed) names the uid that created the socket. Used to learn
// which local user sits at the other end of a loopback connection or sent a loopback datagram.
// Also lists the UDP sockets that share a port with one of ours.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <vector>

namespace zanto::utils {

// The uid owning the TCP socket whose own address is `socketAddress` and whose peer is
// `peerAddress` (an accepted socket is owned by its listener's creator).
// 0 and *uid set, ENOENT when no such socket exists, else the errno of the failed look-up.
int tcpSocketOwner(const sockaddr_in& socketAddress, const sockaddr_in& peerAddress, uid_t* uid);

struct UdpReceiver {
    uid_t uid;
    // An IPv4 socket bound to 0.0.0.0 on no device and not connected: it holds its port on every
    // local address. Unless it lets others share the port (udpPortShared), no other socket can
    // bind that port, nor send from it with any source address. A socket bound to one address (a
    // connect narrows it to one) proves nothing of a datagram from its address and port: another
    // user may bind the port on another local address and pick that source address (IP_PKTINFO).
    bool holdsPortOnEveryAddress;
};

// The UDP socket that would receive a datagram sent from `from` to `to`: its owner and whether
// it holds its port alone. The sender of a datagram that arrived at our socket S from address A
// is found with from = S's address, to = A. Results as for tcpSocketOwner.
int udpReceiver(const sockaddr_in& from, const sockaddr_in& to, UdpReceiver* receiver);

// Whether a socket of any user could bind the UDP `port` (network order) on some IPv4 address
// beside the socket that holds it on 0.0.0.0: a holder with SO_REUSEADDR lets anyone do so, with
// no check of the user, and could not tell its datagrams from theirs; one without it lets nobody
// (one with SO_REUSEPORT only its own user). Found by trying: a bind with SO_REUSEADDR to a
// loopback address nobody uses succeeds exactly when the holder shares its port (or is gone).
// 0 and *shared set, else the errno of the failed try (EACCES for a privileged port).
int udpPortShared(uint16_t port, bool* shared);

struct UdpSocketInfo {
    uid_t uid;
    ino_t inode;
};

// The UDP sockets of this network namespace, IPv4 and IPv6, other than `ownSocket` (told apart
// by its inode), that could receive a datagram sent to the address `ownSocket` is bound to:
// those on its port bound to that address, to 0.0.0.0, to the address mapped into IPv6 or to
// :: (unless IPv6-only), with or without a device, connected or not. With `ownSocket` bound
// to 0.0.0.0, every socket on the port. The kernel filters its listing down to those, so other
// sockets on the port, however many come and go, cannot push one out of the answer.
// 0 and `others` filled, else the errno of the failure (EINVAL: the kernel refused the filter).
int otherUdpReceivers(int ownSocket, std::vector<UdpSocketInfo>& others);

} // namespace zanto::utils
