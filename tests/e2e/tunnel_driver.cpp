// tunnel_driver: brings one tunnel up through the facade alone, in the order the VPN client
// service uses, keeps it up while commands arrive on standard input, and takes it down in the
// reverse order. The end-to-end test and the demonstration drive it.
//
// Up:   name-server settings of a killed run undone, log sink, ZVpnInit, ZVpnConnectionAdd, ZVpnCipherAdd,
// ZVpnSecretStartSending, status
//       polled until the server's first packet arrived, ZVpnSecretStopSending,
//       ZVpnConnectionLocalIpUp, ZVpnRouteAdd (mirrored into the system through the gateway).
// Down: ZVpnRouteDelete, ZVpnConnectionDelete, ZVpnClose, log sink removed.
//
// Commands, one per line: "status", "advance MS" (moves the engine clock on), "down".
// End of input, SIGINT and SIGTERM also take the tunnel down. Standard output gets "up",
// "status ...", "advanced ...", "down" and every engine log line as "log: LEVEL text".
#include "driver_options.h"
#include "private_resolv_conf.h"
#include "program_support.h"

#include "core/cmn/clock.h"
#include "core/cmn/engine_log.h"
#include "core/cmn/log_callback.h"
#include "core/facade/zvpn.h"
#include "core/iph/linux/name_server_state.h"

#include <poll.h>
#include <unistd.h>

#include <boost/make_shared.hpp>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace e2e {
namespace {

constexpr long long kConnectionNumber = 1;
constexpr std::uint8_t kTunnelType = 2;
constexpr auto kServerAnswerTimeout = std::chrono::seconds(15);
constexpr auto kStatusPollInterval = std::chrono::milliseconds(20);

using testprogram::printEvent;

// Every engine line, so that a test can watch for the engine's decisions; debug lines only when
// asked for (the engine writes one for every forwarded packet).
class PrintingSink : public cmn::LogCallback {
public:
    explicit PrintingSink(bool debug) : debug_(debug) {}

    bool dbgEnabled() const override { return debug_; }

    void vlog(int level, int value, const char* fmt, va_list args) override
    {
        char text[1024];
        std::vsnprintf(text, sizeof text, fmt, args);
        const char* name = (level & kLevelError) ? "error" : (level & kLevelWarning) ? "warning" : "debug";
        if (value != 0)
            printEvent("log: %s %s (%d)", name, text, value);
        else
            printEvent("log: %s %s", name, text);
    }

private:
    const bool debug_;
};

[[noreturn]] void fail(const std::string& what, int status)
{
    throw std::runtime_error(what + " failed with status " + std::to_string(status));
}

class Tunnel {
public:
    explicit Tunnel(const DriverOptions& options) : options_(options) {}

    void up()
    {
        vpncore::setLogCallback(boost::make_shared<PrintingSink>(options_.debugLog));
        sinkInstalled_ = true;
        check("ZVpnInit", ZVpnInit(false, nullptr, nullptr, nullptr));
        engineOpen_ = true;

        const DriverOptions& o = options_;
        check("ZVpnConnectionAdd",
              ZVpnConnectionAdd(kConnectionNumber, o.adapterIp, o.adapterMask, o.serverIp, o.serverPort,
                                kTunnelType, o.tunnelId, o.dns, 0, 0, o.version, o.secret.bytes,
                                o.domain.c_str(), 0, 0));
        connectionAdded_ = true;
        check("ZVpnCipherAdd", ZVpnCipherAdd(o.serverIp, o.serverPort, o.secret.bytes, o.slot,
                                             static_cast<std::uint8_t>(o.cipherType), 1,
                                             static_cast<std::uint16_t>(o.keyBlob.size()), o.keyBlob.data()));
        check("ZVpnSecretStartSending", ZVpnSecretStartSending(o.serverIp, o.serverPort));
        waitForServer();
        check("ZVpnSecretStopSending", ZVpnSecretStopSending(o.serverIp, o.serverPort));
        volatile bool abort = false;
        check("ZVpnConnectionLocalIpUp",
              ZVpnConnectionLocalIpUp(kConnectionNumber, o.serverIp, o.serverPort, o.secret.bytes, &abort));
        check("ZVpnRouteAdd", ZVpnRouteAdd(kConnectionNumber, o.routeNet, o.routeMask, o.serverIp,
                                           o.serverPort, 1, o.gateway));
        routeAdded_ = true;
    }

    // Reverse order of up; safe after a partial up. Failures are reported and the rest still runs.
    bool down()
    {
        bool ok = true;
        const DriverOptions& o = options_;
        if (routeAdded_) {
            ok &= report("ZVpnRouteDelete", ZVpnRouteDelete(kConnectionNumber, o.routeNet, o.routeMask));
            routeAdded_ = false;
        }
        if (connectionAdded_) {
            ok &= report("ZVpnConnectionDelete",
                         ZVpnConnectionDelete(kConnectionNumber, o.serverIp, o.serverPort, o.secret.bytes));
            connectionAdded_ = false;
        }
        if (engineOpen_) {
            ok &= report("ZVpnClose", ZVpnClose());
            engineOpen_ = false;
        }
        if (sinkInstalled_) {
            vpncore::setLogCallback(nullptr);
            sinkInstalled_ = false;
        }
        return ok;
    }

    void printStatus()
    {
        std::uint8_t primary = 0;
        std::uint32_t sent = 0, received = 0;
        bool dead = false;
        const int status = ZVpnConnectionGetStatus(kConnectionNumber, options_.serverIp, options_.serverPort,
                                                   &primary, &sent, &received, &dead);
        if (status != 0)
            printEvent("status error %d", status);
        else
            printEvent("status primary=%u sent=%u received=%u dead=%d", primary, sent, received, dead ? 1 : 0);
    }

private:
    static void check(const char* call, int status)
    {
        if (status != 0) fail(call, status);
    }

    static bool report(const char* call, int status)
    {
        if (status == 0) return true;
        printEvent("error: %s failed with status %d", call, status);
        return false;
    }

    // The server answers the first valid CONNECT with an encrypted packet; the status shows it
    // as the highest id received. The facade offers no event for it, so the status is polled.
    void waitForServer()
    {
        const auto deadline = std::chrono::steady_clock::now() + kServerAnswerTimeout;
        for (;;) {
            std::uint8_t primary = 0;
            std::uint32_t sent = 0, received = 0;
            bool dead = false;
            check("ZVpnConnectionGetStatus",
                  ZVpnConnectionGetStatus(kConnectionNumber, options_.serverIp, options_.serverPort, &primary,
                                          &sent, &received, &dead));
            if (received != 0) return;
            if (std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("no packet from the server after the secret was sent");
            std::this_thread::sleep_for(kStatusPollInterval);
        }
    }

    const DriverOptions& options_;
    bool sinkInstalled_ = false;
    bool engineOpen_ = false;
    bool connectionAdded_ = false;
    bool routeAdded_ = false;
};

// Handles one command; false when the tunnel is to come down.
bool runCommand(Tunnel& tunnel, const std::string& line)
{
    if (line == "down") return false;
    if (line == "status") {
        tunnel.printStatus();
    } else if (line.rfind("advance ", 0) == 0) {
        const std::uint64_t ms = std::stoull(line.substr(8));
        cmn::ms64Offset.fetch_add(ms);
        printEvent("advanced %llu", static_cast<unsigned long long>(ms));
    } else if (!line.empty()) {
        printEvent("error: unknown command '%s'", line.c_str());
    }
    return true;
}

void commandLoop(Tunnel& tunnel, int signalFd)
{
    std::string pending;
    for (;;) {
        pollfd fds[2] = {{signalFd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
        }
        if (fds[0].revents) return;
        if (!fds[1].revents) continue;
        char buffer[512];
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got <= 0) return;
        pending.append(buffer, static_cast<std::size_t>(got));
        for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (!runCommand(tunnel, line)) return;
        }
    }
}

int run(int argc, char** argv)
{
    const DriverOptions options = parseDriverOptions(argc, argv);
    // Entered while the process is still single-threaded; kept until the tunnel is down.
    std::optional<zt::test::PrivateResolvConf> resolvConf;
    if (!options.resolvConf.empty()) {
        resolvConf.emplace(options.resolvConf);
        if (!resolvConf->ok()) throw std::runtime_error(resolvConf->error());
    }
    // Name-server settings that a killed run left behind are undone before anything else.
    if (!options.stateDir.empty()) iph::setNameServerStateDirectory(options.stateDir);
    const int recovered = iph::recoverNameServerSettings();
    if (recovered != 0) printEvent("error: name-server recovery failed with %d", recovered);

    // Before the engine starts its threads, so that only the signalfd sees the stop signals.
    const int signalFd = testprogram::stopSignalFd();

    Tunnel tunnel(options);
    try {
        tunnel.up();
    } catch (...) {
        tunnel.down();
        throw;
    }
    printEvent("up");
    try {
        commandLoop(tunnel, signalFd);
    } catch (...) {
        tunnel.down();
        throw;
    }
    const bool ok = tunnel.down();
    ::close(signalFd);
    printEvent("down");
    return ok ? 0 : 1;
}

} // namespace
} // namespace e2e

int main(int argc, char** argv)
{
    return testprogram::runMain("tunnel_driver", e2e::kDriverUsage, e2e::run, argc, argv);
}
