// Kernel filters for IPv4 UDP sockets: the kernel drops, before queueing them, the datagrams a
// socket must never see, so that no flood of other senders fills its queue and no datagram of
// theirs reaches the code that reads it. A filter applies to the socket itself: every process
// that shares the descriptor (a service manager's copy too) sees the socket filtered.
#pragma once

#include <netinet/in.h>

namespace zanto::utils {

// Takes only datagrams from `source` (address and port). 0, or the errno of the failure.
int acceptDatagramsOnlyFrom(int fd, const sockaddr_in& source);

// Takes only datagrams from 127.0.0.1 to 127.0.0.1: for a socket bound to 0.0.0.0 that holds
// its port on every address but serves this host's programs alone. 0, or the errno.
int acceptOnlyLoopbackDatagrams(int fd);

} // namespace zanto::utils
