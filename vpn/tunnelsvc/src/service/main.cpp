// tunnelsvc [base directory]: the VPN client service. Runs in the foreground until SIGINT,
// SIGTERM or SIGQUIT; SIGHUP rereads the persistent connection. The exit status is 0, also
// when start-up is refused (the reason is on standard output and in the error log); 2 for a
// command line it does not take. Under systemd the RPC's sockets come from the socket unit;
// a refused or failed start then stands by until stopped (standby.h).
#include "tunnelsvc/src/common/program_options.h"
#include "tunnelsvc/src/rpc/rpc_server.h"
#include "tunnelsvc/src/service/global_data.h"
#include "tunnelsvc/src/service/service_settings.h"
#include "tunnelsvc/src/service/standby.h"
#include "tunnelsvc/src/service/vpn_service.h"
#include "tunnelsvc/src/store/config_helpers.h"
#include "utils/sys/passed_sockets.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char* kDetails =
    "Runs the Zanto Tarvel VPN Client service in the foreground until SIGINT, SIGTERM or\n"
    "SIGQUIT; SIGHUP rereads the persistent connection. BASE_DIRECTORY (default \".\") holds\n"
    "the logs (logs/) and the RPC server's files (dbSSL/); it is made with mode 0700 when\n"
    "missing.\n"
    "\n"
    "Environment:\n"
    "  ZT_CONFIG_DIR      where persistent.cfg is read and written\n"
    "                     (default /usr/local/zanto/vpnclient/config)\n"
    "  ZT_STATE_DIR       made with mode 0700: the name-server settings and system routes the\n"
    "                     service changed, and its instance lock (default /run/tunnelsvc/)\n"
    "  ZT_LOCK_PROBE_DIR  where the firewall product's rivanet.lock is probed (default /tmp/).\n"
    "                     The start is refused only when root's regular file there, of one\n"
    "                     link or of mode 0666 (the product's lock, which any user may link),\n"
    "                     is locked by another process whose real, effective and saved uids are\n"
    "                     all 0. No file, or a file that nobody locks, passes without a word;\n"
    "                     anything else there gets one warning line in debug.log: a link, a\n"
    "                     locked file of more than one link and another mode (a hard link), a\n"
    "                     FIFO, a file it cannot open, a lock on another user's file, a holder\n"
    "                     that cannot be named or read, is not root by all three uids (a user's\n"
    "                     set-user-ID program) or is the service. Not told apart: root's\n"
    "                     world-writable rivanet.lock that the product left behind, locked by a\n"
    "                     user's child that shared its parent's descriptors and ended, whose pid\n"
    "                     a process of root then got; it needs the product to have run on the\n"
    "                     machine.\n"
    "  ZT_LOG_SIZE_LIMIT  the size in bytes at which debug.log and error.log are rotated, one\n"
    "                     older copy kept of each (default 10000000)\n"
    "  ZT_PACKET_TRACE    1 lets the tunnel engine's per-packet lines into debug.log\n"
    "  LISTEN_PID         with LISTEN_FDS, the sockets systemd passed (tunnelsvc.socket): the\n"
    "                     RPC's stream socket on 127.0.0.1:43434 and its datagram socket on\n"
    "                     0.0.0.0:43434; cleared at start\n"
    "\n"
    "Update datagrams: the service's datagram socket holds port 43434 on every address, so no\n"
    "other socket can send from it, and takes only datagrams from and to 127.0.0.1. A program's\n"
    "registration counts only from a UDP socket of the program's user bound to 0.0.0.0 without\n"
    "SO_REUSEADDR (no other socket can hold its port), never from one bound to a single address\n"
    "or one that lets others share its port; the program takes only the service's datagrams, from\n"
    "the first one on. A flood of the port can keep the service's queue full, and the kernel then\n"
    "drops registrations too: each repeat (one a second) is a new chance, so a program's first\n"
    "status may wait several repeats, longer on a port refused before, which waits among the\n"
    "flood's ports whose refusal ran out. A registration once taken holds, and its program gets\n"
    "the current status at once.\n";

// Finds the RPC's two sockets among those systemd passed and hands them to the RPC server. On
// a wrong set or a shared port: the error line and the failed start's message, false. The
// datagram socket is bound to 0.0.0.0, so that it holds the port on every address and nobody
// else can send from it. systemd binds with SO_REUSEADDR: turned off on the datagram socket
// first, so that no other socket can join its port from then on; then a socket that joined
// before on any address (a local user's, which would take the programs' registrations or send
// them anything from the port) refuses the start.
bool useRpcSockets(const zanto::utils::PassedSockets& passed)
{
    sockaddr_in stream{};
    stream.sin_family = AF_INET;
    stream.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    stream.sin_port = htons(vpncrpc::RpcServer::kServicePort);
    sockaddr_in datagram = stream;
    datagram.sin_addr.s_addr = htonl(INADDR_ANY);
    const zanto::utils::WantedSocket wanted[] = {{SOCK_STREAM, stream}, {SOCK_DGRAM, datagram}};
    std::vector<int> found;
    std::string error = passed.error;
    if (error.empty() && zanto::utils::matchPassedSockets(passed.fds, wanted, found, error))
        error = zanto::utils::takeUpdateSocket(found[1]);
    if (error.empty()) {
        globalData().rpcStreamSocket = found[0];
        globalData().rpcDatagramSocket = found[1];
        return true;
    }
    // In the error log, and in the journal for root to see.
    error = "Cannot use the sockets systemd passed: " + error + ".";
    globalData().logs.logerr("main", "%s", error.c_str());
    showError(("tunnelsvc: " + error).c_str());
    showError("Failed to start VPN Client Service.");
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    // Under systemd and in tests standard output is no terminal: every line must leave at once.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // First, while no other thread reads the environment: the variables are cleared.
    const zanto::utils::PassedSockets passed = zanto::utils::takePassedSockets();
    // A failed start, its reason already on standard output: under the socket unit it stands by.
    const auto failed = [&passed] {
        if (passed.passed) tunnelsvc::standByUntilStopped(passed.fds);
        return 0;
    };

    // The first positional argument is the base directory; further ones are ignored.
    const char* baseDir = nullptr;
    vpn::ProgramOptions options("tunnelsvc", "[BASE_DIRECTORY]", kDetails);
    options.positional([&baseDir](const char* argument) {
        if (baseDir == nullptr) baseDir = argument;
    });
    if (const std::optional<int> status = options.parse(argc, argv)) return *status;

    std::string error;
    if (!tunnelsvc::prepareBaseDirectory(baseDir != nullptr ? baseDir : ".", error)) {
        showError(("tunnelsvc: " + error).c_str());
        return failed();
    }

    globalData().settings = tunnelsvc::ServiceSettings::fromEnvironment();
    if (!globalData().settings.invalid.empty()) {
        showError(("tunnelsvc: " + globalData().settings.invalid).c_str());
        return failed();
    }
    vpn::setAdminDir(globalData().settings.configDir);

    if (!globalData().initGlobalData(baseDir)) {
        showError(("tunnelsvc: cannot open the logs in " + std::string(globalData().baseDirectory) + "/logs/")
                      .c_str());
        return failed();
    }
    globalData().entryFunction = VpnService::mainThread;
    if (!installSignalHandlers()) {
        showError("Failed to initialize application.");
        return failed();
    }
    if (passed.passed && !useRpcSockets(passed)) return failed();
    globalData().entryFunction(nullptr);
    if (globalData().failureFlag != 0) return failed();
    return 0;
}
