/*
 * Refuses the service's start when another copy of it, or the firewall product, is already
 * running. The lock helpers are first pointed at the configured state and probe directories. The
 * service's own lock is taken next, and only after that is the firewall product's lock probed. A
 * refusal goes to standard output and to the error log. A probe that found something at the lock
 * path that did not count gives one warning, built from the probe's fields, and does not stop the
 * start.
 */
#include "tunnelsvc/src/service/collisions.h"

#include "tunnelsvc/src/service/global_data.h"
#include "utils/sys/instance_lock.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

void refuseStart(const char* reason)
{
    std::printf("\n%s %s failed to start because %s.\n", globalData().displayName, globalData().productVersion,
                reason);
    // Flushed so that the reason shows even when standard output is not a terminal.
    std::fflush(stdout);
    globalData().logs.logerr("main", "%s %s failed to start because %s.", globalData().displayName,
                           globalData().productVersion, reason);
}

// What it was about the lock that did not count, after "a <kind> of <owner>".
std::string whyIgnored(const zanto::utils::InstanceLockProbe& probe)
{
    using zanto::utils::LockIgnored;
    // Built once and then used only by the cases that name the holding pid.
    const std::string holder = "locked by pid " + std::to_string(probe.holder);
    switch (probe.ignored) {
    case LockIgnored::NotRegular:
    case LockIgnored::NotOpened:
        // With an error of 0 nothing is added, and the warning ends at the kind and owner.
        return probe.error != 0 ? std::string(", not probed (") + std::strerror(probe.error) + ")" : "";
    case LockIgnored::NotQueried:
        return std::string(", its lock not queried (") + std::strerror(probe.error) + ")";
    case LockIgnored::NotRootsFile:
        // A holder of 0 or less is reported as unnameable rather than as "pid 0".
        return (probe.holder > 0 ? ", " + holder : std::string(", locked by a holder that cannot be named")) +
               ", not root's file";
    case LockIgnored::Linked: {
        char linked[96];
        // The mode is printed as four octal digits, for example 0644.
        std::snprintf(linked, sizeof linked, ", a file of %lu links and mode %04o, which is not the product's lock",
                      static_cast<unsigned long>(probe.links), static_cast<unsigned>(probe.mode));
        return (probe.holder > 0 ? ", " + holder : std::string(", locked by a holder that cannot be named")) + linked;
    }
    case LockIgnored::HolderUnnamed:
        return ", locked by a holder that cannot be named";
    case LockIgnored::HolderUnread:
        return ", " + holder + ", whose status cannot be read (" + std::strerror(probe.error) + ")";
    case LockIgnored::HolderNotRoot: {
        char uids[96];
        std::snprintf(uids, sizeof uids, " of real, effective and saved uid %u, %u, %u", probe.holderUids[0],
                      probe.holderUids[1], probe.holderUids[2]);
        return ", " + holder + uids;
    }
    case LockIgnored::HolderIsSelf:
        return ", " + holder + ", this service itself";
    case LockIgnored::HolderChanged:
        return ", " + holder + ", which let go of it while probed";
    case LockIgnored::None:
        break;
    }
    // None, or any value outside the cases above, adds nothing to the warning.
    return "";
}

// One line on what stood at the firewall product's lock path and did not count; nothing of the
// file's content is read or written.
void warnIgnored(const zanto::utils::InstanceLockProbe& probe)
{
    char owner[32] = "an unknown user";
    // For instance an owner of 1000 reads "uid 1000"; the default text stays when the owner is not
    // known.
    if (probe.owner != zanto::utils::kUnknownOwner) std::snprintf(owner, sizeof owner, "uid %u", probe.owner);
    globalData().logs.logwarn(
        "Ignored %s: a %s of %s%s; only root's regular file of one link or of mode 0666 locked by "
        "another process of real, effective and saved uid 0 means that Zanto Tarvel is running.",
        probe.path.c_str(), probe.kind, owner, whyIgnored(probe).c_str());
}

} // namespace

bool checkCollisions()
{
    // Must run before the lock calls below, which work within these directories.
    zanto::utils::setInstanceLockDirectories(globalData().settings.stateDir, globalData().settings.lockProbeDir);
    // The service's own lock is taken first, so a second instance stops before it probes the
    // firewall lock.
    if (!zanto::utils::setInstanceIsRunning("tunnelsvc.lock")) {
        refuseStart("another instance of Zanto Tarvel VPN Client is running");
        // True means the start must be refused.
        return true;
    }
    const zanto::utils::InstanceLockProbe firewall = zanto::utils::probeInstanceLock("rivanet.lock");
    if (firewall.running) {
        refuseStart("Zanto Tarvel is running");
        return true;
    }
    // When the firewall product is not running, a warning is written only if something was found
    // and ignored.
    if (firewall.ignored != zanto::utils::LockIgnored::None) warnIgnored(firewall);
    return false;
}

void initMainLoop()
{
    std::printf("\n%s %s is running\n", globalData().displayName, globalData().productVersion);
    std::fflush(stdout);
}
