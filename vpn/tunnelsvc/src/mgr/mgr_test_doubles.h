// Test doubles for the registry and controller tests: a controller that records what reaches it
// and a worker that records the registry's requests and plays owner like the engine does.
#pragma once

#include "tunnelsvc/src/logs/caller_scope.h"
#include "tunnelsvc/src/mgr/vpn_client_ctrl.h"
#include "tunnelsvc/src/mgr/vpn_client_worker.h"

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace mgrtest {

using vpncmgr::IVpnClientCtrl;
using vpncmgr::VpnClientCtrl;
using Status = IVpnClientCtrl::Status;

// Records every status and notification delivered to it under its own mutex, so a test thread can
// read copies while other threads deliver; logs is passed as nullptr, so getLogs returns null.
class RecordingController : public VpnClientCtrl {
public:
    // tag names this controller in the worker's recorded calls. With the default kUnknownUid,
    // actsForUserOf on this controller returns false for every other controller.
    RecordingController(vpncmgr::VpnClientWorker* worker, const std::string& user, bool eligible,
                        std::string tag, std::int64_t uid = kUnknownUid)
        : VpnClientCtrl(worker, user, nullptr, eligible, uid), tag(std::move(tag))
    {
    }

    // status must be non-null. The copy and CallerScope::current() are pushed together under one
    // lock, so statusCallers()[i] is the caller that was in scope when receivedStatuses()[i]
    // arrived.
    void statusChanged(const Status* status) override
    {
        std::lock_guard lock(mutex);
        statuses.push_back(*status);
        callers.push_back(vpncmgr::CallerScope::current());
    }
    // The text is copied into a std::string, so the caller's buffer need not outlive the call.
    void notification(const char* text) override
    {
        std::lock_guard lock(mutex);
        notes.emplace_back(text);
    }

    // Returns a copy, so later deliveries do not change what a test has already read.
    std::vector<Status> receivedStatuses()
    {
        std::lock_guard lock(mutex);
        return statuses;
    }
    // The caller (CallerScope) each status was sent for.
    std::vector<std::int64_t> statusCallers()
    {
        std::lock_guard lock(mutex);
        return callers;
    }
    std::vector<std::string> receivedNotes()
    {
        std::lock_guard lock(mutex);
        return notes;
    }

    // It is const and set once, so the worker reads it without taking this controller's mutex.
    const std::string tag;

private:
    std::mutex mutex;
    std::vector<Status> statuses;
    std::vector<std::int64_t> callers;
    std::vector<std::string> notes;
};

// Records the owner requests as text ("disconnect(7,0)", "changeOwner(b,7)", "left(b)") and keeps
// the owner like the engine: changeOwner with a matching identifier replaces it unless owner
// changes are refused (the persistent connection), disconnect leaves it, the owner's leaving
// clears it.
class RecordingWorker : public vpncmgr::VCWMux {
public:
    int reloadConfig() override { return record("reloadConfig()"), 0; }
    int getServerCertificate(vpn::CertVector**, uint32_t, const VpnClientCtrl*) override { return 1; }
    int acceptCertificate(uint32_t, CertAction, const VpnClientCtrl*) override { return 1; }
    // Reports a connected tunnel with the latest id that connect handed out. isOwner is true only
    // for the current owner, and the caller's user name is copied, cut to fit.
    int getStatus(Status* status, const VpnClientCtrl* caller) override
    {
        // The cast yields null for a controller that is not a RecordingController, which is then
        // recorded as "?".
        const auto* named = dynamic_cast<const RecordingController*>(caller);
        std::lock_guard lock(mutex);
        // Off by default, so status polling does not fill the call log.
        if (recordStatusCalls)
            calls.push_back("getStatus(" + (named ? named->tag : std::string("?")) + ")");
        status->vpnId = vpnId;
        status->status = Status::ES_Connected;
        status->isOwner = caller == owner;
        // strncpy writes at most size-1 bytes and never touches the last byte, so the terminator
        // is whatever the caller's Status already held there. caller is dereferenced, so it must
        // be non-null.
        std::strncpy(status->user, caller->getUserName().c_str(), sizeof status->user - 1);
        return 0;
    }
    // Only records the call and leaves the owner as it is. persistent prints as 0 or 1, e.g.
    // "disconnect(7,1)".
    int disconnect(uint32_t id, bool persistent) override
    {
        record("disconnect(" + std::to_string(id) + "," + std::to_string(persistent) + ")");
        return 0;
    }
    // Not recorded. The caller becomes owner and gets the next id, so the first connect after
    // reset yields 1 and each later one yields one more.
    int connect(uint32_t* id, const std::string&, const std::string&, const std::string&, bool,
                const VpnClientCtrl* caller) override
    {
        std::lock_guard lock(mutex);
        owner = caller;
        *id = ++vpnId;
        return 0;
    }
    int detectRemoteCertificate(vpncmgr::DetectionPtr&, const std::string&, uint16_t, const vpncmgr::VpnClientCtrl*) override
    {
        return 1;
    }
    int getDetectedRemoteCertificate(vpncmgr::DetectCertificateContext::Status&, vpn::CertVector**,
                                     const vpncmgr::DetectionPtr&) override
    {
        return 1;
    }
    int getVersion(std::string&, std::string&) override { return 1; }
    int getTotpVerifyUrl(std::string&) override { return 1; }

    // Reports the current id even when there is no owner, e.g. 0 after reset.
    const VpnClientCtrl* getOwner(uint32_t* id) override
    {
        std::lock_guard lock(mutex);
        *id = vpnId;
        return owner;
    }
    // Records before it checks, so refused requests also show in takeCalls. A null newOwner shows
    // as "none". Example: after one connect vpnId is 1, so changeOwner(b,2) is recorded, returns 1
    // and leaves the owner unchanged.
    int changeOwner(const VpnClientCtrl* newOwner, uint32_t id) override
    {
        const auto* named = dynamic_cast<const RecordingController*>(newOwner);
        record("changeOwner(" + (named ? named->tag : std::string("none")) + "," + std::to_string(id) + ")");
        std::lock_guard lock(mutex);
        if (id != vpnId || refuseOwnerChanges)
            return 1;
        owner = newOwner;
        return 0;
    }
    // Only the owner's leaving clears the owner; any other controller leaving just gets recorded.
    void controllerLeft(const VpnClientCtrl* ctrl) override
    {
        const auto* named = dynamic_cast<const RecordingController*>(ctrl);
        record("left(" + (named ? named->tag : std::string("?")) + ")");
        std::lock_guard lock(mutex);
        if (owner == ctrl)
            owner = nullptr;
    }

    // Nothing here sends statuses: the registry's tests call notifyOwed themselves.
    void statusOwed() override {}

    // Back to no owner, no connection, nothing recorded.
    void reset()
    {
        std::lock_guard lock(mutex);
        owner = nullptr;
        vpnId = 0;
        recordStatusCalls = false;
        refuseOwnerChanges = false;
        calls.clear();
    }
    // As the engine while the persistent connection is active.
    void setRefuseOwnerChanges(bool on)
    {
        std::lock_guard lock(mutex);
        refuseOwnerChanges = on;
    }
    void setRecordStatusCalls(bool on)
    {
        std::lock_guard lock(mutex);
        recordStatusCalls = on;
    }
    const VpnClientCtrl* currentOwner()
    {
        std::lock_guard lock(mutex);
        return owner;
    }
    std::vector<std::string> takeCalls()
    {
        std::lock_guard lock(mutex);
        // Hands over the log and leaves it empty, so each take sees only the calls since the
        // previous take.
        return std::exchange(calls, {});
    }

private:
    void record(std::string call)
    {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
    }

    // Recursive, so a method that already holds it may still call record, which locks it again.
    std::recursive_mutex mutex;
    // Only compared by address and returned; never dereferenced here.
    const VpnClientCtrl* owner = nullptr;
    uint32_t vpnId = 0;
    bool recordStatusCalls = false;
    bool refuseOwnerChanges = false;
    std::vector<std::string> calls;
};

} // namespace mgrtest
