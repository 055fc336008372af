#include "tunnelsvc/src/service/standby.h"

#include "tunnelsvc/src/service/global_data.h"

#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace tunnelsvc {
namespace {

constexpr unsigned kEventInfo = 2;
// Datagrams read per wake-up; the next poll finds the rest, so a flood cannot hold the loop.
constexpr int kDatagramsPerWake = 64;

enum class Kind { Listening, Datagram, Other };

Kind kindOf(int fd)
{
    int type = 0;
    socklen_t length = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0) return Kind::Other;
    if (type == SOCK_DGRAM) return Kind::Datagram;
    int listening = 0;
    length = sizeof listening;
    if (type == SOCK_STREAM && getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 &&
        listening)
        return Kind::Listening;
    return Kind::Other;
}

// Accepts one connection and closes it. False when the socket cannot be served any more.
bool closeOneConnection(int fd)
{
    const int connection = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (connection >= 0) {
        close(connection);
        return true;
    }
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED;
}

// Reads the waiting datagrams away. False when the socket cannot be served any more.
bool discardDatagrams(int fd)
{
    for (int i = 0; i < kDatagramsPerWake; ++i) {
        char byte;
        if (recv(fd, &byte, sizeof byte, MSG_DONTWAIT | MSG_TRUNC) >= 0) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        // An error that a datagram sent earlier brought back is taken off the socket by this
        // read; anything else ends the serving of the socket.
        if (errno != EINTR && errno != ECONNREFUSED && errno != EHOSTUNREACH && errno != ENETUNREACH)
            return false;
    }
    return true;
}

// The stop signals, blocked and read from a descriptor, for a standby before the signal handlers.
class StopSignals {
public:
    // False with the reason in `error` when they cannot be taken.
    bool take(std::string& error)
    {
        sigset_t set;
        sigemptyset(&set);
        for (const int signal : {SIGINT, SIGTERM, SIGQUIT, SIGHUP}) sigaddset(&set, signal);
        if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0) {
            error = std::string("sigprocmask: ") + std::strerror(errno);
            return false;
        }
        fd_ = zanto::utils::UniqueFd{signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK)};
        if (fd_.get() < 0) {
            error = std::string("signalfd: ") + std::strerror(errno);
            return false;
        }
        return true;
    }
    int fd() const { return fd_.get(); }
    // Reads what arrived; true when it holds a stop signal.
    bool stopped()
    {
        signalfd_siginfo info;
        bool stop = false;
        while (read(fd_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info))
            stop = stop || info.ssi_signo != SIGHUP;
        return stop;
    }

private:
    zanto::utils::UniqueFd fd_;
};

} // namespace

void standByUntilStopped(std::span<const zanto::utils::UniqueFd> sockets)
{
    GlobalData& g = globalData();
    std::vector<pollfd> entries;
    std::vector<Kind> kinds;
    for (const zanto::utils::UniqueFd& socket : sockets) {
        const Kind kind = kindOf(socket.get());
        if (kind == Kind::Other) continue;
        // systemd binds with SO_REUSEADDR: off, no other socket joins the port while it stands
        // by (the start that failed may not have taken the socket yet).
        const int off = 0;
        if (kind == Kind::Datagram && setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &off, sizeof off) != 0)
            showError(("tunnelsvc: SO_REUSEADDR cannot be turned off on the datagram socket: " +
                       std::string(std::strerror(errno)))
                          .c_str());
        entries.push_back({socket.get(), POLLIN, 0});
        kinds.push_back(kind);
    }
    StopSignals ownSignals;
    const bool handlers = signalHandlersInstalled();
    if (!handlers) {
        std::string error;
        if (!ownSignals.take(error)) {
            showError(("tunnelsvc: cannot stand by: " + error).c_str());
            return;
        }
        entries.push_back({ownSignals.fd(), POLLIN, 0});
    }
    // Dropped by the logs when they are not open.
    g.logs.logdbg(kEventInfo, "Standing by until stopped: connections to the RPC port are closed at once.");
    showError("Standing by until stopped; restart the service once the cause is gone.");
    while (!g.stopFlag.load()) {
        if (handlers) {
            waitForSignal(-1, entries);
        } else {
            for (pollfd& entry : entries) entry.revents = 0;
            if (poll(entries.data(), entries.size(), -1) < 0 && errno != EINTR) {
                showError(("tunnelsvc: cannot stand by: poll: " + std::string(std::strerror(errno))).c_str());
                return;
            }
            if (entries.back().revents != 0 && ownSignals.stopped()) return;
        }
        for (size_t i = 0; i < kinds.size(); ++i) {
            pollfd& entry = entries[i];
            if (entry.fd < 0 || entry.revents == 0) continue;
            const bool served =
                (entry.revents & POLLNVAL) == 0 &&
                (kinds[i] == Kind::Listening ? closeOneConnection(entry.fd) : discardDatagrams(entry.fd));
            if (!served) {
                // Left pending from now on: polling it again would only spin.
                g.logs.logerr("main", "Standby: socket %d is no longer served (%s).", entry.fd,
                              (entry.revents & POLLNVAL) != 0 ? "not open" : std::strerror(errno));
                entry.fd = -1;
            }
        }
    }
}

} // namespace tunnelsvc
