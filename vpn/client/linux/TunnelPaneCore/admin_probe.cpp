// Test program for the polkit test: asks for the administrator authorisation as the desktop
// programs do, then hands a persistent-connection record to tunnelctl through pkexec.
//   admin_probe DESCRIPTION SERVER USER PASSWORD FINGERPRINT
// Prints "authorize: YES|NO", then "exit: N" and "output: TEXT".
#include "client/linux/TunnelPaneCore/admin_authorization.h"
#include "client/linux/TunnelPaneCore/admin_runner.h"
#include "client/linux/TunnelPaneCore/trace.h"
#include "client/linux/TunnelPaneCore/utils.h"
#include "tunnelctl/persistent_record.h"

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 6) {
        std::fprintf(stderr, "usage: admin_probe DESCRIPTION SERVER USER PASSWORD FINGERPRINT\n");
        return 2;
    }
    tunnelpane::setTraceSink([](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); });

    tunnelpane::PolkitAuthorization authorization;
    const bool authorized = Utils().authorize(authorization);
    std::printf("authorize: %s\n", authorized ? "YES" : "NO");

    persistentConnectionParameters record;
    tunnelctl::buildRecord(record, tunnelctl::PersistentTexts{argv[1], argv[2], argv[3], argv[4], argv[5], true});
    const tunnelpane::AdminRunResult result = tunnelpane::PkexecRunner().run(&record, sizeof record);
    tunnelctl::wipeRecord(record);
    std::printf("exit: %d\noutput: %s\n", result.started ? result.exitStatus : -2, result.output.c_str());
    return 0;
}
