#include "tunnelsvc/src/service/collisions.h"

#include "tunnelsvc/src/service/global_data.h"
#include "utils/sys/instance_lock.h"

#include <cstdio>
#include <cstring>

namespace {

void refuseStart(const char* reason)
{
    std::printf("\n%s %s failed to start because %s.\n", globalData().displayName, globalData().productVersion,
                reason);
    std::fflush(stdout);
    globalData().logs.logerr("main", "%s %s failed to start because %s.", globalData().displayName,
                           globalData().productVersion, reason);
}

// One line on what stood at the firewall product's lock path and did not count; nothing of the
// file's content is read or written.
void warnIgnored(const zanto::utils::InstanceLockProbe& probe)
{
    char owner[32] = "an unknown user";
    if (probe.owner != zanto::utils::kUnknownOwner) std::snprintf(owner, sizeof owner, "uid %u", probe.owner);
    char holder[64] = "";
    if (probe.holder > 0)
        std::snprintf(holder, sizeof holder, ", locked by pid %d, not a process of root",
                      static_cast<int>(probe.holder));
    else if (probe.holder < 0)
        std::snprintf(holder, sizeof holder, ", locked by a holder that cannot be named");
    char error[160] = "";
    if (probe.error != 0) std::snprintf(error, sizeof error, ", not probed (%s)", std::strerror(probe.error));
    globalData().logs.logwarn("Ignored %s: a %s of %s%s%s; only a lock held by a process of root means that "
                              "Zanto Tarvel is running.",
                              probe.path.c_str(), probe.kind, owner, holder, error);
}

} // namespace

bool checkCollisions()
{
    zanto::utils::setInstanceLockDirectories(globalData().settings.stateDir, globalData().settings.lockProbeDir);
    if (!zanto::utils::setInstanceIsRunning("tunnelsvc.lock")) {
        refuseStart("another instance of Zanto Tarvel VPN Client is running");
        return true;
    }
    const zanto::utils::InstanceLockProbe firewall = zanto::utils::probeInstanceLock("rivanet.lock");
    if (firewall.running) {
        refuseStart("Zanto Tarvel is running");
        return true;
    }
    if (firewall.ignored) warnIgnored(firewall);
    return false;
}

void initMainLoop()
{
    std::printf("\n%s %s is running\n", globalData().displayName, globalData().productVersion);
    std::fflush(stdout);
}
