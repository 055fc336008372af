// The server's side of the control protocol for the client's unit tests: a TLS listener on
// loopback that accepts one connection and runs a script against it on its own thread (or a
// raw script on the TCP connection, before any TLS). Frames are written and read here byte by
// byte, apart from the client's codec. TricklingServer holds the client in one step of its
// connection with a byte now and then.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vpn::test {

struct Frame {
    std::uint8_t type = 0;
    std::vector<std::uint8_t> payload;
};

class ServerPeer {
public:
    ServerPeer(SSL* tls, int fd) : tls_(tls), fd_(fd) {}
    int fd() const { return fd_; }
    void send(std::uint8_t type, const std::vector<std::uint8_t>& payload);
    void sendRaw(const std::vector<std::uint8_t>& bytes);
    // The same where the client may have gone: false then, no test failure.
    bool trySendRaw(const std::vector<std::uint8_t>& bytes);
    // False once the client closed (or after 20 s without a frame).
    bool receive(Frame& frame);
    // The next frame, which must be of this type (a test failure otherwise).
    Frame expect(std::uint8_t type);
    // Reads until the client closes; the frames read.
    std::vector<Frame> drainUntilClosed();

private:
    bool readExactly(std::uint8_t* out, std::size_t length);
    SSL* tls_;
    int fd_;
};

class ScriptedServer {
public:
    using Script = std::function<void(ServerPeer&)>;
    // Runs on the accepted TCP connection's descriptor, without TLS.
    using RawScript = std::function<void(int fd)>;
    explicit ScriptedServer(Script script);
    explicit ScriptedServer(RawScript script);
    ~ScriptedServer(); // waits for the script
    int port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    void join();

private:
    void listen();
    void run(const Script& script, const RawScript& raw);
    int listenFd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// A server that never lets one step of the client's connection end by itself: after its
// opening it sends a byte every interval, or with interval 0 a flood of 16 KB writes. Each
// write is an event a test can await, counted once the client's side has taken it in (its
// acknowledgement came), so a client thread seen waiting after the event has read it. The
// trickle lasts trickleFor, then the server holds the connection silently; it ends after
// kLongest (so a client that never leaves cannot hold a test for ever), when the client has
// gone, or with the server.
class TricklingServer {
public:
    enum class Kind {
        TlsRecord,   // reads the ClientHello, announces a TLS record of 16,384 bytes, sends its bytes
        Silent,      // reads the ClientHello and sends nothing (that read is its one event)
        NoFrame,     // after TLS and its opening: bytes that never start a frame
        FrameHeader, // after TLS and its opening: a frame's header (4,096 bytes long), then its bytes
    };
    static constexpr std::chrono::milliseconds kLongest{15000};
    // opening: the script before the trickle of a kind after TLS; by default the client's VERSION
    // is read.
    TricklingServer(Kind kind, std::chrono::milliseconds interval, ScriptedServer::Script opening = nullptr,
                    std::chrono::milliseconds trickleFor = kLongest);
    ~TricklingServer();
    std::string address() const { return server_->address(); }
    // Until the server has sent its next write of the trickle from the call on (the header
    // before it does not count; a silent one: until it has read the ClientHello), up to 20 s.
    bool awaitNextWrite();
    // When the server's opening ended (the ClientHello read, or the opening script run), just
    // before its first write: the client's step under test has begun by then. Waits up to 20 s
    // for it; nullopt when it never came.
    std::optional<std::chrono::steady_clock::time_point> openedAt();

private:
    // Sends first, then the filler every interval_, until a write fails or the trickle ends.
    void trickle(int fd, const std::function<bool(const std::vector<std::uint8_t>&)>& send,
                 const std::vector<std::uint8_t>& first, std::uint8_t filler);
    // Counts a write on fd once the peer has acknowledged all that was sent (the flood: at once).
    void counted(int fd);
    void counted();
    void opened();
    // Until the end of the trickle or the server's; false at the latter.
    bool pause(std::chrono::steady_clock::time_point until);

    const Kind kind_;
    const std::chrono::milliseconds interval_;
    const std::chrono::milliseconds trickleFor_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t writes_ = 0; // guarded by mutex_
    bool ending_ = false;    // the same
    std::optional<std::chrono::steady_clock::time_point> openedAt_; // the same
    std::unique_ptr<ScriptedServer> server_;
};

} // namespace vpn::test
