// Small socket helpers: opening a listening IPv4 TCP socket with failures as text, waiting
// for one socket to become readable or writable, and the library's large descriptor sets.
#pragma once

#include <cstdint>
#include <string>

namespace zanto::utils {

// Opens a TCP socket listening on address:port (host order) into socket. A non-zero port
// must be free for IPv6 too. actualPort (may be null) gets the bound port, so port 0 learns
// the one the system chose. On failure socket is -1 and errorText says which step failed.
bool sockListenIp4(int& socket, uint32_t address, uint16_t port, uint16_t* actualPort, int backlog,
                   std::string& errorText);
bool sockListenIp4(int& socket, uint32_t address, uint16_t port, uint16_t* actualPort, int backlog);

// Waits at most timeoutMs (-1: no limit) for socket to become readable (forRead) or writable.
// The ready count, 0 on time-out, -1 on failure (EBADF for socket -1).
int selectSock(int socket, bool forRead, int timeoutMs);

// Room for descriptors 0..10239: bit n of 32-bit word n / 32. Larger than the system's
// fd_set; the kernel's select takes it when the count passed covers the descriptors.
constexpr int FD_SETSIZE_S = 10240;
struct fd_set_s {
    uint32_t bits[FD_SETSIZE_S / 32];
};

// Sets the descriptor's bit; false and the set unchanged for a descriptor outside the set.
bool FD_SET_s(int descriptor, fd_set_s* set);

} // namespace zanto::utils
