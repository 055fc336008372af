// The control side of the test server: a TLS listener on the TCP port with the tunnel's UDP
// port number, one control connection at a time, served by a thread of its own. The
// connection's ControlSession drives the data side (ServerSession): a login arms it, a logout
// or a lost connection disarms it. Commands from standard input reach the session through a
// queue; without a connection they are dropped with an event line.
#pragma once

#include "control_options.h"

#include <netinet/in.h>
#include <openssl/ssl.h>

#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace vpnserver {

class ServerSession;

class ControlServer {
public:
    // Loads the certificate and key and listens on TCP at the UDP socket's bound address;
    // throws std::runtime_error with the reason when it cannot.
    ControlServer(const control::ControlOptions& options, ServerSession& session, const sockaddr_in& address);
    ~ControlServer();
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    void start();
    // Ends the connection (close notify) and joins the thread.
    void stop();

    // Queues a command for the connection; false when the line is none of the control side's.
    bool command(const std::string& line);

private:
    class Connection;

    void run();
    void serve(int fd, const sockaddr_in& peer);
    std::deque<std::string> takeCommands();

    const control::ControlOptions& options_;
    ServerSession& session_;
    SSL_CTX* context_ = nullptr;
    int listenFd_ = -1;
    int stopFd_ = -1;    // eventfd: stop
    int commandFd_ = -1; // eventfd: commands queued
    int connectFd_ = -1; // eventfd: the data side saw a new CONNECT
    std::mutex commandLock_;
    std::deque<std::string> commands_;
    std::thread thread_;
};

} // namespace vpnserver
