// What the engine's tests share: the service's logs in a temporary directory, a recording
// listener in the engine's place behind the state machine, and the server's half of a login
// for the scripted TLS server of the VPN client's tests.
#pragma once

#include "test_support.h"
#include "tunnelsvc/src/engine/vpn_fsm.h"
#include "tunnelsvc/src/logs/logs.h"
#include "tunnelsvc/src/vpn/client_test_server.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace engine_test {

// The account the tests log in with.
inline constexpr const char* kUser = "carol";
inline constexpr const char* kPassword = "Tunnel-pw-7";

// The logs of one test in a fresh directory.
class TestLogs {
public:
    TestLogs();
    vpncmgr::Logs logs;

    std::string debugLog() const;
    std::string errorLog() const;
    bool debugHas(const std::string& text) const { return debugLog().find(text) != std::string::npos; }
    bool errorHas(const std::string& text) const { return errorLog().find(text) != std::string::npos; }
    // How many lines of debug.log contain the text.
    int debugCount(const std::string& text) const;

private:
    zt::test::TempDir dir_;
};

// Stands where the engine stands behind the state machine: records what it hears and answers
// the certificate question with a set verdict.
class RecordingListener : public FsmListener {
public:
    void statusChanged(EngineStatus status, const bool* safeLan) override;
    int checkCertificate(vpn::CertVector* chain) override;

    struct Heard {
        int status;
        int safeLan; // -1 none
        bool operator==(const Heard&) const = default;
    };
    std::vector<Heard> heard();
    std::vector<int> statuses();
    void clear();
    // Waits until a status equal to `status` has been heard.
    bool waitFor(int status, std::chrono::milliseconds timeout = std::chrono::seconds(20));

    std::atomic<int> verdict{2};
    std::atomic<int> asked{0};

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Heard> heard_;
};

// Wraps the state machine's status slot of the callback hub for its life: a report it is told
// to hold keeps the VPN client's thread right after the state machine has taken it in, so an
// attempt's end is known while its thread still runs (a connect meanwhile is refused with 180).
class HeldStatusReports {
public:
    explicit HeldStatusReports(VpnFSM* fsm);
    // Releases a held thread and gives the slot back to the state machine.
    ~HeldStatusReports();
    HeldStatusReports(const HeldStatusReports&) = delete;
    HeldStatusReports& operator=(const HeldStatusReports&) = delete;

    // The next report holds its thread until release().
    void holdNext();
    // Waits until a thread is held.
    bool awaitHeld(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    void release();

private:
    static void report(void* self, vpn::Client* client, int code);

    VpnFSM* fsm_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool armed_ = false;   // guarded by mutex_
    bool holding_ = false; // guarded by mutex_
    bool held_ = false;    // guarded by mutex_
};

// A TLS server on a loopback port of its own (the test PKI's server certificate) that serves
// connections one after the other, each with the script, until it is destroyed.
class RepeatServer {
public:
    using Script = std::function<void(vpn::test::ServerPeer& peer, int index)>;
    explicit RepeatServer(Script script);
    ~RepeatServer();
    RepeatServer(const RepeatServer&) = delete;
    RepeatServer& operator=(const RepeatServer&) = delete;

    int port() const { return listener_.port(); }
    std::string address() const { return "127.0.0.1:" + std::to_string(port()); }
    // Connections accepted so far.
    int accepted() const { return accepted_; }
    // Cuts the current connection (the client sees the server go away).
    void kick();
    // Until released, a connection accepted waits before its TLS handshake: the client waits
    // for the server's first answer, so no certificate question comes meanwhile.
    void holdHandshakes();
    void releaseHandshakes();

private:
    void run();

    Script script_;
    zt::test::BoundLoopbackSocket listener_;
    int wakeFd_ = -1;
    std::atomic<int> accepted_{0};
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable released_;
    int current_ = -1;      // guarded by mutex_
    bool holding_ = false;  // guarded by mutex_
    std::thread thread_;
};

// The VPN server's side of a successful login for user/password, up to SECRET_RECEIVED; then
// the script keeps the connection until the client closes it.
void serveLogin(vpn::test::ServerPeer& peer, const std::string& user, const std::string& password);

// The MD5 fingerprint of a PEM certificate file as openssl prints it ("AA:BB:...").
std::string opensslMd5Fingerprint(const std::string& pemFile);

} // namespace engine_test
