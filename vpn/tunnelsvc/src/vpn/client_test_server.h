// The server's side of the control protocol for the client's unit tests: a TLS listener on
// loopback that accepts one connection and runs a script against it on its own thread. Frames
// are written and read here byte by byte, apart from the client's codec.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <functional>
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
    void send(std::uint8_t type, const std::vector<std::uint8_t>& payload);
    void sendRaw(const std::vector<std::uint8_t>& bytes);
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
    explicit ScriptedServer(Script script);
    ~ScriptedServer(); // waits for the script
    int port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    void join();

private:
    void run(Script script);
    int listenFd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

} // namespace vpn::test
