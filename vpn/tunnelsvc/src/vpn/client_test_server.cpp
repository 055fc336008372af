/*
 * Runs the server half of the client's control protocol on loopback for tests. ScriptedServer
 * binds a kernel-chosen port and accepts one connection on a background thread. It then either
 * hands the raw descriptor to a RawScript, or completes a TLS handshake with the test PKI and
 * hands a ServerPeer to a Script. ServerPeer frames are a 'Z' marker, a little-endian 16-bit
 * length that counts the 4 header bytes, a type and the payload. TricklingServer uses
 * ScriptedServer to hold the client in one step, sharing a mutex and condition variable between
 * its server thread, which records the opening and each counted write, and the test thread
 * awaiting them.
 */
#include "tunnelsvc/src/vpn/client_test_server.h"

#include "test_pki.h"
#include "tunnelsvc/src/vpn/vpn_message.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace vpn::test {

void ServerPeer::sendRaw(const std::vector<std::uint8_t>& bytes)
{
    // Empty input writes nothing and fails nothing; otherwise a failed write is recorded as a test
    // failure and the script goes on.
    if (!bytes.empty() && SSL_write(tls_, bytes.data(), static_cast<int>(bytes.size())) <= 0)
        ADD_FAILURE() << "server write failed";
}

bool ServerPeer::trySendRaw(const std::vector<std::uint8_t>& bytes)
{
    // Hands the write's outcome to the caller, so a trickle can end quietly once the client has
    // gone.
    return SSL_write(tls_, bytes.data(), static_cast<int>(bytes.size())) > 0;
}

void ServerPeer::send(std::uint8_t type, const std::vector<std::uint8_t>& payload)
{
    // The length counts the 4-byte header: a 1-byte payload gives 5, sent low byte then high byte,
    // so the frame is {'Z', 5, 0, type, byte}.
    const std::size_t length = payload.size() + 4;
    std::vector<std::uint8_t> frame{'Z', static_cast<std::uint8_t>(length & 0xFF),
                                    static_cast<std::uint8_t>(length >> 8), type};
    frame.insert(frame.end(), payload.begin(), payload.end());
    sendRaw(frame);
}

bool ServerPeer::readExactly(std::uint8_t* out, std::size_t length)
{
    std::size_t done = 0;
    while (done < length) {
        // SSL_read may return fewer bytes than asked, so the loop continues until all arrive; any
        // return of 0 or less (close, error, or the socket's 20 s receive time-out) gives false.
        const int got = SSL_read(tls_, out + done, static_cast<int>(length - done));
        if (got <= 0) return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
}

bool ServerPeer::receive(Frame& frame)
{
    std::uint8_t head[4];
    if (!readExactly(head, 4)) return false;
    // A wrong marker is a test failure, but the length and type that follow are still decoded.
    EXPECT_EQ(head[0], 'Z');
    // Little-endian: head[1] = 0x00 and head[2] = 0x10 give 4096.
    const std::size_t length = head[1] | (head[2] << 8);
    // A frame needs at least one payload byte; a declared length under 5 ends reception as if the
    // connection had closed.
    if (length < 5) return false;
    frame.type = head[3];
    frame.payload.resize(length - 4);
    return readExactly(frame.payload.data(), frame.payload.size());
}

Frame ServerPeer::expect(std::uint8_t type)
{
    Frame frame;
    // After a close, the default Frame (type 0) is returned so the script can go on; the test is
    // already marked failed.
    if (!receive(frame))
        ADD_FAILURE() << "connection ended while waiting for message " << int(type);
    else
        EXPECT_EQ(frame.type, type);
    return frame;
}

std::vector<Frame> ServerPeer::drainUntilClosed()
{
    std::vector<Frame> frames;
    Frame frame;
    // The one Frame is reused and copied on each push; the loop ends at the first close, read
    // failure or too-short length.
    while (receive(frame))
        frames.push_back(frame);
    return frames;
}

ScriptedServer::ScriptedServer(Script script)
{
    // listen leaves port_ at 0 on failure, so no thread starts and the destructor's join has
    // nothing to wait for.
    listen();
    // The script is copied into the lambda so the thread owns it after the constructor returns;
    // the null other script is how run chooses between TLS and raw.
    if (port_ != 0) thread_ = std::thread([this, script] { run(script, nullptr); });
}

ScriptedServer::ScriptedServer(RawScript script)
{
    listen();
    if (port_ != 0) thread_ = std::thread([this, script] { run(nullptr, script); });
}

void ScriptedServer::listen()
{
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // Binding with sin_port 0 lets the kernel pick a free port, which getsockname reads back into
    // address.
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(listenFd_, 4) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        ADD_FAILURE() << "cannot listen";
        return;
    }
    port_ = ntohs(address.sin_port);
}

ScriptedServer::~ScriptedServer()
{
    // Joins before closing the listener, so the thread never polls or accepts on a closed
    // descriptor.
    join();
    if (listenFd_ >= 0) ::close(listenFd_);
}

void ScriptedServer::join()
{
    if (thread_.joinable()) thread_.join();
}

void ScriptedServer::run(const Script& script, const RawScript& raw)
{
    pollfd ready{listenFd_, POLLIN, 0};
    // Waits at most 20 s for the client; no connection is a test failure and the thread ends at
    // once.
    if (::poll(&ready, 1, 20000) != 1) {
        ADD_FAILURE() << "no client connected";
        return;
    }
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    // The 20 s receive time-out bounds every blocking read below, raw or TLS, so a silent client
    // cannot hang the script.
    timeval timeout{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    // A raw script owns the connection until it returns; the descriptor is closed here and never
    // wrapped in TLS.
    if (raw) {
        raw(fd);
        ::close(fd);
        return;
    }
    const zt::test::TestPki& pki = zt::test::testPki();
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx, pki.serverCert.c_str());
    SSL_CTX_use_PrivateKey_file(ctx, pki.serverKey.c_str(), SSL_FILETYPE_PEM);
    SSL* tls = SSL_new(ctx);
    SSL_set_fd(tls, fd);
    // The script runs only after a successful handshake; either way the TLS objects and the socket
    // are released below.
    if (SSL_accept(tls) == 1) {
        ServerPeer peer(tls, fd);
        script(peer);
        SSL_shutdown(tls);
    }
    SSL_free(tls);
    SSL_CTX_free(ctx);
    ::close(fd);
}

namespace {

constexpr std::size_t kFloodWrite = 16384;

// Reads the client's first TLS record (its ClientHello): false when it never comes whole.
bool readClientHello(int fd)
{
    std::uint8_t header[5];
    if (::recv(fd, header, sizeof header, MSG_WAITALL) != static_cast<ssize_t>(sizeof header)) return false;
    // The TLS record header's last two bytes give the body length, big-endian: 0x01, 0x00 would be
    // 256 bytes.
    std::vector<std::uint8_t> body((header[3] << 8) | header[4]);
    return ::recv(fd, body.data(), body.size(), MSG_WAITALL) == static_cast<ssize_t>(body.size());
}

} // namespace

TricklingServer::TricklingServer(Kind kind, std::chrono::milliseconds interval, ScriptedServer::Script opening,
                                 std::chrono::milliseconds trickleFor)
    : kind_(kind), interval_(interval), trickleFor_(trickleFor)
{
    // Both pre-TLS kinds use a raw script, so the ClientHello is never answered and the client
    // stays in its handshake.
    if (kind == Kind::TlsRecord || kind == Kind::Silent) {
        server_ = std::make_unique<ScriptedServer>(ScriptedServer::RawScript([this, kind](int fd) {
            if (!readClientHello(fd)) return;
            opened();
            if (kind == Kind::Silent) {
                // Silent's one event is the ClientHello read; it then holds the connection until
                // kLongest or the destructor.
                counted();
                pause(std::chrono::steady_clock::now() + kLongest);
                return;
            }
            const auto send = [fd](const std::vector<std::uint8_t>& bytes) {
                // MSG_NOSIGNAL turns a write to a closed peer into a failed send, not a SIGPIPE,
                // and that ends the trickle.
                return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
            };
            // The header 0x16 0x03 0x03 0x40 0x00 announces a handshake record of 0x4000 = 16,384
            // bytes, whose body then arrives as zero bytes.
            trickle(fd, send, {0x16, 0x03, 0x03, 0x40, 0x00}, 0);
        }));
        return;
    }
    server_ = std::make_unique<ScriptedServer>([this, kind, opening](ServerPeer& peer) {
        // The opening runs over TLS before openedAt is set; without one, the client's VERSION
        // frame is consumed first.
        if (opening)
            opening(peer);
        else
            peer.expect(VPNMESSAGE_VERSION);
        opened();
        std::vector<std::uint8_t> first;
        // Length bytes 0x00, 0x10 read little-endian as 4096, so the client waits for 4092 payload
        // bytes that arrive as '.' filler.
        if (kind == Kind::FrameHeader) first = {'Z', 0x00, 0x10, VPNMESSAGE_VERSION}; // 4,096 bytes
        // For NoFrame first is empty, and '.' is never the 'Z' a frame starts with.
        trickle(peer.fd(), [&peer](const std::vector<std::uint8_t>& bytes) { return peer.trySendRaw(bytes); }, first,
                '.');
    });
}

TricklingServer::~TricklingServer()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // ending_ is set and broadcast before server_.reset() joins the thread, so pause returns
        // false, trickle stops and the join does not wait out kLongest.
        ending_ = true;
    }
    changed_.notify_all();
    server_.reset();
}

void TricklingServer::counted()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++writes_;
    }
    changed_.notify_all();
}

void TricklingServer::opened()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        openedAt_ = std::chrono::steady_clock::now();
    }
    changed_.notify_all();
}

std::optional<std::chrono::steady_clock::time_point> TricklingServer::openedAt()
{
    std::unique_lock<std::mutex> lock(mutex_);
    // Waits up to 20 s; nullopt when the opening never came, including when ending came first.
    changed_.wait_for(lock, std::chrono::seconds(20), [this] { return openedAt_.has_value() || ending_; });
    return openedAt_;
}

bool TricklingServer::pause(std::chrono::steady_clock::time_point until)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // wait_until returns the predicate, true once ending_: so pause gives true when the time
    // passed and false when the server is ending.
    return !changed_.wait_until(lock, until, [this] { return ending_; });
}

bool TricklingServer::awaitNextWrite()
{
    std::unique_lock<std::mutex> lock(mutex_);
    // Silent's one event is usually recorded before the call, so it compares with 0 and any
    // recorded read satisfies the wait; other kinds need a write after the call.
    const std::size_t seen = kind_ == Kind::Silent ? 0 : writes_;
    // False on a 20 s time-out or when the server is ending.
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return writes_ > seen || ending_; }) &&
           !ending_;
}

void TricklingServer::counted(int fd)
{
    // Nothing tells when the acknowledgement comes: the send queue is looked at every millisecond.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    int queued = 0;
    // SIOCOUTQ reports the bytes still in the TCP send queue; waiting for 0 means the client has
    // acknowledged the write. The wait is capped at 1 s and skipped for the flood (interval 0),
    // and a failing ioctl counts the write at once.
    while (interval_.count() != 0 && ::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued > 0 &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    counted();
}

void TricklingServer::trickle(int fd, const std::function<bool(const std::vector<std::uint8_t>&)>& send,
                              const std::vector<std::uint8_t>& first, std::uint8_t filler)
{
    // Each byte leaves at once, not held back until the last one is acknowledged.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const auto started = std::chrono::steady_clock::now();
    // The trickle never outlasts kLongest: with interval 100 ms and trickleFor 1 s, about ten
    // bytes go out, then the connection stays silent until 15 s after the start.
    const auto end = started + std::min(trickleFor_, kLongest);
    // The header is not counted: the first byte follows it at once, and a test that acts just
    // after a write wants the next one an interval away.
    if (!first.empty() && !send(first)) return;
    const std::vector<std::uint8_t> write(interval_.count() == 0 ? kFloodWrite : 1, filler);
    while (std::chrono::steady_clock::now() < end) {
        if (!send(write)) return;
        counted(fd);
        // The next write comes one interval on or at the trickle's end, whichever is first; a
        // pause cut short by the destructor returns.
        if (!pause(std::min(end, std::chrono::steady_clock::now() + interval_))) return;
    }
    pause(started + kLongest); // silent, the connection held
}

} // namespace vpn::test
