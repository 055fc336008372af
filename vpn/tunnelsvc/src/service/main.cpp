// tunnelsvc [base directory]: the VPN client service. Runs in the foreground until SIGINT,
// SIGTERM or SIGQUIT; SIGHUP rereads the persistent connection. The exit status is 0, also
// when start-up is refused (the reason is on standard output and in the error log); 2 for a
// command line it does not take.
#include "tunnelsvc/src/common/program_options.h"
#include "tunnelsvc/src/service/global_data.h"
#include "tunnelsvc/src/service/service_settings.h"
#include "tunnelsvc/src/service/vpn_service.h"
#include "tunnelsvc/src/store/config_helpers.h"

#include <cstdio>
#include <string>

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
    "                     The start is refused only when root's regular file there is locked\n"
    "                     by another process whose real, effective and saved uids are all 0.\n"
    "                     No file, or a file that nobody locks, passes without a word; anything\n"
    "                     else there gets one warning line in debug.log: a link, a FIFO, a file\n"
    "                     it cannot open, a lock on another user's file, a holder that cannot\n"
    "                     be named or read, is not root by all three uids (a user's set-user-ID\n"
    "                     program) or is the service. Not told apart: root's world-writable\n"
    "                     rivanet.lock that the product left behind, locked by a user's child\n"
    "                     that shared its parent's descriptors and ended, whose pid a process\n"
    "                     of root then got; it needs the product to have run on the machine.\n"
    "  ZT_LOG_SIZE_LIMIT  the size in bytes at which debug.log and error.log are rotated, one\n"
    "                     older copy kept of each (default 10000000)\n"
    "  ZT_PACKET_TRACE    1 lets the tunnel engine's per-packet lines into debug.log\n";

} // namespace

int main(int argc, char** argv)
{
    // Under systemd and in tests standard output is no terminal: every line must leave at once.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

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
        return 0;
    }

    globalData().settings = tunnelsvc::ServiceSettings::fromEnvironment();
    if (!globalData().settings.invalid.empty()) {
        showError(("tunnelsvc: " + globalData().settings.invalid).c_str());
        return 0;
    }
    vpn::setAdminDir(globalData().settings.configDir);

    if (!globalData().initGlobalData(baseDir)) {
        showError(("tunnelsvc: cannot open the logs in " + std::string(globalData().baseDirectory) + "/logs/")
                      .c_str());
        return 0;
    }
    globalData().entryFunction = VpnService::mainThread;
    if (!installSignalHandlers()) {
        showError("Failed to initialize application.");
        return 0;
    }
    globalData().entryFunction(nullptr);
    return 0;
}
