#include "utils/sys/socket_owner.h"

#include <cerrno>
#include <cstring>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zanto::utils {
namespace {

// One SOCK_DIAG_BY_FAMILY request without NLM_F_DUMP: the kernel looks the socket up by its
// exact four-tuple. The diag id's "src" is the side the kernel's own look-up treats as the
// remote end for UDP and as the socket's own end for TCP; callers below fill it accordingly.
int lookUpOwner(int protocol, const sockaddr_in& src, const sockaddr_in& dst, uid_t* uid)
{
    int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0)
        return errno;

    struct Request {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } request{};
    request.header.nlmsg_len = sizeof(request);
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = 1;
    request.body.sdiag_family = AF_INET;
    request.body.sdiag_protocol = static_cast<__u8>(protocol);
    request.body.idiag_states = ~0U;
    request.body.id.idiag_sport = src.sin_port;
    request.body.id.idiag_dport = dst.sin_port;
    request.body.id.idiag_src[0] = src.sin_addr.s_addr;
    request.body.id.idiag_dst[0] = dst.sin_addr.s_addr;
    request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do
        sent = sendto(fd, &request, sizeof(request), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel));
    while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(sizeof(request))) {
        int error = sent < 0 ? errno : EIO;
        close(fd);
        return error;
    }

    alignas(nlmsghdr) char buffer[8192];
    ssize_t received;
    do
        received = recv(fd, buffer, sizeof(buffer), 0);
    while (received < 0 && errno == EINTR);
    int result = ENOENT;
    if (received < 0)
        result = errno;
    else {
        int length = static_cast<int>(received);
        for (auto* message = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(message, length);
             message = NLMSG_NEXT(message, length)) {
            if (message->nlmsg_type == NLMSG_ERROR) {
                auto* error = static_cast<nlmsgerr*>(NLMSG_DATA(message));
                if (message->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr)))
                    result = EIO;
                else
                    result = error->error == 0 ? ENOENT : -error->error;
                break;
            }
            if (message->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
                message->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                *uid = static_cast<inet_diag_msg*>(NLMSG_DATA(message))->idiag_uid;
                result = 0;
                break;
            }
            if (message->nlmsg_type == NLMSG_DONE)
                break;
        }
    }
    close(fd);
    return result;
}

} // namespace

int tcpSocketOwner(const sockaddr_in& socketAddress, const sockaddr_in& peerAddress, uid_t* uid)
{
    return lookUpOwner(IPPROTO_TCP, socketAddress, peerAddress, uid);
}

int udpReceiverOwner(const sockaddr_in& from, const sockaddr_in& to, uid_t* uid)
{
    return lookUpOwner(IPPROTO_UDP, from, to, uid);
}

} // namespace zanto::utils
