// The library's socket calls: wrappers of the BSD socket calls with fixed retry rules
// (EINTR, EAGAIN), socket option helpers and a probe that tells a TLS client from a
// plain one. Failures are -1 (or false) with the reason in errno, as the system calls give.
#pragma once

#include <cstddef>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/types.h>

namespace zanto::tiny {

// connect; EINTR waits for the connection to finish, EAGAIN is retried at most twice more.
int z_connect(int sock, const struct sockaddr* addr, socklen_t len);
// select, restarted with the same arguments while interrupted by a signal.
int z_select(int n, fd_set* readSet, fd_set* writeSet, fd_set* errorSet, struct timeval* timeout);

// Retried after 1 ms while interrupted; at most 0x7fffffff bytes per call, so the caller
// may see a partial count. Sends never raise SIGPIPE.
ssize_t z_recv(int sock, void* buf, size_t size, int flags);
ssize_t z_recvfrom(int sock, void* buf, size_t size, int flags, struct sockaddr* addr, socklen_t* addrLen);
ssize_t z_send(int sock, const void* buf, size_t size, int flags);
ssize_t z_sendto(int sock, const void* buf, size_t size, int flags, const struct sockaddr* addr,
                 socklen_t addrLen);

// Sets a socket-level time option (SO_RCVTIMEO or SO_SNDTIMEO) to min(seconds, 300) s.
int setSockTimeout(int sock, int option, int seconds);
// Clears (blocking != 0) or sets the non-blocking flag.
int sockBlockMode(int fd, int blocking);
// Closes with linger 0, so the peer gets a reset; -1 without closing when linger cannot be set.
int resetsocket(int sock);
int closesocket(int fd);
// Nothing to set up on this platform; 0.
int initSockets();
int closeSockets();

// A process-wide hook that hosts may install; the library itself never calls it.
using CloseSocketTester = void (*)(int, int);
void installCloseSocketTester(CloseSocketTester tester);
CloseSocketTester getCloseSocketTester();

// Looks at the first byte a client sent on an accepted connection, waiting up to ms
// (ms < 0: no wait). True for a TLS or SSL 2 record, a failure or a closed connection.
// False for plain text; then *plainFromRemote tells whether the peer is off this machine.
bool testSslOnSocket(int sock, bool* plainFromRemote, int ms);

} // namespace zanto::tiny
