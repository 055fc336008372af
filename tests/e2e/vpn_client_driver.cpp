// vpn_client_driver: the VPN protocol client in place of the service's state machine, for the
// end-to-end test and the demonstration. It fills the callback hub as the service does, opens
// the engine, logs in to the server and keeps the tunnel up while commands arrive on standard
// input; a lost connection is started again after --reconnect-ms (0: never).
//
// Standard output: "status CODE" for every report of the client, "up" once connected,
// "certificate ask" when a decision is awaited, "log: ..." lines of the client and the engine,
// "ended" once a lost connection is cleaned up, "advanced MS", "state ...", "down".
// Commands, one per line: "accept", "deny" (the pending certificate decision), "status",
// "advance MS" (moves the client's and the engine's clock on), "down".
// Callbacks run on the client's thread; they only hand events to the main thread, which does
// the disconnect() before each reconnect.
#include "private_resolv_conf.h"
#include "program_support.h"
#include "tunnel_args.h"

#include "core/cmn/clock.h"
#include "core/cmn/engine_log.h"
#include "core/cmn/log_callback.h"
#include "core/facade/zvpn.h"
#include "core/iph/linux/name_server_state.h"
#include "tunnelsvc/src/common/callbacks.h"
#include "tunnelsvc/src/common/cert_validity.h"
#include "tunnelsvc/src/common/product_version.h"
#include "tunnelsvc/src/vpn/client.h"
#include "tunnelsvc/src/vpn/lib_vpn.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <boost/make_shared.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace {

using testprogram::printEvent;

const char* const kUsage =
    "usage: vpn_client_driver --server HOST[:PORT][,...] --user NAME --password-file FILE\n"
    "                         [--cert accept|deny|verify|ask] [--reconnect-ms N]\n"
    "                         [--resolv-conf FILE] [--state-dir DIR] [--debug 0|1]\n";

enum class CertMode { Accept, Deny, Verify, Ask };

struct Options {
    std::string servers;
    std::string user;
    std::string password;
    CertMode cert = CertMode::Accept;
    long reconnectMs = 0;
    std::string resolvConf;
    std::string stateDir;
    bool debug = false;
};

std::string readFirstLine(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) throw std::invalid_argument("--password-file: cannot read " + path);
    return line;
}

Options parseOptions(int argc, char** argv)
{
    Options o;
    for (const auto& [name, value] : tunnelargs::optionPairs(argc, argv)) {
        if (name == "--server")
            o.servers = value;
        else if (name == "--user")
            o.user = value;
        else if (name == "--password-file")
            o.password = readFirstLine(value);
        else if (name == "--cert") {
            if (value == "accept")
                o.cert = CertMode::Accept;
            else if (value == "deny")
                o.cert = CertMode::Deny;
            else if (value == "verify")
                o.cert = CertMode::Verify;
            else if (value == "ask")
                o.cert = CertMode::Ask;
            else
                throw std::invalid_argument("--cert: accept, deny, verify or ask");
        } else if (name == "--reconnect-ms")
            o.reconnectMs = std::stol(value);
        else if (name == "--resolv-conf")
            o.resolvConf = value;
        else if (name == "--state-dir")
            o.stateDir = value;
        else if (name == "--debug")
            o.debug = value == "1";
        else
            throw std::invalid_argument("unknown option " + name);
    }
    if (o.servers.empty() || o.user.empty()) throw std::invalid_argument("--server and --user are required");
    return o;
}

// ---- The hub as the service fills it ----

struct Host {
    Options options;
    vpn::Client* client = nullptr;
    int events = -1; // eventfd: the client's thread ended a connection
    std::atomic<bool> stopping{false};
};

Host* host = nullptr;

void logDbg(void*, const char* fmt, va_list args)
{
    if (!host->options.debug) return;
    char text[1024];
    std::vsnprintf(text, sizeof text, fmt, args);
    printEvent("log: debug %s", text);
}

void logErr(void*, std::uint32_t code, const char* fmt, va_list args)
{
    char text[1024];
    std::vsnprintf(text, sizeof text, fmt, args);
    printEvent("log: error %s (%u)", text, code);
}

void statusChanged(void*, vpn::Client*, int code)
{
    printEvent("status %d", code);
    if (code == vpn::result::kConnected) {
        printEvent("up");
        return;
    }
    // Any other report ends the connection thread: the main thread decides what follows.
    const std::uint64_t one = 1;
    if (::write(host->events, &one, sizeof one) < 0)
        printEvent("log: error cannot signal the main thread (%d)", errno);
}

void safeLanChanged(void*, vpn::Client*, bool state)
{
    printEvent("safe-lan %d", state ? 1 : 0);
}

int checkCertificate(void*, vpn::Client* client, vpn::CertVector* chain)
{
    switch (host->options.cert) {
    case CertMode::Accept:
        return 1;
    case CertMode::Deny:
        return 0;
    case CertMode::Ask:
        printEvent("certificate ask");
        return 2;
    case CertMode::Verify: {
        std::string name;
        std::uint16_t port = 0;
        client->getServerPort(name, port);
        const bool trusted = checkCertValidity(chain, name.c_str());
        printEvent("certificate %s", trusted ? "verified" : "not verified");
        return trusted ? 1 : 0;
    }
    }
    return 0;
}

void appVersion(std::uint8_t& major, std::uint8_t& minor, std::uint8_t& revision, std::uint16_t& build)
{
    getProductVersion(major, minor, revision, build);
}

void fillHub()
{
    vpn::Callbacks* hub = vpn::Callbacks::getInstance();
    for (auto slot : {&vpn::Callbacks::logSysSlot, &vpn::Callbacks::logMainDbgSlot,
                      &vpn::Callbacks::logSSLDbgSlot, &vpn::Callbacks::logVpnClientDbgSlot,
                      &vpn::Callbacks::logCipherDbgSlot, &vpn::Callbacks::logZRIPLDbgSlot})
        hub->set(slot, &logDbg, nullptr);
    for (auto slot : {&vpn::Callbacks::logMainErrSlot, &vpn::Callbacks::logSSLErrSlot,
                      &vpn::Callbacks::logVpnClientErrSlot, &vpn::Callbacks::logCipherErrSlot,
                      &vpn::Callbacks::logZRIPLErrSlot})
        hub->set(slot, &logErr, nullptr);
    hub->set(&vpn::Callbacks::vpnClientStatusChangeSlot, &statusChanged, nullptr);
    hub->set(&vpn::Callbacks::vpnClientSafeLanStatusChangeSlot, &safeLanChanged, nullptr);
    hub->set(&vpn::Callbacks::clientCheckServerCertificateSlot, &checkCertificate, nullptr);
    hub->set(&vpn::Callbacks::getAppVersionSlot, &appVersion, nullptr);
}

// The engine's error lines (its debug lines carry every forwarded packet).
class EngineSink : public cmn::LogCallback {
public:
    bool dbgEnabled() const override { return false; }
    void vlog(int level, int value, const char* fmt, va_list args) override
    {
        if (!(level & kLevelError)) return;
        char text[1024];
        std::vsnprintf(text, sizeof text, fmt, args);
        printEvent("log: engine error %s (%d)", text, value);
    }
};

void connect(Host& h)
{
    const int rc =
        h.client->connectToServer(h.options.servers, h.options.user, h.options.password, 1, nullptr);
    if (rc != 0) printEvent("log: error connect refused with %d", rc);
}

// Reads commands and events until "down", end of input or a stop signal.
void commandLoop(Host& h, int signalFd)
{
    std::string pending;
    std::optional<std::chrono::steady_clock::time_point> reconnectAt;
    for (;;) {
        int timeout = -1;
        if (reconnectAt) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                *reconnectAt - std::chrono::steady_clock::now());
            timeout = static_cast<int>(std::max<long long>(0, left.count()));
        }
        pollfd fds[3] = {{signalFd, POLLIN, 0}, {h.events, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        const int ready = ::poll(fds, 3, timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
        }
        if (ready == 0 && reconnectAt) {
            reconnectAt.reset();
            connect(h);
            continue;
        }
        if (fds[0].revents) return;
        if (fds[1].revents) {
            // The connection ended: join its thread, forget reports made before the join.
            h.client->disconnect();
            printEvent("ended"); // the client's routes and DNS are undone by now
            std::uint64_t count;
            if (::read(h.events, &count, sizeof count) < 0 && errno != EAGAIN)
                throw std::runtime_error("eventfd read failed");
            if (h.options.reconnectMs > 0)
                reconnectAt =
                    std::chrono::steady_clock::now() + std::chrono::milliseconds(h.options.reconnectMs);
        }
        if (!fds[2].revents) continue;
        char buffer[512];
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got <= 0) return;
        pending.append(buffer, static_cast<std::size_t>(got));
        for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (line == "down") return;
            if (line == "accept" || line == "deny") {
                h.client->checkServerCertificateResult(line == "accept" ? 1 : 0);
            } else if (line == "status") {
                printEvent("state running=%d exchange=%d slot=%d safe-lan=%d", h.client->running() ? 1 : 0,
                           h.client->exchangeState(), h.client->currentSlot(), h.client->safeLan() ? 1 : 0);
            } else if (line.rfind("advance ", 0) == 0) {
                const std::uint64_t ms = std::stoull(line.substr(8));
                cmn::ms64Offset.fetch_add(ms);
                printEvent("advanced %llu", static_cast<unsigned long long>(ms));
            } else if (!line.empty()) {
                printEvent("error: unknown command '%s'", line.c_str());
            }
        }
    }
}

int run(int argc, char** argv)
{
    Host h;
    h.options = parseOptions(argc, argv);
    host = &h;
    // Entered while the process is still single-threaded.
    std::optional<zt::test::PrivateResolvConf> resolvConf;
    if (!h.options.resolvConf.empty()) {
        resolvConf.emplace(h.options.resolvConf);
        if (!resolvConf->ok()) throw std::runtime_error(resolvConf->error());
    }
    if (!h.options.stateDir.empty()) iph::setNameServerStateDirectory(h.options.stateDir);
    if (const int recovered = iph::recoverNameServerSettings(); recovered != 0)
        printEvent("error: name-server recovery failed with %d", recovered);
    const int signalFd = testprogram::stopSignalFd();
    h.events = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (h.events < 0) throw std::runtime_error("eventfd failed");

    fillHub();
    vpncore::setLogCallback(boost::make_shared<EngineSink>());
    int error = 0;
    if (const int rc = vpn::LibVpn::init(&error, false); rc != 0)
        throw std::runtime_error("engine open failed with " + std::to_string(rc) + "/" +
                                 std::to_string(error));
    h.client = vpn::Client::create(&error, 3600);
    if (h.client == nullptr) {
        vpn::LibVpn::close();
        throw std::runtime_error("client not created: " + std::to_string(error));
    }
    connect(h);
    try {
        commandLoop(h, signalFd);
    } catch (...) {
        delete h.client;
        vpn::LibVpn::close();
        throw;
    }
    h.stopping = true;
    h.client->disconnect();
    delete h.client;
    vpn::LibVpn::close();
    vpncore::setLogCallback(nullptr);
    ::close(h.events);
    ::close(signalFd);
    printEvent("down");
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    return testprogram::runMain("vpn_client_driver", kUsage, run, argc, argv);
}
