/*
 * Takes the descriptors a service manager passed at exec and checks them against the sockets the
 * program would bind itself. takePassedSockets reads and always unsets the LISTEN_* variables and
 * owns each passed descriptor in a UniqueFd. matchPassedSockets asks the kernel what each
 * descriptor is, through describe, and assigns it to one wanted socket. The anonymous-namespace
 * helpers build the texts that make up the errors, so their wording is what callers and tests see.
 */
#include "utils/sys/passed_sockets.h"

#include "utils/sys/socket_owner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace zanto::utils {
namespace {

// A service manager passes far fewer; a larger count is a broken variable, not descriptors.
constexpr long kMostPassedFds = 1024;

// Parses a whole non-negative decimal; null, empty, trailing text, a negative value or overflow
// give nullopt. For example, "12x" stops from_chars at 'x', so stop != end, and "-1" parses but is
// negative.
std::optional<long> decimal(const char* text)
{
    if (text == nullptr || *text == '\0') return std::nullopt;
    long value = 0;
    const char* end = text + std::strlen(text);
    const auto [stop, failure] = std::from_chars(text, end, value);
    if (failure != std::errc() || stop != end || value < 0) return std::nullopt;
    return value;
}

std::string typeName(int type)
{
    if (type == SOCK_STREAM) return "stream socket";
    if (type == SOCK_DGRAM) return "datagram socket";
    return "socket of type " + std::to_string(type);
}

std::string addressText(const sockaddr_in& address)
{
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

std::string wantedText(const WantedSocket& wanted)
{
    return "a " + typeName(wanted.type) + (wanted.type == SOCK_STREAM ? " listening" : "") + " on " +
           addressText(wanted.address);
}

// What a passed descriptor is, and which wanted socket (index), if any.
struct Described {
    std::string text;
    int match = -1;
};

// Asks the kernel in stages for the type, the bound address and, for stream sockets, whether it
// listens. The first stage that fails or rules the descriptor out returns with match still -1, so
// only a listening stream socket or a datagram socket on IPv4 can match.
Described describe(int fd, std::span<const WantedSocket> wanted)
{
    int type = 0;
    socklen_t length = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0)
        return {errno == ENOTSOCK
                    ? "no socket"
                    : std::string("a descriptor whose type is unknown (") + std::strerror(errno) + ")"};
    sockaddr_storage bound{};
    length = sizeof bound;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0)
        return {"a " + typeName(type) + " whose address is unknown (" + std::strerror(errno) + ")"};
    if (bound.ss_family != AF_INET)
        return {"a " + typeName(type) + " of address family " + std::to_string(bound.ss_family)};
    sockaddr_in address{};
    std::memcpy(&address, &bound, sizeof address);
    Described described{"a " + typeName(type) + " on " + addressText(address)};
    int listening = 0;
    length = sizeof listening;
    if (type == SOCK_STREAM &&
        (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || !listening)) {
        described.text += " that does not listen";
        return described;
    }
    // Type, address and port must all agree. With no break, the last matching entry wins if wanted
    // lists one twice.
    for (size_t i = 0; i < wanted.size(); ++i) {
        if (wanted[i].type == type && wanted[i].address.sin_addr.s_addr == address.sin_addr.s_addr &&
            wanted[i].address.sin_port == address.sin_port)
            described.match = static_cast<int>(i);
    }
    return described;
}

} // namespace

PassedSockets takePassedSockets(pid_t self, int firstFd)
{
    PassedSockets result;
    const char* pidText = getenv("LISTEN_PID");
    const char* countText = getenv("LISTEN_FDS");
    const std::optional<long> pid = decimal(pidText);
    const std::optional<long> count = decimal(countText);
    // Only a LISTEN_PID equal to self counts. A missing or malformed value, or another pid, leaves
    // passed false and every descriptor untouched.
    result.passed = pidText != nullptr && pid && *pid == self;
    // Unset whoever they were for: a child of ours must never take them for its own.
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_FDNAMES");
    if (!result.passed) return result;
    // Counts above kMostPassedFds are refused before the loop, which also keeps firstFd + count
    // within int.
    if (!count || *count > kMostPassedFds) {
        result.error = "LISTEN_FDS is not a count of descriptors";
        return result;
    }
    std::vector<UniqueFd> fds;
    // Each descriptor is owned as soon as it proves open. An early return therefore destroys fds,
    // closing the ones already taken. With firstFd 3, count 3 and only 3 and 4 open, 3 and 4 are
    // closed and the error names 5.
    for (int fd = firstFd; fd < firstFd + static_cast<int>(*count); ++fd) {
        const int flags = fcntl(fd, F_GETFD);
        if (flags < 0) {
            result.error = "descriptor " + std::to_string(fd) + " of the " + std::to_string(*count) +
                           " passed is not open";
            return result; // fds closes what it took already
        }
        fds.emplace_back(fd);
        // Passed descriptors arrive without close-on-exec; setting it keeps them out of any
        // program this process execs.
        if ((flags & FD_CLOEXEC) == 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
    result.fds = std::move(fds);
    return result;
}

bool matchPassedSockets(std::span<const UniqueFd> fds, std::span<const WantedSocket> wanted,
                        std::vector<int>& found, std::string& error)
{
    found.assign(wanted.size(), -1);
    for (const UniqueFd& passed : fds) {
        const Described described = describe(passed.get(), wanted);
        const std::string what =
            "passed descriptor " + std::to_string(passed.get()) + " is " + described.text;
        if (described.match < 0) {
            // Joins every wanted socket as " A", " A or B" or " A, B or C", depending on how many
            // there are.
            error = what + ", not";
            for (size_t i = 0; i < wanted.size(); ++i)
                error += (i == 0 ? " " : i + 1 == wanted.size() ? " or " : ", ") + wantedText(wanted[i]);
            return false;
        }
        int& slot = found[static_cast<size_t>(described.match)];
        // A second descriptor matching the same wanted socket is refused, naming the one that
        // filled the slot first.
        if (slot >= 0) {
            error = what + ", as is passed descriptor " + std::to_string(slot);
            return false;
        }
        slot = passed.get();
    }
    // This is reached only when every passed descriptor matched, so a remaining -1 means a wanted
    // socket was not passed. substr(2) drops wantedText's "a " after "no ".
    for (size_t i = 0; i < wanted.size(); ++i) {
        if (found[i] < 0) {
            error = "no " + wantedText(wanted[i]).substr(2) + " was passed (" + std::to_string(fds.size()) +
                    " descriptor" + (fds.size() == 1 ? "" : "s") + ")";
            return false;
        }
    }
    return true;
}

std::string takeUpdateSocket(int fd)
{
    const int off = 0;
    // This is done before the port is searched. Once SO_REUSEADDR is off, no new socket can join,
    // so the search sees every socket that joined up to that moment.
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &off, sizeof off) != 0)
        return std::string("SO_REUSEADDR cannot be turned off on the datagram socket: ") + std::strerror(errno);
    std::vector<UdpSocketInfo> others;
    if (const int failure = otherUdpReceivers(fd, others); failure != 0)
        return std::string("the datagram socket's port cannot be checked for other sockets: ") + std::strerror(failure);
    if (others.empty()) return {};
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
    const std::string port = std::to_string(ntohs(bound.sin_port));
    std::string reason = "other sockets share the datagram socket's port " + port +
                         " and could take what is sent to it or send as it:";
    for (const UdpSocketInfo& other : others)
        reason += " uid " + std::to_string(other.uid) + " inode " + std::to_string(other.inode) + ",";
    // Turns the comma after the last entry into a semicolon; others is not empty here. One socket
    // of uid 1001 and inode 77 gives ": uid 1001 inode 77; root finds ...".
    reason.back() = ';';
    return reason + " root finds their processes with ss -uapn 'sport = :" + port + "', ends them and restarts the service";
}

} // namespace zanto::utils
