#include "tunnelsvc/src/mgr/vpn_manager.h"

#include "tunnelsvc/src/logs/caller_scope.h"
#include "tunnelsvc/src/logs/logs.h"

#include <cstdarg>
#include <cstring>

namespace vpncmgr {

namespace {

using Guard = zanto::tiny::ZCommonGuard<RVMutex>;

constexpr unsigned kEventVpnMgr = 4;

// The controller's own view of the connection, to the controller.
void sendStatus(VCWMux* worker, VpnClientCtrl* ctrl)
{
    IVpnClientCtrl::Status status;
    std::memset(static_cast<void*>(&status), 0, sizeof status);
    worker->getStatus(&status, ctrl);
    ctrl->statusChanged(&status);
}

} // namespace

void VpnManager::debug(const char* fmt, ...)
{
    if (!logs)
        return;
    va_list args;
    va_start(args, fmt);
    logs->log_debug_v(kEventVpnMgr, fmt, args);
    va_end(args);
}

// ---- VpnUser ----

void VpnUser::insertVCC(VpnClientCtrl* ctrl)
{
    controllers.insert(ctrl);
}

const VpnClientCtrl* VpnUser::removeVCC(VpnClientCtrl* ctrl, const VpnClientCtrl* currentOwner)
{
    controllers.erase(ctrl);
    if (ctrl != currentOwner)
        return currentOwner;
    for (VpnClientCtrl* candidate : controllers) {
        if (candidate->isOwnerEligible())
            return candidate;
    }
    return nullptr;
}

void VpnUser::sendStatusChanged(VCWMux* worker)
{
    for (VpnClientCtrl* ctrl : controllers) {
        // Taken before the send: a mark set after it (a registration taken meanwhile) stays.
        ctrl->takeOwedStatus();
        sendStatus(worker, ctrl);
    }
}

void VpnUser::sendOwedStatus(VCWMux* worker)
{
    for (VpnClientCtrl* ctrl : controllers) {
        if (!ctrl->takeOwedStatus())
            continue;
        // Sent because that program registered: its lines are its own.
        const CallerScope caller(ctrl->getPeerUid());
        sendStatus(worker, ctrl);
    }
}

void VpnUser::sendNotify(const char* text, const VpnClientCtrl* sender)
{
    for (VpnClientCtrl* ctrl : controllers) {
        // A program speaks only to the programs of its own local user; root's to all.
        if (ctrl != sender && (sender == nullptr || sender->actsForUserOf(*ctrl)))
            ctrl->notification(text);
    }
}

bool VpnUser::contains(const VpnClientCtrl* ctrl) const
{
    return controllers.count(const_cast<VpnClientCtrl*>(ctrl)) != 0;
}

// ---- VpnManager ----

// The base subscribes nothing: the manager subscribes itself once it is complete, so that a
// status fan-out running on another thread never reaches a half-built object.
VpnManager::VpnManager(Subject* subject, VCWMux* worker, Logs* logs)
    : Observer(nullptr), subject(subject), worker(worker), logs(logs)
{
    if (subject)
        subject->subscribe(this);
}

VpnManager::~VpnManager()
{
    // Unsubscribe before taking the registry mutex: the subject's mutex comes first.
    if (subject)
        subject->unSubscribe(this);
    Guard guard(getMutex());
    registry.clear();
}

RVMutex& VpnManager::getMutex()
{
    // Never destroyed: controllers may still leave while the process exits.
    static RVMutex* mutex = new RVMutex;
    return *mutex;
}

VpnUser* VpnManager::getVpnUser(const std::string& userName)
{
    auto found = registry.find(userName);
    return found == registry.end() ? nullptr : found->second.get();
}

void VpnManager::insertVcc(const std::string& userName, VpnClientCtrl* ctrl)
{
    Guard guard(getMutex());
    VpnUser* user = getVpnUser(userName);
    if (user) {
        debug("New VCC created for user %s.", userName.c_str());
    } else {
        user = registry.emplace(userName, std::make_unique<VpnUser>()).first->second.get();
        debug("New VCC created with new user %s.", userName.c_str());
    }
    user->insertVCC(ctrl);
}

bool VpnManager::removeVcc(VpnClientCtrl* ctrl)
{
    Guard guard(getMutex());
    const std::string& name = ctrl->getUserName();
    auto entry = registry.find(name);
    // A controller that is not in its user's set was never registered: nothing to hand on.
    if (entry == registry.end() || !entry->second->contains(ctrl)) {
        debug("User while removing VCC was not found.");
        return false;
    }
    VpnUser* user = entry->second.get();
    debug("VCC for user %s is removing.", name.c_str());

    uint32_t vpnId = 0;
    const VpnClientCtrl* owner = worker->getOwner(&vpnId);
    const VpnClientCtrl* keep = user->removeVCC(ctrl, owner);
    if (!keep && owner) {
        debug("Disconnected call: VCC is removing, user %s has no other VCC.",
                     name.c_str());
        worker->disconnect(vpnId, false);
        worker->changeOwner(nullptr, vpnId);
    } else if (keep != owner) {
        debug("Changing owner to different VCC, user %s has it.", name.c_str());
        worker->changeOwner(keep, vpnId);
    }
    // The worker may have refused both (the persistent connection): whatever it still holds
    // of ctrl goes now, before ctrl is deleted.
    worker->controllerLeft(ctrl);

    if (user->empty()) {
        debug("All VCC of user %s were removed.", name.c_str());
        registry.erase(entry);
    }
    return true;
}

void VpnManager::notify()
{
    Guard guard(getMutex());
    for (auto& [name, user] : registry)
        user->sendStatusChanged(worker);
}

void VpnManager::notifyOwed()
{
    Guard guard(getMutex());
    for (auto& [name, user] : registry)
        user->sendOwedStatus(worker);
}

int VpnManager::notifyVCC(const char* text, bool broadcast, VpnClientCtrl* sender)
{
    Guard guard(getMutex());
    if (broadcast) {
        for (auto& [name, user] : registry)
            user->sendNotify(text, sender);
    } else if (sender) {
        if (VpnUser* user = getVpnUser(sender->getUserName()))
            user->sendNotify(text, sender);
    }
    return 0;
}

} // namespace vpncmgr
