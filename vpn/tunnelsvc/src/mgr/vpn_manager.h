// The registry of client controllers by user. It fans every status change of the worker out to
// all controllers (each gets its own view), passes notification texts between them, and decides
// what happens to the connection when a controller goes away: ownership passes to another
// eligible controller of the owner's user, or the connection is disconnected.
//
// Lock order: the subject's mutex (held while notify runs), then VpnManager::getMutex(), then
// whatever the worker takes. Controllers' statusChanged and notification run with the registry
// mutex held and must not call back into the registry.
#pragma once

#include "common/rv_mutex.h"
#include "tunnelsvc/src/mgr/subject.h"
#include "tunnelsvc/src/mgr/vpn_client_ctrl.h"
#include "tunnelsvc/src/mgr/vpn_client_worker.h"

#include <map>
#include <memory>
#include <set>
#include <string>

namespace vpncmgr {

class Logs;

// The controllers of one user, ordered by address; not owned.
class VpnUser {
public:
    void insertVCC(VpnClientCtrl* ctrl);
    // Takes ctrl out of the set and returns the owner to keep: currentOwner when ctrl was not the
    // owner, else the first remaining owner-eligible controller (null when none).
    const VpnClientCtrl* removeVCC(VpnClientCtrl* ctrl, const VpnClientCtrl* currentOwner);
    // A fresh record from the worker to each controller; a status owed to one is paid with it.
    void sendStatusChanged(VCWMux* worker);
    // A fresh record to each controller owed one (VpnClientCtrl::oweStatus), each on behalf of
    // its own program's uid (CallerScope).
    void sendOwedStatus(VCWMux* worker);
    // text to every controller but sender that sender acts for (actsForUserOf).
    void sendNotify(const char* text, const VpnClientCtrl* sender);

    bool contains(const VpnClientCtrl* ctrl) const;
    bool empty() const { return controllers.empty(); }
    std::size_t size() const { return controllers.size(); }

private:
    std::set<VpnClientCtrl*> controllers;
};

class VpnManager : public Observer {
public:
    // Subscribes to subject; worker and logs are not owned.
    VpnManager(Subject* subject, VCWMux* worker, Logs* logs);
    // Unsubscribes, then empties the registry (the controllers themselves are not deleted).
    ~VpnManager() override;

    // Guards the registry; shared by all instances.
    static RVMutex& getMutex();

    void insertVcc(const std::string& userName, VpnClientCtrl* ctrl);
    // Takes ctrl out and hands its ownership on or disconnects, then tells the worker that ctrl
    // has left (so that nothing keeps it once it is deleted); false when ctrl is not registered.
    bool removeVcc(VpnClientCtrl* ctrl);
    // Sends every registered controller its own fresh status record.
    void notify() override;
    // Sends its own fresh status record to each registered controller owed one, only to those.
    void notifyOwed() override;
    // Passes text to the other controllers of sender's user, or of every user with broadcast;
    // only to those of sender's local user unless sender is root's.
    int notifyVCC(const char* text, bool broadcast, VpnClientCtrl* sender);
    // The user's controllers or null; the caller holds getMutex().
    VpnUser* getVpnUser(const std::string& userName);

    VCWMux* getWorker() const { return worker; }
    Logs* getLogs() const { return logs; }

private:
    void debug(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

    Subject* subject;
    VCWMux* worker;
    std::map<std::string, std::unique_ptr<VpnUser>> registry;
    Logs* logs;
};

} // namespace vpncmgr
