// Small IPv4 helpers shared by the route and address requests of the Linux layer.
#pragma once

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>

namespace iph::ipv4 {

// Prefix length of a contiguous network-order mask; -1 for any other mask, which the kernel
// cannot represent.
inline int prefixLength(std::uint32_t mask)
{
    const std::uint32_t hostBits = ~ntohl(mask);
    if ((hostBits & (hostBits + 1)) != 0) return -1;
    return 32 - __builtin_popcount(hostBits);
}

// Sets errno and gives the result code, for failures that happen before any system call.
inline int failWith(int error, int result)
{
    errno = error;
    return result;
}

} // namespace iph::ipv4
