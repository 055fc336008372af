// The control thread, in the order a connection lives:
//   1. poll the listener, the stop and the command descriptors; commands without a connection
//      are dropped;
//   2. accept one client, TLS handshake (non-blocking, 10 s at most);
//   3. serve it: bytes read go to the ControlSession, commands and CONNECT notices from the
//      data side too, late key-change answers when due;
//   4. end: the data side is disarmed, close notify (or a reset for kick), back to 1.
#include "control_server.h"

#include "control_session.h"
#include "program_support.h"
#include "server_paths.h"
#include "server_session.h"

#include "core/cipher/cipher_algorithm.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace vpnserver {

using testprogram::printEvent;

namespace {

// Time-out of each poll inside handshake(); a single wait that runs longer ends the connection.
constexpr int kHandshakeTimeoutMs = 10000;
// Time-out of each wait in Connection::send while the socket is full; when it expires the link is
// marked broken.
constexpr int kWriteTimeoutMs = 10000;

// Reports the oldest queued OpenSSL error and then clears the whole queue, so the next report does
// not pick up leftovers; with an empty queue it gives "no details".
std::string tlsError()
{
    const unsigned long code = ERR_get_error();
    if (code == 0) return "no details";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    return text;
}

// The port is converted from network order; the address text stays "?" if inet_ntop fails.
std::string endpointText(const sockaddr_in& address)
{
    char text[INET_ADDRSTRLEN] = "?";
    ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

// The eventfds only wake poll: writes add to the counter, and being non-blocking keeps drains and
// wake-ups from ever stalling the thread.
int makeEventFd()
{
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
    return fd;
}

// Without EFD_SEMAPHORE one read returns the whole count and resets it to zero, so several
// wake-ups collapse into one; on a zero counter the read fails with EAGAIN, which is ignored.
void drainEventFd(int fd)
{
    std::uint64_t value = 0;
    (void)!::read(fd, &value, sizeof value);
}

// Waits until fd is ready for events; false on stop, time-out or error.
bool waitFor(int fd, short events, int stopFd, int timeoutMs)
{
    pollfd fds[2] = {{fd, events, 0}, {stopFd, POLLIN, 0}};
    for (;;) {
        const int ready = ::poll(fds, 2, timeoutMs);
        if (ready < 0 && errno == EINTR) continue;
        // Zero means time-out; a readable stopFd wins even when fd is ready too. EINTR restarts
        // the wait with the full time-out.
        if (ready <= 0 || fds[1].revents) return false;
        return true;
    }
}

// The server's TLS handshake on a non-blocking socket; false (after an event line) when it
// fails, takes too long or the server stops.
bool handshake(SSL* ssl, int fd, int stopFd)
{
    for (;;) {
        const int result = SSL_accept(ssl);
        if (result == 1) return true;
        const int kind = SSL_get_error(ssl, result);
        // Only WANT_READ and WANT_WRITE can be retried by waiting on the socket; any other result
        // ends the handshake.
        const short events = kind == SSL_ERROR_WANT_READ ? POLLIN : kind == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
        if (events == 0) {
            printEvent("control error: TLS handshake failed: %s", tlsError().c_str());
            return false;
        }
        if (!waitFor(fd, events, stopFd, kHandshakeTimeoutMs)) {
            printEvent("control error: TLS handshake not finished");
            return false;
        }
    }
}

// The data side of a login: the tunnel's ServerSession.
class SessionDataSide : public control::DataSide {
public:
    explicit SessionDataSide(ServerSession& session) : session_(session) {}

    void arm(const vpncore::Secret& secret, std::uint8_t slot, const std::vector<std::uint8_t>& block,
             std::uint8_t version) override
    {
        // Always AES-GCM: ControlSession refuses any other cipher type before arming. block is the
        // 19-byte lengths-and-key block.
        CipherSettings settings;
        settings.type = vpncore::kCipherAesGcm;
        settings.keyBlob = block;
        settings.slot = slot;
        settings.version = version;
        session_.arm(secret, std::move(settings));
        // armed_ makes disarm print "session ended" only for a connection that logged in, and only
        // once.
        armed_ = true;
    }
    bool installKey(std::uint8_t slot, const std::vector<std::uint8_t>& block) override
    {
        return session_.installKey(slot, block);
    }
    bool usePrimary(std::uint8_t slot) override { return session_.setPrimary(slot); }
    void disarm() override
    {
        session_.disarm();
        if (armed_) printEvent("session ended");
        armed_ = false;
    }

private:
    ServerSession& session_;
    bool armed_ = false;
};

} // namespace

// One TLS connection as the session's link: whole writes, waiting while the socket is full.
class ControlServer::Connection : public control::ControlLink {
public:
    Connection(SSL* ssl, int fd, int stopFd) : ssl_(ssl), fd_(fd), stopFd_(stopFd) {}

    bool send(const std::vector<std::uint8_t>& bytes) override
    {
        // Once broken, every later send fails at once without touching TLS, so the session ends on
        // its next write.
        if (broken_) return false;
        for (;;) {
            // Without partial-write mode SSL_write reports either the whole buffer or a failure; a
            // retry after WANT_WRITE passes the same bytes, and the context's moving-buffer mode
            // tolerates a different address.
            const int written = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
            if (written > 0) return true;
            const int kind = SSL_get_error(ssl_, written);
            const short events = kind == SSL_ERROR_WANT_WRITE ? POLLOUT : kind == SSL_ERROR_WANT_READ ? POLLIN : 0;
            if (events == 0 || !waitFor(fd_, events, stopFd_, kWriteTimeoutMs)) {
                // Clears the queue so this failure's errors do not show up in a later tlsError().
                ERR_clear_error();
                broken_ = true;
                return false;
            }
        }
    }
    bool broken() const { return broken_; }
    void setBroken() { broken_ = true; }

private:
    SSL* ssl_;
    int fd_;
    int stopFd_;
    bool broken_ = false;
};

ControlServer::ControlServer(const control::ControlOptions& options, ServerSession& session,
                             const sockaddr_in& address)
    : options_(options), session_(session)
{
    context_ = SSL_CTX_new(TLS_server_method());
    if (!context_) throw std::runtime_error("TLS context: " + tlsError());
    SSL_CTX_set_mode(context_, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (SSL_CTX_use_certificate_chain_file(context_, options.certFile.c_str()) != 1)
        throw std::runtime_error("certificate " + options.certFile + ": " + tlsError());
    if (SSL_CTX_use_PrivateKey_file(context_, options.keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(context_) != 1)
        throw std::runtime_error("private key " + options.keyFile + ": " + tlsError());

    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    const int on = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on); // restarts while TIME_WAIT lasts
    // Backlog of 8, though serve() handles one client at a time on the same thread; others wait in
    // the backlog until the current connection ends.
    if (::bind(listenFd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0 ||
        ::listen(listenFd_, 8) < 0)
        throw std::runtime_error("TCP listener at " + endpointText(address) + ": " + std::strerror(errno));
    stopFd_ = makeEventFd();
    commandFd_ = makeEventFd();
    connectFd_ = makeEventFd();
    // The data side writes connectFd_ on each CONNECT; the destructor resets this to -1 before the
    // descriptor is closed.
    session_.setConnectNotifier(connectFd_);
}

ControlServer::~ControlServer()
{
    // Joins the thread first, so nothing polls the descriptors closed below.
    stop();
    session_.setConnectNotifier(-1);
    for (int fd : {listenFd_, stopFd_, commandFd_, connectFd_})
        if (fd >= 0) ::close(fd);
    SSL_CTX_free(context_);
}

void ControlServer::start()
{
    thread_ = std::thread([this] { run(); });
}

void ControlServer::stop()
{
    // A no-op when never started or already joined. The stop eventfd is never drained, so once
    // written it keeps every later poll awake.
    if (!thread_.joinable()) return;
    const std::uint64_t one = 1;
    (void)!::write(stopFd_, &one, sizeof one);
    thread_.join();
}

bool ControlServer::command(const std::string& line)
{
    // The word is checked on the caller's thread, so an unknown line is reported false at once
    // instead of being queued.
    if (!control::ControlSession::isCommand(line)) return false;
    {
        std::lock_guard guard(commandLock_);
        commands_.push_back(line);
    }
    const std::uint64_t one = 1;
    (void)!::write(commandFd_, &one, sizeof one);
    return true;
}

std::deque<std::string> ControlServer::takeCommands()
{
    // Draining before taking the queue means a line pushed afterwards leaves the eventfd set and
    // is picked up on the next wake; draining after the take could swallow that wake.
    drainEventFd(commandFd_);
    std::lock_guard guard(commandLock_);
    return std::exchange(commands_, {});
}

void ControlServer::run()
{
    for (;;) {
        pollfd fds[3] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}, {commandFd_, POLLIN, 0}};
        const int ready = ::poll(fds, 3, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) {
            printEvent("error: poll: %s", std::strerror(errno));
            return;
        }
        // Stop is checked first, so queued commands are not reported as dropped on the way out.
        if (fds[1].revents) return;
        if (fds[2].revents) {
            for (const std::string& line : takeCommands())
                printEvent("no control connection: '%s' dropped", line.c_str());
        }
        if (fds[0].revents) {
            sockaddr_in peer{};
            socklen_t length = sizeof peer;
            // Non-blocking because the handshake and the read loop rely on WANT_READ/WANT_WRITE; a
            // failed accept just returns to poll.
            const int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &length,
                                     SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) continue;
            // Runs on this thread, so the listener is not polled again until the connection ends.
            serve(fd, peer);
        }
    }
}

void ControlServer::serve(int fd, const sockaddr_in& peer)
{
    printEvent("control connection from %s", endpointText(peer).c_str());
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    SSL* ssl = SSL_new(context_);
    if (!ssl || SSL_set_fd(ssl, fd) != 1) {
        printEvent("control error: TLS handle: %s", tlsError().c_str());
        SSL_free(ssl);
        ::close(fd);
        return;
    }

    // On a failed handshake end stays Abort and the loop is skipped, so the common ending below
    // resets the connection.
    const bool handshaken = handshake(ssl, fd, stopFd_);
    // Built even when the handshake failed, so data.disarm() below always runs.
    SessionDataSide data(session_);
    Connection link(ssl, fd, stopFd_);
    control::ControlSession session(options_, link, data);
    using End = control::ControlSession::End;
    End end = End::Abort;
    if (handshaken) {
        printEvent("control TLS established");
        // A CONNECT from a previous connection's login must not count as this login's.
        drainEventFd(connectFd_); // notices of an earlier login
        bool running = true;
        while (running) {
            const auto due = session.nextDueMs();
            const std::uint64_t now = steadyMs();
            // No pending acknowledgement waits forever; an overdue one gives 0. Example: due at
            // 1500 ms, now 1200 ms, so poll waits 300 ms.
            const int timeout = !due ? -1 : *due > now ? static_cast<int>(*due - now) : 0;
            pollfd fds[4] = {{fd, POLLIN, 0}, {stopFd_, POLLIN, 0}, {commandFd_, POLLIN, 0}, {connectFd_, POLLIN, 0}};
            const int ready = ::poll(fds, 4, timeout);
            // An EINTR leaves ready negative, so no branch below runs, but runDue still does.
            if (ready < 0 && errno != EINTR) {
                printEvent("error: poll: %s", std::strerror(errno));
                break;
            }
            if (ready > 0 && fds[1].revents) {
                end = End::Close;
                break;
            }
            if (ready > 0 && fds[3].revents) {
                drainEventFd(connectFd_);
                session.clientConnected();
            }
            if (ready > 0 && fds[2].revents) {
                for (const std::string& line : takeCommands())
                    if (session.end() == End::None) session.command(line, steadyMs());
            }
            if (ready > 0 && fds[0].revents) {
                std::uint8_t buffer[16384];
                // Reads until WANT_READ because TLS may already hold decrypted bytes that poll
                // would not report; stops as soon as the session ends.
                while (session.end() == End::None) {
                    const int got = SSL_read(ssl, buffer, sizeof buffer);
                    if (got > 0) {
                        session.receive(buffer, static_cast<std::size_t>(got), steadyMs());
                        continue;
                    }
                    const int kind = SSL_get_error(ssl, got);
                    if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) break;
                    if (kind == SSL_ERROR_ZERO_RETURN) {
                        printEvent("control connection closed by the client");
                        end = End::Close;
                    } else {
                        printEvent("control connection lost: %s", tlsError().c_str());
                        // Marked broken so the ending skips SSL_shutdown on a dead connection.
                        link.setBroken();
                        end = End::Abort;
                    }
                    running = false;
                    break;
                }
            }
            // Runs on every wake, including the poll time-out set from nextDueMs().
            session.runDue(steadyMs());
            if (session.end() != End::None) {
                end = session.end();
                running = false;
            }
        }
    }

    // Always disarms, even without a login; SessionDataSide prints only if it was armed.
    data.disarm();
    // Close on a usable link sends close notify; Abort sets a zero linger so close() sends a TCP
    // reset; Close on a broken link just closes.
    if (end == End::Close && !link.broken()) {
        SSL_shutdown(ssl); // our close notify; the client's is not awaited
    } else if (end == End::Abort) {
        const linger reset{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    // Leaves no errors from shutdown or reading behind for the next connection's reports.
    ERR_clear_error();
    SSL_free(ssl);
    ::close(fd);
    printEvent("control connection ended");
}

} // namespace vpnserver
