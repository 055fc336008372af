// A route-netlink socket (libnl) opened in the calling thread's network namespace, for one
// iph call: sends requests and waits for the kernel's answer, keeping the kernel's own errno
// (libnl folds several errnos into one code of its own, and callers need ESRCH and EEXIST).
#pragma once

struct nl_msg;
struct nl_sock;

namespace iph::nl {

class NetlinkSession {
public:
    NetlinkSession();
    ~NetlinkSession();
    NetlinkSession(const NetlinkSession&) = delete;
    NetlinkSession& operator=(const NetlinkSession&) = delete;

    // False when the socket could not be created or connected (errno tells why).
    bool ok() const { return sock_ != nullptr; }
    nl_sock* sock() const { return sock_; }

    // Sends the request (the message is freed) and waits for its acknowledgement: 0, or the
    // errno the kernel answered with (also left in errno).
    int request(nl_msg* message);

private:
    nl_sock* sock_ = nullptr;
};

// errno for a negative libnl result of a call that did not go through request().
int errnoOfNlError(int nlError);

} // namespace iph::nl
