#include "utils/sys/datagram_filter.h"

#include <arpa/inet.h>
#include <cerrno>
#include <linux/filter.h>
#include <span>
#include <sys/socket.h>

namespace zanto::utils {
namespace {

// A UDP socket's filter sees the datagram from its UDP header on; the IPv4 header lies before
// it, reached through the kernel's network-header offset.
constexpr __u32 kIpv4Source = static_cast<__u32>(SKF_NET_OFF) + 12;
constexpr __u32 kIpv4Destination = static_cast<__u32>(SKF_NET_OFF) + 16;
constexpr __u32 kUdpSourcePort = 0;

constexpr __u32 kTake = 0xffffffff; // the whole datagram
constexpr __u32 kDrop = 0;

// Loads a field of the datagram (big-endian, into the accumulator).
constexpr sock_filter load(__u16 size, __u32 offset)
{
    return BPF_STMT(static_cast<__u16>(BPF_LD | size | BPF_ABS), offset);
}

// Goes on when the accumulator equals `value`, else skips `toDrop` instructions, to the drop.
constexpr sock_filter unlessEqualDrop(__u32 value, __u8 toDrop)
{
    return BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 0, toDrop);
}

int attach(int fd, std::span<sock_filter> program)
{
    const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
    return setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &filter, sizeof filter) == 0 ? 0 : errno;
}

} // namespace

int acceptDatagramsOnlyFrom(int fd, const sockaddr_in& source)
{
    sock_filter program[] = {
        load(BPF_W, kIpv4Source),
        unlessEqualDrop(ntohl(source.sin_addr.s_addr), 3),
        load(BPF_H, kUdpSourcePort),
        unlessEqualDrop(ntohs(source.sin_port), 1),
        BPF_STMT(BPF_RET | BPF_K, kTake),
        BPF_STMT(BPF_RET | BPF_K, kDrop),
    };
    return attach(fd, program);
}

int acceptOnlyLoopbackDatagrams(int fd)
{
    sock_filter program[] = {
        load(BPF_W, kIpv4Source),
        unlessEqualDrop(INADDR_LOOPBACK, 3),
        load(BPF_W, kIpv4Destination),
        unlessEqualDrop(INADDR_LOOPBACK, 1),
        BPF_STMT(BPF_RET | BPF_K, kTake),
        BPF_STMT(BPF_RET | BPF_K, kDrop),
    };
    return attach(fd, program);
}

} // namespace zanto::utils
