// Sockets a service manager bound for us and passed on at the exec (systemd's socket
// activation): LISTEN_PID names the process they are for, LISTEN_FDS how many descriptors
// follow from 3 on. takePassedSockets reads and clears the variables, so no child inherits
// them; matchPassedSockets tells which passed socket is which of the ones the program would
// have bound itself, and refuses anything else.
#pragma once

#include "utils/sys/unique_fd.h"

#include <netinet/in.h>
#include <sys/types.h>
#include <unistd.h>

#include <span>
#include <string>
#include <vector>

namespace zanto::utils {

inline constexpr int kFirstPassedFd = 3;

struct PassedSockets {
    // The variables were there and named this process. False also when they named another
    // process: a parent left them behind, and the descriptors are not ours.
    bool passed = false;
    // The passed descriptors, now close-on-exec.
    std::vector<UniqueFd> fds;
    // Set when the variables name us but cannot be used (a count that is no number, a
    // descriptor that is not open); fds is then empty.
    std::string error;
};

// Reads and unsets LISTEN_PID, LISTEN_FDS and LISTEN_FDNAMES. Changes the environment: call
// before any other thread runs. self and firstFd are there for tests.
PassedSockets takePassedSockets(pid_t self = getpid(), int firstFd = kFirstPassedFd);

// A socket as the program would bind it: SOCK_STREAM (listening) or SOCK_DGRAM, on an IPv4
// address and port.
struct WantedSocket {
    int type = 0;
    sockaddr_in address{};
};

// The passed descriptor of each wanted socket (in the order of `wanted`), whatever the order
// they were passed in. False, with the reason in `error`, when a wanted socket was not passed
// or was passed twice, or a passed descriptor is none of them (another type, family, address
// or port, a stream socket that does not listen, no socket at all).
bool matchPassedSockets(std::span<const UniqueFd> fds, std::span<const WantedSocket> wanted,
                        std::vector<int>& found, std::string& error);

// Makes a passed UDP socket ours alone: turns SO_REUSEADDR off (the manager sets it), so that no
// other socket can join its port from then on, and then looks for a socket that joined before
// and could receive datagrams sent to it (otherUdpReceivers). Empty when there is none, else
// the reason: the failure, or each such socket's uid and inode and how root finds its process.
std::string takeUpdateSocket(int fd);

} // namespace zanto::utils
