/*
 * A VCWMux double that records calls as text lines, together with a charge line naming the call
 * and the CallerScope uid current on the calling thread. Each call returns the code a test set for
 * its name with setCode, or 0 when none was set. Status, owner, connection id, server chain and
 * detection are settable state. One mutex guards all of it, and a condition variable wakes tests
 * waiting on another thread for a call prefix or a count of owed statuses.
 */
#include "tunnelsvc/src/rpc/recording_worker.h"

#include "tunnelsvc/src/logs/caller_scope.h"
#include "tunnelsvc/src/mgr/vpn_client_ctrl.h"

#include <arpa/inet.h>

#include <chrono>
#include <cstring>

namespace vpncrpc::test {

RecordingWorker::RecordingWorker()
{
    // Zeroed so that any status field a test never sets reads as zero in getStatus.
    memset(&status, 0, sizeof(status));
}

RecordingWorker::~RecordingWorker()
{
    // Both chains are duplicates this worker made in its setters, so it frees them.
    vpn::certVectorFree(serverChain);
    vpn::certVectorFree(detectedChain);
}

// Takes the mutex itself, so no caller may hold it here; methods that touch state afterwards lock
// again once this returns.
int RecordingWorker::record(const std::string& line, const std::string& name)
{
    std::lock_guard<std::mutex> lock(mutex);
    lines.push_back(line);
    charged.push_back(name + " " + std::to_string(vpncmgr::CallerScope::current()));
    changed.notify_all();
    auto found = codes.find(name);
    return found == codes.end() ? 0 : found->second;
}

int RecordingWorker::reloadConfig()
{
    return record("reloadConfig", "reloadConfig");
}

int RecordingWorker::getServerCertificate(vpn::CertVector** chain, uint32_t vpnId,
                                          const vpncmgr::VpnClientCtrl* caller)
{
    const int code = record("getServerCertificate " + std::to_string(vpnId) + " " + caller->getUserName(),
                            "getServerCertificate");
    // The caller gets its own duplicate of the chain, and only when the code is 0.
    std::lock_guard<std::mutex> lock(mutex);
    *chain = code == 0 ? vpn::certVectorDup(serverChain) : nullptr;
    return code;
}

int RecordingWorker::acceptCertificate(uint32_t vpnId, CertAction action, const vpncmgr::VpnClientCtrl* caller)
{
    return record("acceptCertificate " + std::to_string(vpnId) + " " + std::to_string(action) + " " +
                      caller->getUserName(),
                  "acceptCertificate");
}

int RecordingWorker::getStatus(Status* out, const vpncmgr::VpnClientCtrl* caller)
{
    std::lock_guard<std::mutex> lock(mutex);
    // Charged but not added to the call lines, so calls() never lists status reads.
    charged.push_back("getStatus " + std::to_string(vpncmgr::CallerScope::current()));
    *out = status;
    out->isOwner = owner != nullptr && owner == caller;
    out->sameUserAsOwner = owner != nullptr && caller != nullptr && owner->getUserName() == caller->getUserName();
    // A non-owner's view hides the owner's phases: a stored ES_Ssl reads as ES_Connecting and
    // ES_Error as ES_Disconnected, while the owner sees the record as set.
    if (!out->isOwner && out->status == Status::ES_Ssl)
        out->status = Status::ES_Connecting;
    if (!out->isOwner && out->status == Status::ES_Error)
        out->status = Status::ES_Disconnected;
    // Looked up directly rather than through record, which would lock the already-held std::mutex
    // again.
    auto found = codes.find("getStatus");
    return found == codes.end() ? 0 : found->second;
}

int RecordingWorker::disconnect(uint32_t vpnId, bool persistent)
{
    return record("disconnect " + std::to_string(vpnId) + " " + std::to_string(persistent), "disconnect");
}

int RecordingWorker::connect(uint32_t* vpnId, const std::string& server, const std::string& user,
                             const std::string& password, bool persistent, const vpncmgr::VpnClientCtrl* caller)
{
    const int code = record("connect " + server + " " + user + " " + password + " " + std::to_string(persistent) +
                                " eligible=" + std::to_string(caller->isOwnerEligible()),
                            "connect");
    std::lock_guard<std::mutex> lock(mutex);
    if (code == 0) {
        // Each successful connect gets the next id and makes the caller owner; a nonzero code
        // leaves id and owner untouched.
        currentId = nextId++;
        *vpnId = currentId;
        owner = caller;
    }
    return code;
}

int RecordingWorker::detectRemoteCertificate(vpncmgr::DetectionPtr&, const std::string& host, uint16_t port,
                                             const vpncmgr::VpnClientCtrl*)
{
    // port arrives in network order; ntohs makes the line read in host order, e.g. 443.
    return record("detectRemoteCertificate " + host + " " + std::to_string(ntohs(port)), "detectRemoteCertificate");
}

int RecordingWorker::getDetectedRemoteCertificate(vpncmgr::DetectCertificateContext::Status& out,
                                                  vpn::CertVector** chain, const vpncmgr::DetectionPtr&)
{
    const int code = record("getDetectedRemoteCertificate", "getDetectedRemoteCertificate");
    std::lock_guard<std::mutex> lock(mutex);
    out.state = detectedState;
    out.error = detectedError;
    *chain = detectedState == 1 ? detectedChain : nullptr;
    return code;
}

int RecordingWorker::getVersion(std::string& driver, std::string& product)
{
    driver = "adapter 2.1";
    product = "9.9.9 (build 7)";
    return record("getVersion", "getVersion");
}

int RecordingWorker::getTotpVerifyUrl(std::string& url)
{
    url = "https://gw.example/otp?id=1";
    return record("getTotpVerifyUrl", "getTotpVerifyUrl");
}

const vpncmgr::VpnClientCtrl* RecordingWorker::getOwner(uint32_t* vpnId)
{
    record("getOwner", "getOwner");
    std::lock_guard<std::mutex> lock(mutex);
    *vpnId = currentId;
    return owner;
}

int RecordingWorker::changeOwner(const vpncmgr::VpnClientCtrl* newOwner, uint32_t vpnId)
{
    const int code = record("changeOwner " + std::string(newOwner ? newOwner->getUserName() : "none") + " " +
                                std::to_string(vpnId),
                            "changeOwner");
    std::lock_guard<std::mutex> lock(mutex);
    // The owner is replaced whatever code setCode gave for changeOwner.
    owner = newOwner;
    return code;
}

void RecordingWorker::controllerLeft(const vpncmgr::VpnClientCtrl* ctrl)
{
    record("controllerLeft " + ctrl->getUserName(), "controllerLeft");
    std::lock_guard<std::mutex> lock(mutex);
    // Only the leaving controller's ownership is dropped; another owner stays.
    if (owner == ctrl)
        owner = nullptr;
}

void RecordingWorker::statusOwed()
{
    std::lock_guard<std::mutex> lock(mutex);
    // Keeps only the uid current on the calling thread, adds no call line, and wakes waitForOwed.
    owed.push_back(vpncmgr::CallerScope::current());
    changed.notify_all();
}

std::vector<int64_t> RecordingWorker::owedCallers()
{
    std::lock_guard<std::mutex> lock(mutex);
    return owed;
}

bool RecordingWorker::waitForOwed(size_t count, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(mutex);
    // False when fewer than count owed statuses arrive within timeoutMs.
    return changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return owed.size() >= count; });
}

void RecordingWorker::setCode(const std::string& name, int code)
{
    std::lock_guard<std::mutex> lock(mutex);
    codes[name] = code;
}

void RecordingWorker::setStatus(const Status& record)
{
    std::lock_guard<std::mutex> lock(mutex);
    status = record;
}

void RecordingWorker::setServerChain(const vpn::CertVector* chain)
{
    std::lock_guard<std::mutex> lock(mutex);
    vpn::certVectorFree(serverChain);
    // A duplicate is stored, so the caller keeps ownership of chain.
    serverChain = vpn::certVectorDup(chain);
}

void RecordingWorker::setDetection(uint32_t state, int error, const vpn::CertVector* chain)
{
    std::lock_guard<std::mutex> lock(mutex);
    detectedState = state;
    detectedError = error;
    vpn::certVectorFree(detectedChain);
    detectedChain = vpn::certVectorDup(chain);
}

void RecordingWorker::setOwner(const vpncmgr::VpnClientCtrl* newOwner, uint32_t vpnId)
{
    std::lock_guard<std::mutex> lock(mutex);
    owner = newOwner;
    // Sets owner and id without recording a call, to set up a state before the calls under test.
    currentId = vpnId;
}

std::vector<std::string> RecordingWorker::calls()
{
    std::lock_guard<std::mutex> lock(mutex);
    return lines;
}

void RecordingWorker::clearCalls()
{
    std::lock_guard<std::mutex> lock(mutex);
    lines.clear();
    // Owed uids are kept; only call lines and charges are emptied.
    charged.clear();
}

std::vector<std::string> RecordingWorker::charges()
{
    std::lock_guard<std::mutex> lock(mutex);
    return charged;
}

bool RecordingWorker::waitForCall(const std::string& prefix, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        // Matches a prefix against every line so far, so a call recorded before the wait began
        // also counts.
        for (const auto& line : lines)
            if (line.rfind(prefix, 0) == 0)
                return true;
        return false;
    });
}

} // namespace vpncrpc::test
