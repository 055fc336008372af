#include "tunnelsvc/src/service/collisions.h"

#include "tunnelsvc/src/service/global_data.h"
#include "utils/sys/instance_lock.h"

#include <cstdio>

namespace {

void refuseStart(const char* reason)
{
    std::printf("\n%s %s failed to start because %s.\n", globalData().displayName, globalData().productVersion,
                reason);
    std::fflush(stdout);
    globalData().logs.logerr("main", "%s %s failed to start because %s.", globalData().displayName,
                           globalData().productVersion, reason);
}

} // namespace

bool checkCollisions()
{
    zanto::utils::setInstanceLockDirectories(globalData().settings.stateDir, globalData().settings.lockProbeDir);
    if (!zanto::utils::setInstanceIsRunning("tunnelsvc.lock")) {
        refuseStart("another instance of Zanto Tarvel VPN Client is running");
        return true;
    }
    if (zanto::utils::isInstanceRunning("rivanet.lock")) {
        refuseStart("Zanto Tarvel is running");
        return true;
    }
    return false;
}

void initMainLoop()
{
    std::printf("\n%s %s is running\n", globalData().displayName, globalData().productVersion);
    std::fflush(stdout);
}
