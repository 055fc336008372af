// The forwarding controller: every request goes to the worker, naming this controller as the
// caller where the worker decides by caller. Concrete controllers add how statuses and
// notifications reach their program (statusChanged, notification).
#pragma once

#include "tunnelsvc/src/mgr/ivpn_client_ctrl.h"
#include "tunnelsvc/src/mgr/vpn_client_worker.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace vpncmgr {

class Logs;

class VpnClientCtrl : public IVpnClientCtrl {
public:
    static constexpr std::int64_t kUnknownUid = -1;

    // worker and logs are not owned; userName is copied. peerUid: the local user the program
    // runs as (the owner of its socket), kUnknownUid for a controller without a peer.
    VpnClientCtrl(VpnClientWorker* worker, const std::string& userName, Logs* logs,
                  bool ownerEligible, std::int64_t peerUid = kUnknownUid);
    ~VpnClientCtrl() override;

    VpnClientCtrl(const VpnClientCtrl&) = delete;
    VpnClientCtrl& operator=(const VpnClientCtrl&) = delete;

    int notifyVCC(const char* text, bool broadcast) override;
    int reloadConfig() override;
    int getServerCertificate(vpn::CertVector** chain, uint32_t vpnId) override;
    int acceptCertificate(uint32_t vpnId, CertAction action) override;
    int getStatus(Status* status) override;
    int disconnect(uint32_t vpnId, bool persistent) override;
    int connect(uint32_t* vpnId, const std::string& server, const std::string& user,
                const std::string& password, bool persistent) override;
    int detectRemoteCertificate(const std::string& host, uint16_t port) override;
    int getDetectedRemoteCertificate(DetectCertificateContext::Status& status,
                                     vpn::CertVector** chain) override;
    int getVersion(std::string& driver, std::string& product) override;
    int getTotpVerifyUrl(std::string& url) override;

    // May this controller start (and so own) a connection?
    bool isOwnerEligible() const { return ownerEligible; }
    const std::string& getUserName() const { return userName; }
    std::int64_t getPeerUid() const { return peerUid; }
    // May this controller act on what other's program started or receive what it sends? Only
    // a program of the same known local user, or root's. The user name alone proves nothing:
    // root may log in under any name.
    bool actsForUserOf(const VpnClientCtrl& other) const;
    VpnClientWorker* getWorker() const { return worker; }
    Logs* getLogs() const { return logs; }
    // The latest detection this controller asked for; empty at first.
    const DetectionPtr& getDetection() const { return detection; }
    // The program has just become reachable (its update registration was taken) and is owed
    // the current status, which the next fan-out to it carries (VpnManager). Lock-free: the
    // mark is set on the database server's registration thread, under the session lock.
    void oweStatus() { statusOwed.store(true); }
    // True once for each mark: the caller sends the status.
    bool takeOwedStatus() { return statusOwed.exchange(false); }

private:
    VpnClientWorker* worker;
    bool ownerEligible;
    std::int64_t peerUid;
    std::string userName;
    DetectionPtr detection;
    Logs* logs;
    std::atomic<bool> statusOwed{false};
};

} // namespace vpncmgr
