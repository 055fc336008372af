/*
 * Exercises passed_sockets against real kernel objects: loopback sockets, descriptors duplicated
 * to fixed numbers, and a traced child held at a system call. The first two tests run a table of
 * rows through one function each and check the result, the exact error text and the state of the
 * descriptors. The third lets another user's socket join a port at the last moment the takeover
 * allows it, then checks that the takeover names it and that nothing joins afterwards. The
 * expected strings rebuild the texts of describe and wantedText, so wording changes there must be
 * repeated here.
 */
#include "utils/sys/passed_sockets.h"
#include "utils/sys/shared_port_test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using zanto::utils::UniqueFd;
using zanto::utils::WantedSocket;

bool descriptorOpen(int fd)
{
    return fcntl(fd, F_GETFD) != -1;
}

// The address and port are both put in network order, as bind and the comparisons in
// matchPassedSockets expect.
sockaddr_in loopbackAt(uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

// A socket of the type on 127.0.0.1:port (0: any free port), listening when listen is set.
UniqueFd boundTestSocket(int type, uint16_t port, bool listen = true, bool reuse = false)
{
    UniqueFd fd(socket(AF_INET, type | SOCK_CLOEXEC, 0));
    EXPECT_TRUE(fd.valid());
    const int on = 1;
    // With reuse, SO_REUSEADDR is set before bind, which lets a second datagram socket join a port
    // already in use.
    if (reuse) setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address = loopbackAt(port);
    EXPECT_EQ(bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << strerror(errno);
    if (type == SOCK_STREAM && listen) {
        EXPECT_EQ(::listen(fd.get(), 1), 0);
    }
    return fd;
}

uint16_t boundPortOf(const UniqueFd& fd)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// Puts the variables as a service manager would (nullopt: unset).
void setListenVariables(std::optional<std::string> pid, std::optional<std::string> count)
{
    const auto put = [](const char* name, const std::optional<std::string>& value) {
        if (value)
            setenv(name, value->c_str(), 1);
        else
            unsetenv(name);
    };
    put("LISTEN_PID", pid);
    put("LISTEN_FDS", count);
    // LISTEN_FDNAMES is always set so that each row also checks it is unset afterwards.
    setenv("LISTEN_FDNAMES", "rpc:updates", 1);
}

TEST(PassedSockets, TakesOnlyWhatWasPassedToThisProcessAndClearsTheVariablesAlways)
{
    // Descriptors 200 and 201 stand for 3 and 4, which the test program may use itself.
    constexpr int kFirst = 200;
    // Only inequality with our pid matters here, not whether that process exists.
    const std::string self = std::to_string(getpid());
    const std::string other = std::to_string(getpid() + 1);
    struct Row {
        const char* name;
        std::optional<std::string> pid;
        std::optional<std::string> count;
        int opened;            // descriptors made from kFirst on
        bool closedIfNotTaken; // ours but unusable: closed; another's or unknown: left alone
        bool passed;
        size_t taken;
        const char* error;
    };
    const Row rows[] = {
        {"two for us", self, "2", 2, false, true, 2, ""},
        {"for another process", other, "2", 2, false, false, 0, ""},
        {"no LISTEN_PID", std::nullopt, "2", 2, false, false, 0, ""},
        {"LISTEN_PID not a number", self + "x", "2", 2, false, false, 0, ""},
        {"none for us", self, "0", 0, false, true, 0, ""},
        {"count not a number", self, "two", 2, false, true, 0, "LISTEN_FDS is not a count of descriptors"},
        {"no count", self, std::nullopt, 2, false, true, 0, "LISTEN_FDS is not a count of descriptors"},
        {"more than are open", self, "3", 2, true, true, 0, "descriptor 202 of the 3 passed is not open"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts with 200 to 202 closed, which also proves the previous row cleaned up.
        ASSERT_FALSE(descriptorOpen(kFirst) || descriptorOpen(kFirst + 1) || descriptorOpen(kFirst + 2));
        for (int i = 0; i < row.opened; ++i) {
            // After dup2, made's destructor closes the original, so only the fixed-number copy
            // stays open, without close-on-exec.
            UniqueFd made(socket(AF_INET, SOCK_DGRAM, 0)); // without close-on-exec, as passed
            ASSERT_EQ(dup2(made.get(), kFirst + i), kFirst + i);
        }
        setListenVariables(row.pid, row.count);

        // getpid() and kFirst are passed explicitly so the rows' pid strings and the descriptor
        // numbers line up.
        zanto::utils::PassedSockets taken = zanto::utils::takePassedSockets(getpid(), kFirst);

        EXPECT_EQ(taken.passed, row.passed);
        EXPECT_EQ(taken.error, row.error);
        ASSERT_EQ(taken.fds.size(), row.taken);
        for (size_t i = 0; i < row.taken; ++i) {
            EXPECT_EQ(taken.fds[i].get(), kFirst + static_cast<int>(i));
            EXPECT_NE(fcntl(taken.fds[i].get(), F_GETFD) & FD_CLOEXEC, 0) << "a child would inherit it";
        }
        for (const char* name : {"LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES"})
            EXPECT_EQ(getenv(name), nullptr) << name << "=" << getenv(name);
        for (int i = 0; i < row.opened; ++i) {
            // Only descriptors beyond those handed over are checked. Rows that were ours but
            // unusable must have closed them; the other rows must have left them open.
            if (static_cast<size_t>(i) >= row.taken) {
                EXPECT_EQ(descriptorOpen(kFirst + i), !row.closedIfNotTaken) << kFirst + i;
            }
        }
        // Clearing fds closes the taken descriptors, and the closes after it cover the rest, so
        // the check at the top holds for the next row.
        taken.fds.clear();
        for (int i = 0; i < row.opened; ++i)
            close(kFirst + i);
    }
}

TEST(PassedSockets, FindsTheWantedSocketsInAnyOrderAndRefusesEveryOtherDescriptor)
{
    // Pairs on one port each, as a service manager binds them (another test may hold many UDP ports).
    const auto [streamFd, datagramFd] = zt::test::tcpAndUdpOnOnePort(true);
    ASSERT_GE(streamFd, 0);
    UniqueFd stream(streamFd);
    UniqueFd datagram(datagramFd);
    const uint16_t port = boundPortOf(stream);
    const auto [otherStreamFd, otherDatagramFd] = zt::test::tcpAndUdpOnOnePort();
    ASSERT_GE(otherStreamFd, 0);
    UniqueFd otherStream(otherStreamFd);
    UniqueFd otherDatagram(otherDatagramFd);
    const uint16_t otherPort = boundPortOf(otherStream);
    UniqueFd notListening = boundTestSocket(SOCK_STREAM, 0, false);
    // This is bound with SO_REUSEADDR to datagram's port, so it describes identically and matches
    // the same wanted entry, as the "twice" row needs.
    UniqueFd secondDatagram = boundTestSocket(SOCK_DGRAM, port, true, true); // shares the port
    int pipeEnds[2];
    ASSERT_EQ(pipe2(pipeEnds, O_CLOEXEC), 0);
    UniqueFd pipeRead(pipeEnds[0]), pipeWrite(pipeEnds[1]);

    // The order here, stream then datagram, fixes the order of found and of the alternatives in
    // notWanted.
    const WantedSocket wanted[] = {{SOCK_STREAM, loopbackAt(port)}, {SOCK_DGRAM, loopbackAt(port)}};
    const std::string at = "127.0.0.1:" + std::to_string(port);
    const std::string elsewhere = "127.0.0.1:" + std::to_string(otherPort);
    const std::string notWanted =
        ", not a stream socket listening on " + at + " or a datagram socket on " + at;
    struct Row {
        const char* name;
        std::vector<const UniqueFd*> passed;
        std::string error; // empty: found
    };
    // Each error names only the first offending descriptor, because matching stops there; in the
    // pipe row the datagram socket after it is never examined. With nothing passed, the stream
    // socket is reported because it comes first in wanted.
    const Row rows[] = {
        {"stream, datagram", {&stream, &datagram}, ""},
        {"datagram, stream", {&datagram, &stream}, ""},
        {"a datagram socket where the stream belongs",
         {&otherDatagram, &datagram},
         "passed descriptor " + std::to_string(otherDatagram.get()) + " is a datagram socket on " +
             elsewhere + notWanted},
        {"the stream on another port",
         {&otherStream, &datagram},
         "passed descriptor " + std::to_string(otherStream.get()) + " is a stream socket on " + elsewhere +
             notWanted},
        {"the datagram socket missing",
         {&stream},
         "no datagram socket on " + at + " was passed (1 descriptor)"},
        {"nothing", {}, "no stream socket listening on " + at + " was passed (0 descriptors)"},
        {"a stream socket that does not listen",
         {&stream, &datagram, &notListening},
         "passed descriptor " + std::to_string(notListening.get()) + " is a stream socket on 127.0.0.1:" +
             std::to_string(boundPortOf(notListening)) + " that does not listen" + notWanted},
        {"the datagram socket twice",
         {&stream, &datagram, &secondDatagram},
         "passed descriptor " + std::to_string(secondDatagram.get()) + " is a datagram socket on " + at +
             ", as is passed descriptor " + std::to_string(datagram.get())},
        {"a pipe",
         {&stream, &pipeRead, &datagram},
         "passed descriptor " + std::to_string(pipeRead.get()) + " is no socket" + notWanted},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The descriptors as the caller owns them; released again, the fixtures keep them.
        std::vector<UniqueFd> fds;
        // These UniqueFds wrap the fixtures' numbers without duplicating them. The release below
        // keeps their destructors from closing descriptors the fixtures still own.
        for (const UniqueFd* fd : row.passed)
            fds.emplace_back(fd->get());
        std::vector<int> found;
        std::string error;
        const bool matched = zanto::utils::matchPassedSockets(fds, wanted, found, error);
        for (UniqueFd& fd : fds)
            fd.release();
        EXPECT_EQ(matched, row.error.empty());
        EXPECT_EQ(error, row.error);
        if (matched) {
            // Whatever the order passed, found follows the order of wanted.
            EXPECT_EQ(found, (std::vector<int>{stream.get(), datagram.get()}));
        }
    }
}

// Whether a traced child is entering setsockopt of SOL_SOCKET's option with the value; each
// setsockopt call is added to `seen`.
bool isSetsockopt(const zt::test::SyscallEntry& call, int option, int value, std::string& seen)
{
    if (call.number != SYS_setsockopt) return false;
    int given = -1;
    iovec local{&given, sizeof given};
    // args[3] is the option-value pointer, which points into the child's memory, so it is read
    // with process_vm_readv.
    iovec remote{reinterpret_cast<void*>(call.args[3]), sizeof given};
    // A failed or short read leaves -1, which never equals the 0 this test looks for, so such a
    // call is recorded but never chosen.
    if (process_vm_readv(call.child, &local, 1, &remote, 1, 0) != sizeof given) given = -1;
    seen += " (level " + std::to_string(call.args[1]) + ", option " + std::to_string(call.args[2]) +
            ", value " + std::to_string(given) + ")";
    return call.args[1] == SOL_SOCKET && call.args[2] == static_cast<unsigned>(option) && given == value;
}

// The takeover turns SO_REUSEADDR off before it lists the port's sockets: another user's socket
// that joins the port at the last moment SO_REUSEADDR allows it, while the takeover stands at the
// entry of that setsockopt, is named; after the takeover, no socket can join.
TEST(PassedSockets, TheTakeoverNamesASocketThatJoinedAsItTurnedSoReuseAddrOff)
{
    // own plays the passed datagram socket: SO_REUSEADDR on, as the manager leaves it, on a free
    // port.
    UniqueFd own = boundTestSocket(SOCK_DGRAM, 0, true, true);
    const uint16_t port = boundPortOf(own);
    UniqueFd joiner;
    int joinError = 0;
    std::string calls;
    // The takeover's result comes back in answer. The third function binds the joiner while the
    // takeover is held at the setsockopt that turns SO_REUSEADDR off.
    const std::optional<std::string> answer = zt::test::runStoppedAtSyscall(
        [&] { return zanto::utils::takeUpdateSocket(own.get()); },
        [&](const zt::test::SyscallEntry& call) { return isSetsockopt(call, SO_REUSEADDR, 0, calls); },
        [&] {
            joiner = zanto::utils::test::joinedSocket(loopbackAt(port));
            // errno is saved at once so the assertion below can report why the bind failed.
            joinError = errno;
        });
    // Without an answer, calls lists the setsockopt calls seen, showing whether the stop was
    // missed.
    ASSERT_TRUE(answer) << "the takeover's setsockopt calls:" << (calls.empty() ? " none" : calls);
    ASSERT_TRUE(joiner.valid()) << "the joiner could not bind 127.0.0.1:" << port << ": "
                                << strerror(joinError);
    const std::string at = std::to_string(port);
    // The joiner is the only other socket on the port, so the list has one entry, ending in ';'.
    EXPECT_EQ("other sockets share the datagram socket's port " + at +
                  " and could take what is sent to it or send as it: uid " +
                  std::to_string(zanto::utils::test::otherUser()) + " inode " +
                  std::to_string(zanto::utils::test::inodeOf(joiner.get())) +
                  "; root finds their processes with ss -uapn 'sport = :" + at +
                  "', ends them and restarts the service",
              *answer);

    // With own's SO_REUSEADDR now off, a new socket on the port must be refused with EADDRINUSE.
    const UniqueFd late = zanto::utils::test::joinedSocket(loopbackAt(port));
    const int lateError = errno;
    EXPECT_FALSE(late.valid()) << "a socket joined after the takeover";
    EXPECT_EQ(EADDRINUSE, lateError) << strerror(lateError);
}

} // namespace
