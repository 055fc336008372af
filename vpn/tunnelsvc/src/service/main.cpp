// tunnelsvc [base directory]: the VPN client service. Runs in the foreground until SIGINT,
// SIGTERM or SIGQUIT; SIGHUP rereads the persistent connection. The exit status is 0, also
// when start-up is refused (the reason is on standard output and in the error log).
#include "tunnelsvc/src/service/global_data.h"
#include "tunnelsvc/src/service/service_settings.h"
#include "tunnelsvc/src/service/vpn_service.h"
#include "tunnelsvc/src/store/config_helpers.h"

#include <cstdio>

int main(int argc, char** argv)
{
    // Under systemd and in tests standard output is no terminal: every line must leave at once.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    globalData().settings = tunnelsvc::ServiceSettings::fromEnvironment();
    vpn::setAdminDir(globalData().settings.configDir);

    globalData().initGlobalData(argc > 1 ? argv[1] : nullptr);
    globalData().entryFunction = VpnService::mainThread;
    if (!installSignalHandlers()) {
        showError("Failed to initialize application.");
        return 0;
    }
    globalData().entryFunction(nullptr);
    return 0;
}
