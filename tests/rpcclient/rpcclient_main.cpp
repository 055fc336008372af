// tunnelsvc_rpcclient: a command-line client of the service's RPC, for tests, the demo and the
// benchmark. It is a user program like the desktop ones: it drives the service through the
// control bridge (VpnClientControl_Wrapper), logged in as the user running it (owner eligible),
// with statuses posted to its main thread. It reads commands on standard input, one a line,
// and writes one line per answer and per event on standard output, flushed at once.
//
// Options:
//   --port N                service port (43434); the address is the bridge's (127.0.0.1, or
//                           the first line of ~/.zanto/vpnclient/svc.ip)
//   --fingerprint MD5       the VPN server certificate to accept ("AA:BB:..." as openssl x509
//                           -fingerprint -md5 prints it, any case); without it every
//                           certificate is refused
//   --tunnelctl PATH        answer certificate questions as the desktop programs do: the trust
//                           panel continues only for --fingerprint, and a persistent
//                           connection's record goes to the tool at PATH, run directly (root)
//   --connect-timeout MS    how long to wait for the first login (10000)
//
// Lines written (fields are key=value; the status name is last and may hold blanks):
//   ready user=NAME eligible=1            logged in; commands are read from now on
//   event status STATUS                   a status event; STATUS is
//       id=N state=N error=N server=S port=N user=U owner=0|1 persistent=0|1 sameuser=0|1
//       safelan=0|1 since=N totp=0|1 name=TEXT
//                                         (state 7: the service cannot be reached; the bridge
//                                         reconnects by itself and a full status follows)
//   certificate id=N md5=FP accepted|refused code=N
//                                         the answer to a certificate question (status 2 seen
//                                         by the owner), without --tunnelctl
//   trust md5=FP continue|cancel          the trust panel's answer, with --tunnelctl
//   tunnelctl exit=N output=TEXT          a run of the tool, with --tunnelctl
//   error TEXT                            a command that could not be run
//
// Commands and their answer lines:
//   status                                status code=0|2 STATUS     (2: no answer, status 7)
//   connect SERVER USER PASSWORD [1]      connect code=N id=N        (1: persistent)
//   disconnect ID [1]                     disconnect code=N          (1: persistent)
//   reload                                reload code=N
//   wait STATE [MS]                       wait ok state=N | wait timeout
//                                         (the last status event has STATE, or one comes
//                                         within MS, default 30000; later commands wait)
//   quit                                  ends the program (so does the end of input)
#include "certificate_answer.h"
#include "status_line.h"

#include "client/linux/TunnelPaneCore/main_thread_queue.h"
#include "client/linux/TunnelPaneCore/vpn_client_control.h"
#include "client/linux/TunnelPaneCore/vpn_status.h"

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kCheckingCertificate = 2;
constexpr uint32_t kServiceUnreachable = 7;
constexpr int kDefaultWaitMs = 30000;

struct Options {
    uint16_t port = VpnClientControl::kServicePort;
    std::string fingerprint;
    std::string tunnelctl;
    int connectTimeoutMs = 10000;
};

void say(const std::string& line)
{
    static std::mutex outputLock;
    std::lock_guard<std::mutex> lock(outputLock);
    fputs(line.c_str(), stdout);
    fputc('\n', stdout);
    fflush(stdout);
}

// Everything runs on the main thread, as in a desktop program: status events posted by the
// bridge and command lines posted by the input thread.
class RpcClientProgram : public VpnStatusOwner {
public:
    explicit RpcClientProgram(Options options) : options(std::move(options)) {}
    ~RpcClientProgram() override;

    bool start();
    void run();

    void processVpnStatus(std::unique_ptr<VpnStatus> status) override;

private:
    struct Wait {
        uint32_t state;
        Clock::time_point deadline;
    };

    void handleStatus(std::unique_ptr<VpnStatus> status);
    void readInput();
    void pumpCommands();
    void command(const std::string& line);
    void startWait(uint32_t state, int timeoutMs);
    void endWait(bool reached);

    Options options;
    tunnelpane::HeadlessMainThreadQueue queue;
    std::unique_ptr<VpnClientControl_Wrapper> control; // after the queue: gone before it
    std::unique_ptr<rpcclient::CertificateAnswer> certificates;
    std::thread input;

    bool ready = false;
    std::vector<std::unique_ptr<VpnStatus>> early; // statuses that came before the login
    bool haveStatus = false;
    uint32_t lastState = 0;
    std::optional<Wait> waiting;
    std::deque<std::string> commands;
    bool finished = false;
};

RpcClientProgram::~RpcClientProgram()
{
    // The bridge goes first: no status reaches this object after it.
    certificates.reset();
    control.reset();
    if (input.joinable()) input.join();
}

void RpcClientProgram::processVpnStatus(std::unique_ptr<VpnStatus> status)
{
    if (!ready) {
        early.push_back(std::move(status));
        return;
    }
    handleStatus(std::move(status));
}

bool RpcClientProgram::start()
{
    control = std::make_unique<VpnClientControl_Wrapper>(this, &queue, options.port);
    certificates = std::make_unique<rpcclient::CertificateAnswer>(*control, options.fingerprint, options.tunnelctl,
                                                                 say);
    // Logged in once the service answers; otherwise the bridge's reconnect thread reports a
    // full status when it gets in.
    const auto deadline = Clock::now() + std::chrono::milliseconds(options.connectTimeoutMs);
    bool loggedIn = control->getVpnStatus()->engineStatus != kServiceUnreachable;
    while (!loggedIn) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || !queue.runFor(left)) break;
        for (const auto& status : early)
            loggedIn = loggedIn || status->engineStatus != kServiceUnreachable;
    }
    if (!loggedIn) {
        say("error cannot connect to the service on port " + std::to_string(options.port));
        return false;
    }
    say("ready user=" + control->getVpnClientControl().controller()->getUserName() + " eligible=1");
    ready = true;
    for (auto& status : early)
        if (status->engineStatus != kServiceUnreachable) handleStatus(std::move(status));
    early.clear();
    input = std::thread(&RpcClientProgram::readInput, this);
    return true;
}

void RpcClientProgram::readInput()
{
    for (std::string line; std::getline(std::cin, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        queue.post([this, line] {
            commands.push_back(line);
            pumpCommands();
        });
        if (line == "quit") return;
    }
    queue.post([this] {
        commands.push_back("quit");
        pumpCommands();
    });
}

void RpcClientProgram::run()
{
    while (!finished) {
        auto timeout = std::chrono::milliseconds(1000);
        if (waiting)
            timeout = std::max(std::chrono::milliseconds(0),
                               std::chrono::duration_cast<std::chrono::milliseconds>(waiting->deadline - Clock::now()));
        queue.runFor(timeout);
        if (waiting && Clock::now() >= waiting->deadline) endWait(false);
    }
}

void RpcClientProgram::handleStatus(std::unique_ptr<VpnStatus> status)
{
    say("event status " + rpcclient::statusFields(*status));
    const uint32_t state = status->engineStatus;
    // A question is answered when it comes, not again at every repetition of status 2.
    const bool ask = state == kCheckingCertificate && status->owner && (!haveStatus || lastState != state);
    haveStatus = true;
    lastState = state;
    if (ask) certificates->answer(std::move(status));
    if (waiting && waiting->state == state) endWait(true);
}

void RpcClientProgram::pumpCommands()
{
    while (!waiting && !finished && !commands.empty()) {
        const std::string line = commands.front();
        commands.pop_front();
        if (line == "quit") {
            finished = true;
            return;
        }
        try {
            command(line);
        } catch (const std::exception&) {
            say("error bad number in: " + line);
        }
    }
}

void RpcClientProgram::startWait(uint32_t state, int timeoutMs)
{
    if (haveStatus && lastState == state) {
        say("wait ok state=" + std::to_string(state));
        return;
    }
    waiting = Wait{state, Clock::now() + std::chrono::milliseconds(timeoutMs)};
}

void RpcClientProgram::endWait(bool reached)
{
    say(reached ? "wait ok state=" + std::to_string(waiting->state) : std::string("wait timeout"));
    waiting.reset();
    pumpCommands();
}

void RpcClientProgram::command(const std::string& line)
{
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    std::vector<std::string> args;
    for (std::string word; in >> word;)
        args.push_back(word);
    auto usage = [&](const char* form) { say(std::string("error usage: ") + form); };
    auto flag = [&](size_t index) -> uint8_t { return args.size() > index && args[index] == "1" ? 1 : 0; };

    if (verb.empty()) {
        return;
    } else if (verb == "status") {
        const std::unique_ptr<VpnStatus> status = control->getVpnStatus();
        const int code = status->engineStatus == kServiceUnreachable ? 2 : 0;
        say("status code=" + std::to_string(code) + " " + rpcclient::statusFields(*status));
    } else if (verb == "connect") {
        if (args.size() < 3 || args.size() > 4) return usage("connect SERVER USER PASSWORD [1]");
        certificates->rememberConnection(args[0], args[1], args[2]);
        uint32_t vpnId = 0;
        const int32_t code = control->connect(&vpnId, args[0], args[1], args[2], flag(3));
        say("connect code=" + std::to_string(code) + " id=" + std::to_string(vpnId));
    } else if (verb == "disconnect") {
        if (args.empty() || args.size() > 2) return usage("disconnect ID [1]");
        const auto vpnId = static_cast<uint32_t>(std::stoul(args[0]));
        say("disconnect code=" + std::to_string(control->disconnect(vpnId, flag(1))));
    } else if (verb == "reload") {
        say("reload code=" + std::to_string(control->getVpnClientControl().reloadConfig()));
    } else if (verb == "wait") {
        if (args.empty() || args.size() > 2) return usage("wait STATE [MS]");
        startWait(static_cast<uint32_t>(std::stoul(args[0])), args.size() == 2 ? std::stoi(args[1]) : kDefaultWaitMs);
    } else {
        say("error unknown command " + verb);
    }
}

bool parseOptions(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (i + 1 >= argc) {
            fprintf(stderr, "option %s needs a value\n", name.c_str());
            return false;
        }
        const std::string value = argv[++i];
        try {
            if (name == "--port")
                options.port = static_cast<uint16_t>(std::stoul(value));
            else if (name == "--fingerprint")
                options.fingerprint = value;
            else if (name == "--tunnelctl")
                options.tunnelctl = value;
            else if (name == "--connect-timeout")
                options.connectTimeoutMs = std::stoi(value);
            else {
                fprintf(stderr, "unknown option %s\n", name.c_str());
                return false;
            }
        } catch (const std::exception&) {
            fprintf(stderr, "bad value for %s: %s\n", name.c_str(), value.c_str());
            return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    signal(SIGPIPE, SIG_IGN);
    Options options;
    if (!parseOptions(argc, argv, options)) return 2;
    RpcClientProgram program(options);
    if (!program.start()) return 1;
    program.run();
    return 0;
}
