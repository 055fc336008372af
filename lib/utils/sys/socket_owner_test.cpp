#include "utils/sys/socket_owner.h"
#include "utils/sys/unique_fd.h"

#include "test_support.h"

#include <arpa/inet.h>
#include <cerrno>
#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

using zanto::utils::tcpSocketOwner;
using zanto::utils::udpReceiverOwner;
using zanto::utils::UniqueFd;

namespace {

constexpr uid_t kNobody = 65534;

// A socket created with the given file-system uid: the kernel records that uid as its owner.
// setfsuid changes only the calling thread, and is restored at once.
int socketOwnedBy(uid_t owner, int type)
{
    uid_t previous = static_cast<uid_t>(setfsuid(owner));
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    setfsuid(previous);
    return fd;
}

sockaddr_in loopbackAddress(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    return address;
}

sockaddr_in localName(int fd)
{
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    EXPECT_EQ(0, getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length));
    return address;
}

uid_t ownerUid()
{
    return zt::test::isRoot() ? kNobody : geteuid();
}

} // namespace

// Both ends of one loopback connection: the client's socket belongs to its creator, the accepted
// one to the listener's creator; the reversed tuple names no socket.
TEST(SocketOwner, NamesBothEndsOfATcpConnection)
{
    zt::test::BoundLoopbackSocket listener(SOCK_STREAM);
    UniqueFd client{socketOwnedBy(ownerUid(), SOCK_STREAM)};
    ASSERT_GE(client.get(), 0);
    sockaddr_in server = loopbackAddress(listener.port());
    ASSERT_EQ(0, connect(client.get(), reinterpret_cast<sockaddr*>(&server), sizeof(server)));
    UniqueFd accepted{listener.accept()};
    ASSERT_GE(accepted.get(), 0);
    sockaddr_in clientName = localName(client.get());

    uid_t uid = 12345;
    EXPECT_EQ(0, tcpSocketOwner(clientName, server, &uid));
    EXPECT_EQ(ownerUid(), uid);
    uid = 12345;
    EXPECT_EQ(0, tcpSocketOwner(server, clientName, &uid));
    EXPECT_EQ(geteuid(), uid);

    sockaddr_in nowhere = loopbackAddress(1);
    EXPECT_EQ(ENOENT, tcpSocketOwner(clientName, nowhere, &uid));
}

// The sender of a datagram is the socket that would receive a reply: ask from our socket's
// address to the datagram's source, for a bound and for a connected sender.
TEST(SocketOwner, NamesTheSenderOfADatagram)
{
    zt::test::BoundLoopbackSocket receiver(SOCK_DGRAM);
    sockaddr_in ours = loopbackAddress(receiver.port());

    for (bool connected : {false, true}) {
        SCOPED_TRACE(connected ? "connected sender" : "bound sender");
        UniqueFd sender{socketOwnedBy(ownerUid(), SOCK_DGRAM)};
        ASSERT_GE(sender.get(), 0);
        sockaddr_in any = loopbackAddress(0);
        ASSERT_EQ(0, bind(sender.get(), reinterpret_cast<sockaddr*>(&any), sizeof(any)));
        if (connected) {
            ASSERT_EQ(0, connect(sender.get(), reinterpret_cast<sockaddr*>(&ours), sizeof(ours)));
        }
        ASSERT_EQ(4, sendto(sender.get(), "abcd", 4, 0, reinterpret_cast<sockaddr*>(&ours), sizeof(ours)));

        char buffer[8];
        sockaddr_in source{};
        socklen_t length = sizeof(source);
        ASSERT_EQ(4, recvfrom(receiver.fd(), buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&source), &length));

        uid_t uid = 12345;
        EXPECT_EQ(0, udpReceiverOwner(ours, source, &uid));
        EXPECT_EQ(ownerUid(), uid);
    }

    // Nobody listens on a port that was free a moment ago (a fresh one if a socket took it since).
    zt::test::startOnFreshPort([&](int freePort) {
        uid_t uid = 12345;
        const int result = udpReceiverOwner(ours, loopbackAddress(freePort), &uid);
        if (result == ENOENT) return zt::test::PortStart::Started;
        if (zt::test::portInUse(SOCK_DGRAM, freePort)) return zt::test::PortStart::Taken;
        ADD_FAILURE() << "no socket on port " << freePort << ", but the look-up gave " << result;
        return zt::test::PortStart::Failed;
    });
}
