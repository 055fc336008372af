// vpn_test_server: the far end of the UDP data tunnel, for tests and the demonstration. It
// listens on a UDP address, accepts a CONNECT that carries the given secret, moves frames
// between the tunnel and a TAP device of its own, and sends keepalives while idle. The secret
// and the key come from a file of mode 0600 or standard input (--key-file, tunnel_args.h).
//
// Commands on standard input, one per line:
//   replay  re-send the last data datagram unchanged (the client's replay window must drop it)
//   mute    send nothing more to the client (no data, no keepalives)
//   quit    stop (as SIGINT and SIGTERM do)
// Events go to standard output, one line each ("listening ...", "connect ...", ...).
//
// With --tls-cert and --tls-key the server also plays the VPN server's control side: TLS on
// the TCP port with the UDP port's number, one client at a time. A login (VERSION, USER,
// PASSWORD, Q_IPCONFIG) sets the tunnel's secret (fresh random) and first key (the client's);
// --key-file is then not given. SECRET_RECEIVED follows the CONNECT with that
// secret; keepalives are answered; a key change is installed, answered, then used; the end
// of the control connection ends the tunnel. Options of that side:
//   --user NAME --password-file FILE    the account (the file's first line)
//   --user-mark SEP                     NAME, SEP and any text log in as NAME too (a test
//                                       tells its connections apart by the user they show)
//   --version N                         VERSION answered, 0..255 (default 4); 1-4 also pick
//                                       the message layouts and the data packet's id
//   --client-ip IP/LEN                  client address and mask (--client-net defaults to it)
//   --dns1/--dns2/--wins1/--wins2 IP, --dns-suffix TEXT, --server-flags N,
//   --cep SECONDS                       R_IPCONFIG settings (period: else the client's)
//   --routes FLAGS[,NET/LEN...]         ROUTES after SECRET_RECEIVED and on Q_ROUTES
//   --ack-delay-ms MS                   R_KEYCHANGE held back (late acknowledgements)
//   --misbehave NAME[=VALUE]            repeatable: silent-before-version, version-frame6,
//       version-length=N, junk (3 bytes before every frame), err-user=CODE, otp=URL,
//       otp-overrun, ipconfig-err=CODE, ipconfig-short, secret-err=CODE,
//       no-secret-received, silent-when-connected
// Further commands then: close (close notify), kick (reset), silent / talk (answer nothing /
// again), routes FLAGS[,NET/LEN...], routes-bad (count 2, one entry), unknown [SIZE] (a
// message of type 99, 64000 bytes by default), send HEX (raw bytes), ack-delay MS.
// Events: "control connection from ...", "version N ...", "login ok user 'U'", "login
// refused ...", "ipconfig slot S ...", "secret received", "keepalive answered", "keychange
// slot S installed" / "... acknowledged", "routes sent", "control error: ...", "session
// ended", "control connection ended". Secrets, keys and the password are never printed.
#include "control_server.h"
#include "program_support.h"
#include "server_paths.h"
#include "server_session.h"
#include "tap_port.h"
#include "tunnel_args.h"

#include "core/cmn/engine_log.h"
#include "core/cmn/log_callback.h"
#include "core/engine/tunnel_protocol.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/make_shared.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace vpnserver {

using testprogram::printEvent;

constexpr const char* kUsage =
    "usage: vpn_test_server --listen IP:PORT --tap NAME --key-file FILE|-\n"
    "                       --client-net IP/LEN [--cipher aes|blowfish]\n"
    "                       [--slot 0|1] [--version N] [--keepalive-ms MS]\n"
    "   or: vpn_test_server --listen IP:PORT --tap NAME --tls-cert PEM --tls-key PEM --user NAME\n"
    "                       --password-file FILE --client-ip IP/LEN [control options, see source]\n";

namespace {

// Locally administered MAC of the client side as the TAP sees it.
constexpr std::uint8_t kClientMac[6] = {0x02, 0x5a, 0x00, 0x00, 0x00, 0x02};

struct Options {
    sockaddr_in listen{};
    std::string tapName;
    vpncore::Secret secret{};
    CipherSettings cipher;
    std::uint32_t clientNet = 0;
    std::uint32_t clientMask = 0;
    std::uint64_t keepaliveMs = vpncore::kKeepaliveIntervalMs;
    control::ControlOptions control;
};

Options parseOptions(int argc, char** argv)
{
    using namespace tunnelargs;
    Options options;
    KeyOptions keys;
    bool haveListen = false, haveNet = false;
    for (const auto& [name, value] : optionPairs(argc, argv)) {
        if (options.control.take(name, value)) continue;
        if (keys.take(name, value)) continue;
        if (name == "--listen") {
            std::uint32_t ip = 0;
            std::uint16_t port = 0;
            parseEndpoint(value, ip, port, "listen address");
            options.listen.sin_family = AF_INET;
            options.listen.sin_addr.s_addr = ip;
            options.listen.sin_port = port;
            haveListen = true;
        } else if (name == "--tap") {
            options.tapName = value;
        } else if (name == "--keepalive-ms") {
            options.keepaliveMs = parseNumber(value, 3600000, "keepalive interval");
            if (options.keepaliveMs == 0) throw std::invalid_argument("the keepalive interval must not be 0");
        } else if (name == "--client-net") {
            parsePrefix(value, options.clientNet, options.clientMask, "client network");
            options.clientNet &= options.clientMask;
            haveNet = true;
        } else {
            throw std::invalid_argument("unknown option " + name);
        }
    }
    if (options.control.enabled()) {
        // The secret and the keys come from the login.
        options.control.check();
        if (!haveListen || options.tapName.empty())
            throw std::invalid_argument("--listen and --tap are required");
        if (!haveNet) {
            options.clientMask = options.control.clientMask;
            options.clientNet = options.control.clientAddress & options.clientMask;
        }
        return options;
    }
    if (options.control.version) keys.version = *options.control.version;
    if (!haveListen || options.tapName.empty() || !keys.complete() || !haveNet)
        throw std::invalid_argument("--listen, --tap, --key-file (secret and key) and --client-net are required");
    options.secret = keys.secret;
    options.cipher.keyBlob = keyBlob(keys.cipher, keys.key, keys.iv, options.cipher.type);
    options.cipher.slot = keys.slot;
    options.cipher.version = keys.version;
    return options;
}

// Engine lines from the shared codec: errors to standard error, debug lines dropped.
class ErrorSink : public cmn::LogCallback {
public:
    bool dbgEnabled() const override { return false; }
    void vlog(int level, int, const char* fmt, va_list args) override
    {
        if (!(level & kLevelError)) return;
        std::fputs("engine: ", stderr);
        std::vfprintf(stderr, fmt, args);
        std::fputc('\n', stderr);
    }
};

int openTunnelSocket(const sockaddr_in& listen)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    // Deep buffers keep bursts of a fast sender from being dropped here.
    const int bytes = 8 << 20;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) < 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &bytes, sizeof bytes) < 0)
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&listen), sizeof listen) < 0) {
        const std::string reason = std::strerror(errno);
        ::close(fd);
        throw std::runtime_error("bind: " + reason);
    }
    return fd;
}

void replayLastDatagram(ServerContext& context)
{
    std::vector<std::uint8_t> datagram;
    std::uint32_t id = 0;
    {
        std::lock_guard guard(context.lastDatagramLock);
        datagram = context.lastDatagram;
        id = context.lastDatagramId;
    }
    if (datagram.empty()) {
        printEvent("replay: no data datagram sent yet");
    } else if (sendToClient(context, datagram.data(), datagram.size())) {
        printEvent("replayed id 0x%08X", id);
    } else {
        printEvent("replay: not sent");
    }
}

// Handles one command line; false for quit.
bool runCommand(ServerContext& context, const std::string& line, ControlServer* control)
{
    if (line == "quit") return false;
    if (line == "replay") {
        replayLastDatagram(context);
    } else if (line == "mute") {
        context.muted.store(true);
        printEvent("muted");
    } else if (control && control->command(line)) {
        // queued for the control connection
    } else if (!line.empty()) {
        printEvent("unknown command '%s'", line.c_str());
    }
    return true;
}

void sendKeepaliveIfIdle(ServerContext& context, std::uint64_t intervalMs)
{
    if (steadyMs() - context.lastSentMs.load() < intervalMs) return;
    const std::uint8_t keepalive[vpncore::kKeepalivePacketSize] = {vpncore::kPacketMarker, 0,
                                                                   vpncore::kPacketKeepalive, 0, 0};
    sendToClient(context, keepalive, sizeof keepalive);
}

// Commands, signals and keepalives, until quit or a signal.
void commandLoop(ServerContext& context, int signalFd, std::uint64_t keepaliveMs, ControlServer* control)
{
    std::string pending;
    bool stdinOpen = true;
    for (;;) {
        const std::uint64_t next = context.lastSentMs.load() + keepaliveMs;
        const std::uint64_t now = steadyMs();
        const int timeout = next > now ? static_cast<int>(next - now) : 0;
        pollfd fds[2] = {{signalFd, POLLIN, 0}, {stdinOpen ? STDIN_FILENO : -1, POLLIN, 0}};
        const int ready = ::poll(fds, 2, timeout);
        if (ready < 0 && errno != EINTR)
            throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
        if (ready > 0 && fds[0].revents) return;
        if (ready > 0 && fds[1].revents) {
            char buffer[512];
            const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (got <= 0) {
                stdinOpen = false; // keep serving until a signal
            } else {
                pending.append(buffer, static_cast<std::size_t>(got));
                for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
                    const std::string line = pending.substr(0, end);
                    pending.erase(0, end + 1);
                    if (!runCommand(context, line, control)) return;
                }
            }
        }
        sendKeepaliveIfIdle(context, keepaliveMs);
        // Without a client there is nothing to keep alive: wait a whole interval.
        if (context.lastSentMs.load() + keepaliveMs <= steadyMs()) context.lastSentMs.store(steadyMs());
    }
}

int run(int argc, char** argv)
{
    const Options options = parseOptions(argc, argv);
    vpncore::setLogCallback(boost::make_shared<ErrorSink>());

    // Before the threads start, so that they inherit the mask and only the signalfd sees them.
    const int signalFd = testprogram::stopSignalFd();
    const int stopFd = ::eventfd(0, EFD_CLOEXEC);
    if (stopFd < 0) throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));

    TapPort tap(options.tapName);
    const int udpFd = openTunnelSocket(options.listen);
    sockaddr_in bound{};
    socklen_t boundLength = sizeof bound;
    ::getsockname(udpFd, reinterpret_cast<sockaddr*>(&bound), &boundLength);

    auto session = options.control.enabled() ? std::make_unique<ServerSession>()
                                             : std::make_unique<ServerSession>(options.secret, options.cipher);
    std::unique_ptr<ControlServer> control;
    if (options.control.enabled()) control = std::make_unique<ControlServer>(options.control, *session, bound);
    ServerContext context(*session, tap, udpFd, stopFd);
    context.clientNet = options.clientNet;
    context.clientMask = options.clientMask;
    std::memcpy(context.clientMac, kClientMac, sizeof kClientMac);
    context.lastSentMs.store(steadyMs());
    if (!context.udp.coalescing()) std::fprintf(stderr, "UDP_GRO refused: datagrams arrive one by one\n");

    std::thread downlink(runDownlink, std::ref(context));
    std::thread tapWriter(runTapWriter, std::ref(context));
    std::thread uplink(runUplink, std::ref(context));
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &bound.sin_addr, text, sizeof text);
    if (control) control->start();
    printEvent("listening %s:%u on %s", text, ntohs(bound.sin_port), tap.name().c_str());

    commandLoop(context, signalFd, options.keepaliveMs, control.get());

    if (control) control->stop();

    const std::uint64_t one = 1;
    (void)!::write(stopFd, &one, sizeof one);
    context.frames.stop();
    downlink.join();
    tapWriter.join();
    uplink.join();
    ::close(udpFd);
    ::close(stopFd);
    ::close(signalFd);
    printEvent("stopped");
    return 0;
}

} // namespace
} // namespace vpnserver

int main(int argc, char** argv)
{
    return testprogram::runMain("vpn_test_server", vpnserver::kUsage, vpnserver::run, argc, argv);
}
