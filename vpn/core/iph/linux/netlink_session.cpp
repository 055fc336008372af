/*
 * Opens one route-netlink socket per session and turns libnl results into errno values. When
 * allocation or connection fails, the constructor leaves sock_ null and sets errno, and request()
 * then answers ENOTCONN. request() installs a temporary error callback so that the kernel's own
 * errno from an error answer is captured before libnl folds it. It then restores the default
 * callback. errnoOfNlError maps any remaining libnl code and falls back to EIO.
 */
#include "core/iph/linux/netlink_session.h"

#include <cerrno>

#include <netlink/errno.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>
#include <netlink/socket.h>

namespace iph::nl {
namespace {

// Records the kernel's errno from an error answer and ends the wait.
int onKernelError(sockaddr_nl*, nlmsgerr* error, void* arg)
{
    *static_cast<int*>(arg) = -error->error;
    // NL_STOP ends processing of the received messages, so nl_wait_for_ack returns; arg already
    // holds the positive errno, such as EEXIST for a duplicate route.
    return NL_STOP;
}

} // namespace

NetlinkSession::NetlinkSession()
{
    nl_sock* sock = nl_socket_alloc();
    if (sock == nullptr) {
        errno = ENOMEM;
        return;
    }
    int result = nl_connect(sock, NETLINK_ROUTE);
    if (result < 0) {
        int error = errnoOfNlError(result);
        // The mapped errno is saved before freeing, so the cleanup cannot overwrite the errno the
        // caller reads.
        nl_socket_free(sock);
        errno = error;
        return;
    }
    sock_ = sock;
}

NetlinkSession::~NetlinkSession()
{
    if (sock_ != nullptr) nl_socket_free(sock_); // closes the socket too
}

int NetlinkSession::request(nl_msg* message)
{
    if (sock_ == nullptr) {
        // The message is freed on this path as well, so the caller never frees it after request().
        nlmsg_free(message);
        return errno = ENOTCONN;
    }
    int kernelError = 0;
    nl_socket_modify_err_cb(sock_, NL_CB_CUSTOM, onKernelError, &kernelError);
    int result = nl_send_auto(sock_, message);
    nlmsg_free(message);
    if (result >= 0) result = nl_wait_for_ack(sock_);
    // kernelError dies with this call: the socket must not keep a pointer to it.
    nl_socket_modify_err_cb(sock_, NL_CB_DEFAULT, nullptr, nullptr);
    // The kernel's errno takes precedence over libnl's folded result whenever the error callback
    // ran.
    if (kernelError != 0) return errno = kernelError;
    if (result < 0) return errno = errnoOfNlError(result);
    return 0;
}

int errnoOfNlError(int nlError)
{
    // libnl results are negative NLE_ codes, hence the negation; any code not listed becomes EIO.
    switch (-nlError) {
    case NLE_NOMEM:
        return ENOMEM;
    case NLE_EXIST:
        return EEXIST;
    case NLE_OBJ_NOTFOUND:
        return ESRCH;
    case NLE_NODEV:
        return ENODEV;
    case NLE_PERM:
        return EPERM;
    case NLE_INVAL:
        return EINVAL;
    case NLE_AGAIN:
        return EAGAIN;
    case NLE_BUSY:
        return EBUSY;
    case NLE_NOADDR:
        return EADDRNOTAVAIL;
    case NLE_AF_NOSUPPORT:
        return EAFNOSUPPORT;
    case NLE_OPNOTSUPP:
        return EOPNOTSUPP;
    case NLE_BAD_SOCK:
        return EBADF;
    case NLE_INTR:
        return EINTR;
    default:
        return EIO;
    }
}

} // namespace iph::nl
