// Test help for sockets of another local user that share a UDP port with ours: their owner and
// SO_REUSEADDR, as a user's process that joins a port sets it. Used by the socket-owner and the
// passed-socket tests.
#pragma once

#include "utils/sys/unique_fd.h"

#include "test_support.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zanto::utils::test {

inline constexpr uid_t kNobody = 65534;

// The owner of "another user's" sockets: uid 65534 when the tests run as root, else our own.
inline uid_t otherUser()
{
    return zt::test::isRoot() ? kNobody : geteuid();
}

// A socket created with the given file-system uid: the kernel records that uid as its owner.
// setfsuid changes only the calling thread, and is restored at once.
inline int socketOwnedBy(uid_t owner, int type, int family = AF_INET)
{
    uid_t previous = static_cast<uid_t>(setfsuid(owner));
    int fd = socket(family, type | SOCK_CLOEXEC, 0);
    setfsuid(previous);
    return fd;
}

// A UDP socket of otherUser() with SO_REUSEADDR, not bound yet; invalid, errno set, on failure.
inline UniqueFd joiningSocket(int family = AF_INET)
{
    UniqueFd fd{socketOwnedBy(otherUser(), SOCK_DGRAM, family)};
    const int on = 1;
    if (fd.valid() && setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) fd.reset();
    return fd;
}

// The same, bound to the IPv4 address; invalid, errno set, when that cannot be done.
inline UniqueFd joinedSocket(const sockaddr_in& address)
{
    UniqueFd fd = joiningSocket();
    if (fd.valid() && bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        fd.reset();
    return fd;
}

// The inode that tells the socket apart in the kernel's socket listings.
inline ino_t inodeOf(int fd)
{
    struct stat status {};
    EXPECT_EQ(0, fstat(fd, &status));
    return status.st_ino;
}

} // namespace zanto::utils::test
