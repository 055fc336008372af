#include "utils/sys/socket_owner.h"
#include "utils/sys/shared_port_test_support.h"
#include "utils/sys/unique_fd.h"

#include "test_support.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using zanto::utils::otherUdpReceivers;
using zanto::utils::tcpSocketOwner;
using zanto::utils::udpReceiver;
using zanto::utils::UdpReceiver;
using zanto::utils::UniqueFd;

namespace {

using zanto::utils::test::inodeOf;
using zanto::utils::test::joinedSocket;
using zanto::utils::test::joiningSocket;
using zanto::utils::test::otherUser;
using zanto::utils::test::socketOwnedBy;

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

} // namespace

// Both ends of one loopback connection: the client's socket belongs to its creator, the accepted
// one to the listener's creator; the reversed tuple names no socket.
TEST(SocketOwner, NamesBothEndsOfATcpConnection)
{
    zt::test::BoundLoopbackSocket listener(SOCK_STREAM);
    UniqueFd client{socketOwnedBy(otherUser(), SOCK_STREAM)};
    ASSERT_GE(client.get(), 0);
    sockaddr_in server = loopbackAddress(listener.port());
    ASSERT_EQ(0, connect(client.get(), reinterpret_cast<sockaddr*>(&server), sizeof(server)));
    UniqueFd accepted{listener.accept()};
    ASSERT_GE(accepted.get(), 0);
    sockaddr_in clientName = localName(client.get());

    uid_t uid = 12345;
    EXPECT_EQ(0, tcpSocketOwner(clientName, server, &uid));
    EXPECT_EQ(otherUser(), uid);
    uid = 12345;
    EXPECT_EQ(0, tcpSocketOwner(server, clientName, &uid));
    EXPECT_EQ(geteuid(), uid);

    sockaddr_in nowhere = loopbackAddress(1);
    EXPECT_EQ(ENOENT, tcpSocketOwner(clientName, nowhere, &uid));
}

// The sender of a datagram is the socket that would receive a reply: ask from our socket's
// address to the datagram's source. Only a socket bound to 0.0.0.0, on no device and not
// connected holds its port on every address; one bound to an address, or narrowed to one by a
// connect, leaves the port free elsewhere for another user to send from. A socket bound to a
// device is not found by a look-up on no device, so it proves nothing either.
TEST(SocketOwner, NamesTheSenderOfADatagramAndWhetherItHoldsItsPortAlone)
{
    zt::test::BoundLoopbackSocket receiver(SOCK_DGRAM);
    sockaddr_in ours = loopbackAddress(receiver.port());

    struct Sender {
        const char* what;
        in_addr_t address;
        bool connected;
        const char* device;
        int lookUp;
        bool holdsPortOnEveryAddress;
    };
    for (const Sender& kind : {Sender{"bound to 0.0.0.0", INADDR_ANY, false, nullptr, 0, true},
                               Sender{"bound to 0.0.0.0, then connected", INADDR_ANY, true, nullptr, 0, false},
                               Sender{"bound to 127.0.0.1", INADDR_LOOPBACK, false, nullptr, 0, false},
                               Sender{"bound to 0.0.0.0 on the device lo", INADDR_ANY, false, "lo", ENOENT, false}}) {
        SCOPED_TRACE(kind.what);
        UniqueFd sender{socketOwnedBy(otherUser(), SOCK_DGRAM)};
        ASSERT_GE(sender.get(), 0);
        if (kind.device) {
            ASSERT_EQ(0, setsockopt(sender.get(), SOL_SOCKET, SO_BINDTODEVICE, kind.device, std::strlen(kind.device)))
                << std::strerror(errno);
        }
        sockaddr_in local = loopbackAddress(0);
        local.sin_addr.s_addr = htonl(kind.address);
        ASSERT_EQ(0, bind(sender.get(), reinterpret_cast<sockaddr*>(&local), sizeof(local))) << std::strerror(errno);
        if (kind.connected) {
            ASSERT_EQ(0, connect(sender.get(), reinterpret_cast<sockaddr*>(&ours), sizeof(ours)));
        }
        ASSERT_EQ(4, sendto(sender.get(), "abcd", 4, 0, reinterpret_cast<sockaddr*>(&ours), sizeof(ours)));

        char buffer[8];
        sockaddr_in source{};
        socklen_t length = sizeof(source);
        ASSERT_EQ(4, recvfrom(receiver.fd(), buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&source), &length));

        UdpReceiver found{12345, !kind.holdsPortOnEveryAddress};
        ASSERT_EQ(kind.lookUp, udpReceiver(ours, source, &found));
        if (kind.lookUp == 0) {
            EXPECT_EQ(otherUser(), found.uid);
            EXPECT_EQ(kind.holdsPortOnEveryAddress, found.holdsPortOnEveryAddress);
        }
    }

    // Nobody listens on a port that was free a moment ago (a fresh one if a socket took it since).
    zt::test::startOnFreshPort([&](int freePort) {
        UdpReceiver found{};
        const int result = udpReceiver(ours, loopbackAddress(freePort), &found);
        if (result == ENOENT) return zt::test::PortStart::Started;
        if (zt::test::portInUse(SOCK_DGRAM, freePort)) return zt::test::PortStart::Taken;
        ADD_FAILURE() << "no socket on port " << freePort << ", but the look-up gave " << result;
        return zt::test::PortStart::Failed;
    });
}

// Whether a holder of a port on 0.0.0.0 lets another user's socket join the port elsewhere: the
// try's answer agrees, row by row, with what a joiner of another user (SO_REUSEADDR, 127.0.0.2)
// really could do. SO_REUSEADDR lets anyone in; SO_REUSEPORT only the holder's own user. A port
// whose holder is gone is free to anyone.
TEST(SocketOwner, TellsWhetherAPortHolderLetsOtherUsersJoinIt)
{
    ZT_REQUIRE_ROOT();
    struct Holder {
        const char* what;
        int options[2];
        bool closed;
        bool shared;
    };
    for (const Holder& holder : {Holder{"no option", {0, 0}, false, false},
                                 Holder{"SO_REUSEADDR", {SO_REUSEADDR, 0}, false, true},
                                 Holder{"SO_REUSEPORT", {SO_REUSEPORT, 0}, false, false},
                                 Holder{"SO_REUSEADDR and SO_REUSEPORT", {SO_REUSEADDR, SO_REUSEPORT}, false, true},
                                 Holder{"closed", {0, 0}, true, true}}) {
        SCOPED_TRACE(holder.what);
        UniqueFd held{socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
        const int on = 1;
        for (const int option : holder.options) {
            if (option != 0) {
                ASSERT_EQ(0, setsockopt(held.get(), SOL_SOCKET, option, &on, sizeof on)) << std::strerror(errno);
            }
        }
        sockaddr_in any = loopbackAddress(0);
        any.sin_addr.s_addr = htonl(INADDR_ANY);
        ASSERT_EQ(0, bind(held.get(), reinterpret_cast<sockaddr*>(&any), sizeof(any))) << std::strerror(errno);
        sockaddr_in elsewhere = localName(held.get());
        if (holder.closed)
            held.reset();

        bool shared = !holder.shared;
        ASSERT_EQ(0, zanto::utils::udpPortShared(elsewhere.sin_port, &shared));
        EXPECT_EQ(holder.shared, shared);
        elsewhere.sin_addr.s_addr = htonl(0x7f000002);
        const UniqueFd joiner = joinedSocket(elsewhere);
        EXPECT_EQ(holder.shared, joiner.valid()) << "another user's joiner on 127.0.0.2: " << std::strerror(errno);
    }
}

namespace {

// A UDP socket of otherUser() with SO_REUSEADDR (as a joiner of a shared port sets it), bound to
// the address at the port; -1 and a failure when that cannot be done.
int joiner(const char* address, int port, bool toLoopbackDevice, bool ipv6Only, bool connected)
{
    const bool ipv6 = std::string(address).find(':') != std::string::npos;
    UniqueFd fd = joiningSocket(ipv6 ? AF_INET6 : AF_INET);
    if (!fd.valid()) {
        ADD_FAILURE() << "socket for " << address << ": " << std::strerror(errno);
        return -1;
    }
    const int only = ipv6Only ? 1 : 0;
    if (ipv6 && setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only) != 0) {
        ADD_FAILURE() << "IPV6_V6ONLY: " << std::strerror(errno);
        return -1;
    }
    if (toLoopbackDevice && setsockopt(fd.get(), SOL_SOCKET, SO_BINDTODEVICE, "lo", 3) != 0) {
        ADD_FAILURE() << "SO_BINDTODEVICE lo: " << std::strerror(errno);
        return -1;
    }
    int bound;
    if (ipv6) {
        sockaddr_in6 name{};
        name.sin6_family = AF_INET6;
        name.sin6_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET6, address, &name.sin6_addr);
        bound = bind(fd.get(), reinterpret_cast<sockaddr*>(&name), sizeof name);
    } else {
        sockaddr_in name = loopbackAddress(port);
        inet_pton(AF_INET, address, &name.sin_addr);
        bound = bind(fd.get(), reinterpret_cast<sockaddr*>(&name), sizeof name);
    }
    if (bound != 0) {
        ADD_FAILURE() << "bind to " << address << " port " << port << ": " << std::strerror(errno);
        return -1;
    }
    if (connected) {
        sockaddr_in peer = loopbackAddress(1);
        if (connect(fd.get(), reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
            ADD_FAILURE() << "connect: " << std::strerror(errno);
            return -1;
        }
    }
    return fd.release();
}

} // namespace

namespace {

// Ours, as a service manager binds it: on a fresh loopback port with SO_REUSEADDR.
UniqueFd managersSocket(in_addr_t address = INADDR_LOOPBACK)
{
    UniqueFd own{socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    const int on = 1;
    sockaddr_in ours = loopbackAddress(0);
    ours.sin_addr.s_addr = htonl(address);
    if (!own.valid() || setsockopt(own.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(own.get(), reinterpret_cast<sockaddr*>(&ours), sizeof ours) != 0) {
        ADD_FAILURE() << "our socket: " << std::strerror(errno);
        own.reset();
    }
    return own;
}

} // namespace

// The sockets that would take a datagram sent to our socket's address: every kind counted with
// its owner's uid, ours left out, sockets on another address or port not counted. Ours bound to
// 0.0.0.0 (holding the port on every address), every socket that could send from its port or
// take its datagrams on any IPv4 address counts: the port's sockets on other addresses too.
TEST(SocketOwner, ListsTheOtherUdpSocketsThatCouldReceiveOurDatagrams)
{
    const struct {
        const char* name;
        const char* address;
        bool samePort;
        bool toLoopbackDevice;
        bool ipv6Only;
        bool connected;
        bool countedBeside127001;
        bool countedBesideEveryAddress;
    } cases[] = {
        {"127.0.0.1", "127.0.0.1", true, false, false, false, true, true},
        {"127.0.0.1 on lo", "127.0.0.1", true, true, false, false, true, true},
        {"127.0.0.1 connected", "127.0.0.1", true, false, false, true, true, true},
        {"0.0.0.0", "0.0.0.0", true, false, false, false, true, true},
        {"0.0.0.0 on lo", "0.0.0.0", true, true, false, false, true, true},
        {"::", "::", true, false, false, false, true, true},
        {"::ffff:127.0.0.1", "::ffff:127.0.0.1", true, false, false, false, true, true},
        {"::ffff:0.0.0.0", "::ffff:0.0.0.0", true, false, false, false, true, true},
        {":: IPv6 only", "::", true, false, true, false, false, false},
        {"::1", "::1", true, false, false, false, false, false},
        {"127.0.0.2", "127.0.0.2", true, false, false, false, false, true},
        {"::ffff:127.0.0.2", "::ffff:127.0.0.2", true, false, false, false, false, true},
        {"127.0.0.1, another port", "127.0.0.1", false, false, false, false, false, false},
    };
    for (const in_addr_t ownAddress : {INADDR_LOOPBACK, INADDR_ANY}) {
        SCOPED_TRACE(ownAddress == INADDR_ANY ? "ours on 0.0.0.0" : "ours on 127.0.0.1");
        UniqueFd own = managersSocket(ownAddress);
        ASSERT_TRUE(own.valid());
        const int port = ntohs(localName(own.get()).sin_port);
        std::vector<zanto::utils::UdpSocketInfo> others;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            UniqueFd other{joiner(c.address, c.samePort ? port : 0, c.toLoopbackDevice, c.ipv6Only, c.connected)};
            if (other.get() < 0) continue;
            ASSERT_EQ(0, otherUdpReceivers(own.get(), others));
            const ino_t inode = inodeOf(other.get());
            const auto found = std::find_if(others.begin(), others.end(),
                                            [&](const zanto::utils::UdpSocketInfo& o) { return o.inode == inode; });
            const bool counted = ownAddress == INADDR_ANY ? c.countedBesideEveryAddress : c.countedBeside127001;
            EXPECT_EQ(counted, found != others.end()) << others.size() << " sockets listed";
            if (found != others.end()) {
                EXPECT_EQ(otherUser(), found->uid);
            }
            for (const auto& o : others)
                EXPECT_NE(inodeOf(own.get()), o.inode) << "our own socket was listed";
        }
    }
}

namespace {

// Far more sockets than one batch of the kernel's answer to an unfiltered dump holds.
constexpr int kFillers = 600;

// 127.0.x.y, never 127.0.0.1, for filler i: on our port but no receiver of our datagrams. The
// kernel keeps a port's sockets of every address on one hash slot, the latest bound first.
sockaddr_in fillerAddress(int i, int port)
{
    sockaddr_in address = loopbackAddress(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK - 1 + (static_cast<uint32_t>(1 + i / 250) << 8) +
                                    static_cast<uint32_t>(1 + i % 250));
    return address;
}

std::string described(const std::vector<zanto::utils::UdpSocketInfo>& sockets)
{
    std::string text;
    for (const auto& socket : sockets)
        text += (text.empty() ? "uid " : ", uid ") + std::to_string(socket.uid) + " inode " +
                std::to_string(socket.inode);
    return text.empty() ? "nothing" : text;
}

// Our socket, as a service manager binds it, and another user's joiner on its address and port.
struct JoinedPort {
    UniqueFd own = managersSocket();
    int port = own.valid() ? ntohs(localName(own.get()).sin_port) : 0;
    UniqueFd joiner = own.valid() ? joinedSocket(loopbackAddress(port)) : UniqueFd{};
    zanto::utils::UdpSocketInfo joinerInfo{otherUser(), joiner.valid() ? inodeOf(joiner.get()) : 0};

    bool named(const std::vector<zanto::utils::UdpSocketInfo>& others) const
    {
        return std::any_of(others.begin(), others.end(), [&](const zanto::utils::UdpSocketInfo& o) {
            return o.inode == joinerInfo.inode && o.uid == joinerInfo.uid;
        });
    }
};

} // namespace

// Another user's joiner behind many of its sockets on the port's other addresses, bound after it
// so that they come first on the port's hash slot: named, and nothing else.
TEST(SocketOwner, NamesAJoinerBehindManySocketsOnThePortsOtherAddresses)
{
    JoinedPort port;
    ASSERT_TRUE(port.joiner.valid()) << std::strerror(errno);
    std::vector<UniqueFd> fillers;
    for (int i = 0; i < kFillers; ++i) {
        fillers.push_back(joinedSocket(fillerAddress(i, port.port)));
        ASSERT_TRUE(fillers.back().valid()) << "filler " << i << ": " << std::strerror(errno);
    }
    std::vector<zanto::utils::UdpSocketInfo> others;
    ASSERT_EQ(0, otherUdpReceivers(port.own.get(), others));
    EXPECT_EQ(described({port.joinerInfo}), described(others));
}

namespace {

// Another user's fillers on the port's other addresses, closed and bound again one after another
// without pause on a thread of their own: all bound, all closed, all bound again and so on, so
// that the count of sockets before the joiner on the port's hash slot runs through every number
// from kFillers to 0 and back. Each bind or close is a step; a listing awaits the next one.
class FillerChurn {
public:
    static constexpr unsigned kFailed = ~0U;

    explicit FillerChurn(int port) : thread_([this, port] { run(port); }) {}
    ~FillerChurn()
    {
        stop_ = true;
        thread_.join();
    }
    FillerChurn(const FillerChurn&) = delete;
    FillerChurn& operator=(const FillerChurn&) = delete;

    // The number of the steps done once there are more than `seen`, or kFailed.
    unsigned awaitStepAfter(unsigned seen)
    {
        steps_.wait(seen);
        return steps_.load();
    }
    // Why the churn ended, once awaitStepAfter gave kFailed.
    const std::string& failure() const { return failure_; }

private:
    void run(int port)
    {
        std::vector<UniqueFd> fillers(kFillers);
        while (!stop_) {
            for (int i = 0; i < kFillers && !stop_; ++i) {
                fillers[static_cast<size_t>(i)] = joinedSocket(fillerAddress(i, port));
                if (!fillers[static_cast<size_t>(i)].valid()) {
                    failure_ = "filler " + std::to_string(i) + ": " + std::strerror(errno);
                    steps_ = kFailed;
                    steps_.notify_all();
                    return;
                }
                step();
            }
            for (int i = kFillers - 1; i >= 0 && !stop_; --i) {
                fillers[static_cast<size_t>(i)].reset();
                step();
            }
        }
    }
    void step()
    {
        ++steps_;
        steps_.notify_all();
    }

    std::atomic<bool> stop_{false};
    std::atomic<unsigned> steps_{0};
    std::string failure_;
    std::thread thread_;
};

} // namespace

// The same while those sockets come and go without pause: no listing misses the joiner.
TEST(SocketOwner, NamesAJoinerInEveryListingWhileSocketsOnThePortsOtherAddressesComeAndGo)
{
    JoinedPort port;
    ASSERT_TRUE(port.joiner.valid()) << std::strerror(errno);
    FillerChurn churn(port.port);
    unsigned step = 0;
    while (step < kFillers) {
        step = churn.awaitStepAfter(step);
        ASSERT_NE(FillerChurn::kFailed, step) << churn.failure();
    }

    constexpr int kListings = 1000;
    const unsigned firstStep = step;
    int missed = 0;
    std::string firstMiss;
    std::vector<zanto::utils::UdpSocketInfo> others;
    for (int listing = 0; listing < kListings; ++listing) {
        step = churn.awaitStepAfter(step);
        ASSERT_NE(FillerChurn::kFailed, step) << churn.failure();
        ASSERT_EQ(0, otherUdpReceivers(port.own.get(), others)) << "listing " << listing;
        if (port.named(others)) continue;
        if (missed++ == 0)
            firstMiss = "listing " + std::to_string(listing) + " after step " + std::to_string(step) +
                        " gave " + described(others);
    }
    EXPECT_EQ(0, missed) << "the joiner (" << described({port.joinerInfo}) << ") was missed in " << missed
                         << " of " << kListings << " listings over " << step - firstStep
                         << " binds and closes; " << firstMiss;
}
