#include "utils/sys/socket_owner.h"

#include <cerrno>
#include <cstring>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <span>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace zanto::utils {
namespace {

struct Request {
    nlmsghdr header;
    inet_diag_req_v2 body;
};

Request diagRequest(int family, int protocol, bool dump)
{
    Request request{};
    request.header.nlmsg_len = sizeof(request);
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = static_cast<__u16>(NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0));
    request.header.nlmsg_seq = 1;
    request.body.sdiag_family = static_cast<__u8>(family);
    request.body.sdiag_protocol = static_cast<__u8>(protocol);
    request.body.idiag_states = ~0U;
    request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    return request;
}

// Sends the request (`length` bytes, a Request with any attributes after it) and hands each
// socket of the answer to `take` (with its message, for the attributes) until `take` returns
// false, the kernel says it is done or the answer ends after a batch without NLM_F_MULTI. 0, else
// the errno of the failure or of the kernel's error answer (EINVAL for a filter it refuses).
template <typename Take>
int exchange(const void* request, size_t length, Take take)
{
    int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0)
        return errno;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do
        sent = sendto(fd, request, length, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof(kernel));
    while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(length)) {
        int error = sent < 0 ? errno : EIO;
        close(fd);
        return error;
    }

    alignas(nlmsghdr) char buffer[16384];
    int result = 0;
    for (bool more = true; more;) {
        ssize_t received;
        // MSG_TRUNC: the length of the whole batch, so that one cut short is not taken for all.
        do
            received = recv(fd, buffer, sizeof(buffer), MSG_TRUNC);
        while (received < 0 && errno == EINTR);
        if (received < 0 || received > static_cast<ssize_t>(sizeof(buffer))) {
            result = received < 0 ? errno : EMSGSIZE;
            break;
        }
        more = false;
        int length = static_cast<int>(received);
        for (auto* message = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(message, length);
             message = NLMSG_NEXT(message, length)) {
            if (message->nlmsg_type == NLMSG_DONE) {
                more = false;
                break;
            }
            if (message->nlmsg_type == NLMSG_ERROR) {
                auto* error = static_cast<nlmsgerr*>(NLMSG_DATA(message));
                if (message->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr)))
                    result = EIO;
                else
                    result = -error->error;
                more = false;
                break;
            }
            more = (message->nlmsg_flags & NLM_F_MULTI) != 0;
            if (message->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
                message->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg)) && !take(*message)) {
                more = false;
                break;
            }
        }
    }
    close(fd);
    return result;
}

// One SOCK_DIAG_BY_FAMILY request without NLM_F_DUMP: the kernel looks the socket up by its
// exact four-tuple. The diag id's "src" is the side the kernel's own look-up treats as the
// remote end for UDP and as the socket's own end for TCP; callers below fill it accordingly.
int lookUp(int protocol, const sockaddr_in& src, const sockaddr_in& dst, inet_diag_msg* found)
{
    Request request = diagRequest(AF_INET, protocol, false);
    request.body.id.idiag_sport = src.sin_port;
    request.body.id.idiag_dport = dst.sin_port;
    request.body.id.idiag_src[0] = src.sin_addr.s_addr;
    request.body.id.idiag_dst[0] = dst.sin_addr.s_addr;
    bool answered = false;
    int result = exchange(&request, sizeof(request), [&](const nlmsghdr& message) {
        *found = *static_cast<const inet_diag_msg*>(NLMSG_DATA(&message));
        answered = true;
        return false;
    });
    if (result == 0 && !answered)
        result = ENOENT;
    return result;
}

// A condition of a dump's filter: the socket's own address lies within the first `prefixBits`
// bits of `address` (network order; 4 bytes of it for AF_INET, 16 for AF_INET6).
struct HostCondition {
    __u8 family;
    __u8 prefixBits;
    __be32 address[4];
};

// A dump request of UDP sockets of the family with a filter program (linux/inet_diag.h) that
// the kernel runs on each socket: only those on `port` (network order) whose own address meets
// one of the conditions fill the answer. Each condition is tested in turn; a match jumps to the
// end of the program, which passes the socket, a miss goes on to the next condition, and a miss
// of the last one jumps past the end, which refuses it.
std::vector<unsigned char> filteredUdpDump(int family, __be16 port, std::span<const HostCondition> conditions)
{
    const auto conditionLength = [](const HostCondition& condition) {
        return sizeof(inet_diag_bc_op) + sizeof(inet_diag_hostcond) + (condition.family == AF_INET6 ? 16 : 4);
    };
    size_t programLength = 0;
    for (const HostCondition& condition : conditions)
        programLength +=
            conditionLength(condition) + (&condition == &conditions.back() ? 0 : sizeof(inet_diag_bc_op));
    const size_t attributeLength = NLA_HDRLEN + programLength;
    std::vector<unsigned char> message(sizeof(Request) + NLA_ALIGN(attributeLength));

    Request request = diagRequest(family, IPPROTO_UDP, true);
    request.header.nlmsg_len = static_cast<__u32>(message.size());
    std::memcpy(message.data(), &request, sizeof(request));
    const nlattr attribute{static_cast<__u16>(attributeLength), INET_DIAG_REQ_BYTECODE};
    std::memcpy(message.data() + sizeof(request), &attribute, sizeof(attribute));

    unsigned char* at = message.data() + sizeof(request) + NLA_HDRLEN;
    size_t left = programLength; // from `at` to the end of the program
    for (const HostCondition& condition : conditions) {
        const size_t length = conditionLength(condition);
        const inet_diag_bc_op test{INET_DIAG_BC_S_COND, static_cast<unsigned char>(length),
                                   static_cast<unsigned short>(length + sizeof(inet_diag_bc_op))};
        inet_diag_hostcond host{};
        host.family = condition.family;
        host.prefix_len = condition.prefixBits;
        host.port = ntohs(port);
        std::memcpy(at, &test, sizeof(test));
        std::memcpy(at + sizeof(test), &host, sizeof(host));
        std::memcpy(at + sizeof(test) + sizeof(host), condition.address,
                    length - sizeof(test) - sizeof(host));
        at += length;
        left -= length;
        if (left == 0)
            break;
        // Taken after a match: a jump (it never holds) to the end.
        const inet_diag_bc_op jump{INET_DIAG_BC_JMP, sizeof(inet_diag_bc_op),
                                   static_cast<unsigned short>(left)};
        std::memcpy(at, &jump, sizeof(jump));
        at += sizeof(jump);
        left -= sizeof(jump);
    }
    return message;
}

// Whether an IPv6 socket's message says IPV6_V6ONLY.
bool ipv6Only(const nlmsghdr& message)
{
    int length = static_cast<int>(message.nlmsg_len - NLMSG_LENGTH(sizeof(inet_diag_msg)));
    const auto* attribute = reinterpret_cast<const rtattr*>(
        static_cast<const char*>(NLMSG_DATA(&message)) + NLMSG_ALIGN(sizeof(inet_diag_msg)));
    for (; RTA_OK(attribute, length); attribute = RTA_NEXT(attribute, length)) {
        if (attribute->rta_type == INET_DIAG_SKV6ONLY && RTA_PAYLOAD(attribute) >= 1)
            return *static_cast<const __u8*>(RTA_DATA(attribute)) != 0;
    }
    return false;
}

} // namespace

int tcpSocketOwner(const sockaddr_in& socketAddress, const sockaddr_in& peerAddress, uid_t* uid)
{
    inet_diag_msg found{};
    const int result = lookUp(IPPROTO_TCP, socketAddress, peerAddress, &found);
    if (result == 0)
        *uid = found.idiag_uid;
    return result;
}

int udpReceiver(const sockaddr_in& from, const sockaddr_in& to, UdpReceiver* receiver)
{
    inet_diag_msg found{};
    const int result = lookUp(IPPROTO_UDP, from, to, &found);
    if (result != 0)
        return result;
    // For a socket the look-up found, "src" is its own (bound) end and "dst" its connected peer.
    receiver->uid = found.idiag_uid;
    receiver->holdsPortOnEveryAddress = found.idiag_family == AF_INET && found.id.idiag_src[0] == htonl(INADDR_ANY) &&
                                        found.id.idiag_if == 0 && found.id.idiag_dst[0] == htonl(INADDR_ANY) &&
                                        found.id.idiag_dport == 0;
    return 0;
}

int udpPortShared(uint16_t port, bool* shared)
{
    // The top of 127.0.0.0/8, which no program binds; IP_FREEBIND, so that the try does not depend
    // on the address being configured. It binds with SO_REUSEADDR as a joiner would: such a bind
    // conflicts only with a socket on the port without it whose address overlaps.
    sockaddr_in probe{};
    probe.sin_family = AF_INET;
    probe.sin_addr.s_addr = htonl(0x7ffffffe);
    probe.sin_port = port;
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return errno;
    const int on = 1;
    int result = 0;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
        setsockopt(fd, IPPROTO_IP, IP_FREEBIND, &on, sizeof(on)) != 0)
        result = errno;
    else if (bind(fd, reinterpret_cast<const sockaddr*>(&probe), sizeof(probe)) == 0)
        *shared = true;
    else if (errno == EADDRINUSE)
        *shared = false;
    else
        result = errno;
    close(fd);
    return result;
}

int otherUdpReceivers(int ownSocket, std::vector<UdpSocketInfo>& others)
{
    others.clear();
    struct stat own {};
    sockaddr_in bound{};
    socklen_t length = sizeof(bound);
    if (fstat(ownSocket, &own) != 0 || getsockname(ownSocket, reinterpret_cast<sockaddr*>(&bound), &length) != 0)
        return errno;
    if (bound.sin_family != AF_INET)
        return EAFNOSUPPORT;
    const __be32 address = bound.sin_addr.s_addr;

    // The kernel passes only the sockets that could receive the port's datagrams, so no number of
    // other sockets on the port's hash slot stretches the answer over several batches, where the
    // kernel resumes each batch at a count of that slot's sockets and a socket closed meanwhile
    // would shift one past. No socket can join once SO_REUSEADDR is off, so what is passed stays.
    // Bound to 0.0.0.0, every IPv4 socket on the port and every mapped one could.
    const bool any = address == htonl(INADDR_ANY);
    const __be32 mapped = htonl(0xffff);
    const HostCondition ipv4[] = {{AF_INET, static_cast<__u8>(any ? 0 : 32), {address}},
                                  {AF_INET, 32, {htonl(INADDR_ANY)}}};
    const HostCondition ipv6[] = {{AF_INET6, static_cast<__u8>(any ? 96 : 128), {0, 0, mapped, address}},
                                  {AF_INET6, 128, {0, 0, mapped, htonl(INADDR_ANY)}},
                                  {AF_INET6, 128, {0, 0, 0, 0}}};
    const struct {
        int family;
        std::span<const HostCondition> conditions;
    } dumps[] = {{AF_INET, ipv4}, {AF_INET6, ipv6}};
    for (const auto& [family, conditions] : dumps) {
        const std::vector<unsigned char> request = filteredUdpDump(family, bound.sin_port, conditions);
        // The kernel's choice tested again, with what a filter cannot tell (IPV6_V6ONLY).
        int result = exchange(request.data(), request.size(), [&](const nlmsghdr& message) {
            const auto& socket = *static_cast<const inet_diag_msg*>(NLMSG_DATA(&message));
            if (socket.id.idiag_sport != bound.sin_port || socket.idiag_inode == own.st_ino)
                return true;
            const __be32* src = socket.id.idiag_src;
            __be32 ipv4 = src[0];
            bool any = ipv4 == htonl(INADDR_ANY);
            if (family == AF_INET6) {
                // :: (both families unless IPv6-only) or an IPv4 address mapped into IPv6.
                bool mapped = src[0] == 0 && src[1] == 0 && src[2] == htonl(0xffff);
                any = src[0] == 0 && src[1] == 0 && src[2] == 0 && src[3] == 0 && !ipv6Only(message);
                if (!mapped && !any)
                    return true;
                ipv4 = src[3];
                any = any || ipv4 == htonl(INADDR_ANY);
            }
            if (any || ipv4 == address || address == htonl(INADDR_ANY))
                others.push_back({socket.idiag_uid, static_cast<ino_t>(socket.idiag_inode)});
            return true;
        });
        if (result != 0) {
            others.clear();
            return result;
        }
    }
    return 0;
}

} // namespace zanto::utils
