// The forwarding controller: every request goes to the worker, naming this controller as the
// caller where the worker decides by caller. Concrete controllers add how statuses and
// notifications reach their program (statusChanged, notification).
#pragma once

#include "tunnelsvc/src/mgr/ivpn_client_ctrl.h"
#include "tunnelsvc/src/mgr/vpn_client_worker.h"

#include <cstdint>
#include <string>

namespace vpncmgr {

class Logs;

class VpnClientCtrl : public IVpnClientCtrl {
public:
    // worker and logs are not owned; userName is copied.
    VpnClientCtrl(VpnClientWorker* worker, const std::string& userName, Logs* logs,
                  bool ownerEligible);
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
    VpnClientWorker* getWorker() const { return worker; }
    Logs* getLogs() const { return logs; }
    // The latest detection this controller asked for; empty at first.
    const DetectionPtr& getDetection() const { return detection; }

private:
    VpnClientWorker* worker;
    bool ownerEligible;
    std::string userName;
    DetectionPtr detection;
    Logs* logs;
};

} // namespace vpncmgr
