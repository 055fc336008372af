/*
 * Provides fixtures for engine tests. TestLogs sends the logger into a temporary directory and
 * reads the log files back. RecordingListener records status changes under a mutex and lets a test
 * wait for one. HeldStatusReports replaces the hub's status callback with one that forwards to
 * VpnFSM::cbstatus and can then park the reporting thread until released. RepeatServer runs a TLS
 * server thread that serves accepted connections one at a time, passing each to a script with its
 * index; serveLogin is such a script for the login exchange.
 */
#include "tunnelsvc/src/engine/engine_test_support.h"

#include "tunnelsvc/src/common/callbacks.h"
#include "tunnelsvc/src/vpn/vpn_message.h"

#include "test_pki.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <thread>

namespace engine_test {

using vpn::test::Frame;
using vpn::test::ServerPeer;

TestLogs::TestLogs()
{
    logs.logsInit(dir_.path(), 10000000);
}

std::string TestLogs::debugLog() const
{
    // A log file that does not exist yet reads as empty, so checking before anything was logged
    // yields "" rather than failing.
    return zt::test::pathExists(dir_.file("debug.log")) ? zt::test::readFile(dir_.file("debug.log")) : "";
}

std::string TestLogs::errorLog() const
{
    return zt::test::pathExists(dir_.file("error.log")) ? zt::test::readFile(dir_.file("error.log")) : "";
}

int TestLogs::debugCount(const std::string& text) const
{
    std::istringstream lines(debugLog());
    int count = 0;
    for (std::string line; std::getline(lines, line);)
        if (line.find(text) != std::string::npos) ++count;
    return count;
}

void RecordingListener::statusChanged(EngineStatus status, const bool* safeLan)
{
    std::lock_guard<std::mutex> guard(mutex_);
    // safeLan is recorded as -1 when absent, 1 when true and 0 when false, so a test can tell a
    // missing value from false. The notify wakes waitFor.
    heard_.push_back({static_cast<int>(status), safeLan == nullptr ? -1 : (*safeLan ? 1 : 0)});
    changed_.notify_all();
}

int RecordingListener::checkCertificate(vpn::CertVector*)
{
    // Counts the calls and answers with whatever verdict the test set; the certificates are not
    // examined.
    ++asked;
    return verdict;
}

std::vector<RecordingListener::Heard> RecordingListener::heard()
{
    std::lock_guard<std::mutex> guard(mutex_);
    // Returns a copy, so callers can iterate over it while reports keep arriving.
    return heard_;
}

std::vector<int> RecordingListener::statuses()
{
    std::vector<int> out;
    for (const Heard& h : heard())
        out.push_back(h.status);
    return out;
}

void RecordingListener::clear()
{
    std::lock_guard<std::mutex> guard(mutex_);
    // clear does not notify, so a waitFor after a clear needs a fresh report.
    heard_.clear();
}

bool RecordingListener::waitFor(int status, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate scans everything heard so far, so a status reported before waitFor was called
    // also counts.
    return changed_.wait_for(lock, timeout, [&] {
        for (const Heard& h : heard_)
            if (h.status == status) return true;
        return false;
    });
}

HeldStatusReports::HeldStatusReports(VpnFSM* fsm) : fsm_(fsm)
{
    // From here on, every status report of the client goes through report with this object.
    vpn::Callbacks::getInstance()->set(&vpn::Callbacks::vpnClientStatusChangeSlot, &HeldStatusReports::report,
                                       this);
}

HeldStatusReports::~HeldStatusReports()
{
    // release comes first so that a thread parked in report is let go before the original callback
    // is restored.
    release();
    // Under the hub's writer lock: no report is inside this object any more.
    vpn::Callbacks::getInstance()->set(&vpn::Callbacks::vpnClientStatusChangeSlot, &VpnFSM::cbstatus, fsm_);
}

void HeldStatusReports::holdNext()
{
    std::lock_guard<std::mutex> guard(mutex_);
    // armed_ catches only the next report, holding_ keeps that report parked until release, and
    // held_ is reset so awaitHeld waits for a new one.
    armed_ = true;
    holding_ = true;
    held_ = false;
}

bool HeldStatusReports::awaitHeld(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return held_; });
}

void HeldStatusReports::release()
{
    {
        std::lock_guard<std::mutex> guard(mutex_);
        armed_ = false;
        holding_ = false;
    }
    // armed_ is cleared as well, so reports arriving after release pass straight through.
    changed_.notify_all();
}

void HeldStatusReports::report(void* self, vpn::Client* client, int code)
{
    auto* reports = static_cast<HeldStatusReports*>(self);
    // The FSM handles the status before the hold. A test that sees held_ therefore finds the
    // status already applied, with the reporting thread stopped just after it.
    VpnFSM::cbstatus(reports->fsm_, client, code);
    std::unique_lock<std::mutex> lock(reports->mutex_);
    if (!reports->armed_) return;
    // Disarming here means only the first report after holdNext is parked.
    reports->armed_ = false;
    reports->held_ = true;
    reports->changed_.notify_all();
    // The wait gives up mutex_ while parked, which lets awaitHeld and release take it.
    reports->changed_.wait(lock, [&] { return !reports->holding_; });
}

namespace {

std::vector<std::uint8_t> withNul(const std::string& text)
{
    // The client's user and password frames carry a terminating zero, so the expected payloads
    // include one.
    std::vector<std::uint8_t> out(text.begin(), text.end());
    out.push_back(0);
    return out;
}

vpn::IpConfig tunnelConfig()
{
    vpn::IpConfig config;
    config.clientAddress = zt::test::ipv4("10.7.0.2");
    config.mask = zt::test::ipv4("255.255.255.0");
    config.period = 3600;
    config.dns1 = zt::test::ipv4("10.7.0.1");
    std::strcpy(config.dnsSuffix, "engine.test");
    for (std::size_t i = 0; i < vpn::kSecretSize; ++i)
        config.secret[i] = static_cast<std::uint8_t>(0x5A ^ i);
    return config;
}

} // namespace

// Follows a fixed order: version, user, password, then the IP-config query, answering each. It
// then sends the secret-received message and reads until the client closes. Payload mismatches use
// EXPECT, so they fail the test without breaking the exchange.
void serveLogin(ServerPeer& peer, const std::string& user, const std::string& password)
{
    constexpr std::uint8_t kVersion = 4;
    peer.expect(vpn::VPNMESSAGE_VERSION);
    peer.send(vpn::VPNMESSAGE_VERSION, {kVersion});
    const Frame userFrame = peer.expect(vpn::VPNMESSAGE_USER);
    EXPECT_EQ(userFrame.payload, withNul(user));
    peer.send(vpn::VPNMESSAGE_OK, {0});
    const Frame passwordFrame = peer.expect(vpn::VPNMESSAGE_PASSWORD);
    EXPECT_EQ(passwordFrame.payload, withNul(password));
    peer.send(vpn::VPNMESSAGE_OK, {0});
    peer.expect(vpn::VPNMESSAGE_Q_IPCONFIG);
    peer.send(vpn::VPNMESSAGE_R_IPCONFIG, vpn::buildIpConfigAnswer(kVersion, tunnelConfig()));
    peer.send(vpn::VPNMESSAGE_SECRET_RECEIVED, {0});
    peer.drainUntilClosed();
}

RepeatServer::RepeatServer(Script script) : script_(std::move(script))
{
    // testPki runs on the constructing thread before the server thread starts, so run's own call
    // is not the first.
    zt::test::testPki();
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { run(); });
}

RepeatServer::~RepeatServer()
{
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // The thread may be parked waiting for handshakes to be released, inside a script or in
        // poll. notify_all, kick and the eventfd write reach each of these in turn.
        stop_ = true;
    }
    released_.notify_all();
    kick();
    const std::uint64_t one = 1;
    if (::write(wakeFd_, &one, sizeof one) != sizeof one) ADD_FAILURE() << "cannot wake the server";
    thread_.join();
    ::close(wakeFd_);
}

void RepeatServer::kick()
{
    std::lock_guard<std::mutex> guard(mutex_);
    // shutdown, not close: the descriptor stays with run, which closes it, while blocked reads and
    // writes on it end.
    if (current_ >= 0) ::shutdown(current_, SHUT_RDWR);
}

void RepeatServer::holdHandshakes()
{
    std::lock_guard<std::mutex> guard(mutex_);
    // Takes effect on the next accepted connection: it is accepted, but its TLS handshake waits.
    holding_ = true;
}

void RepeatServer::releaseHandshakes()
{
    {
        std::lock_guard<std::mutex> guard(mutex_);
        holding_ = false;
    }
    released_.notify_all();
}

void RepeatServer::run()
{
    const zt::test::TestPki& pki = zt::test::testPki();
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx, pki.serverCert.c_str());
    SSL_CTX_use_PrivateKey_file(ctx, pki.serverKey.c_str(), SSL_FILETYPE_PEM);
    while (!stop_) {
        pollfd ready[2] = {{listener_.fd(), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        // A readable wake eventfd or a failed poll ends the loop.
        if (::poll(ready, 2, -1) < 0 || (ready[1].revents & POLLIN)) break;
        const int fd = listener_.accept();
        if (fd < 0) continue;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            current_ = fd;
        }
        // Every accepted connection is counted, even one whose handshake then fails, so scripts
        // see indexes from 0 in accept order.
        const int index = accepted_++;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // The hold happens after accept, so the client's TCP connect succeeds while its TLS
            // handshake stalls.
            released_.wait(lock, [&] { return !holding_ || stop_; });
        }
        // A 20-second receive timeout bounds how long a script waits on a silent client.
        timeval timeout{20, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        SSL* tls = SSL_new(ctx);
        SSL_set_fd(tls, fd);
        // The script runs only after a successful handshake.
        if (SSL_accept(tls) == 1) {
            ServerPeer peer(tls, fd);
            script_(peer, index);
            SSL_shutdown(tls);
        }
        SSL_free(tls);
        {
            std::lock_guard<std::mutex> guard(mutex_);
            // current_ is reset before close, so kick never shuts down a closed or reused
            // descriptor number.
            current_ = -1;
        }
        ::close(fd);
    }
    SSL_CTX_free(ctx);
}

std::string opensslMd5Fingerprint(const std::string& pemFile)
{
    const std::string out =
        zt::test::runOrFail({"openssl", "x509", "-noout", "-fingerprint", "-md5", "-in", pemFile});
    const std::size_t equals = out.find('=');
    if (equals == std::string::npos) return "";
    // The fingerprint is the text after the first '=', with trailing line ends removed; output
    // without an '=' gives "".
    std::string fingerprint = out.substr(equals + 1);
    while (!fingerprint.empty() && (fingerprint.back() == '\n' || fingerprint.back() == '\r'))
        fingerprint.pop_back();
    return fingerprint;
}

} // namespace engine_test
