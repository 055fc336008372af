// Test double of the engine behind the registry: records every call as one text line, answers
// with codes and data the test sets, and builds status records the way the engine does for the
// owner and for other controllers (status 2 reads as 1 for a non-owner).
#pragma once

#include "tunnelsvc/src/mgr/vpn_client_worker.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace vpncrpc::test {

class RecordingWorker : public vpncmgr::VCWMux {
public:
    RecordingWorker();
    ~RecordingWorker() override;

    int reloadConfig() override;
    int getServerCertificate(vpn::CertVector** chain, uint32_t vpnId, const vpncmgr::VpnClientCtrl* caller) override;
    int acceptCertificate(uint32_t vpnId, CertAction action, const vpncmgr::VpnClientCtrl* caller) override;
    int getStatus(Status* status, const vpncmgr::VpnClientCtrl* caller) override;
    int disconnect(uint32_t vpnId, bool persistent) override;
    int connect(uint32_t* vpnId, const std::string& server, const std::string& user, const std::string& password,
                bool persistent, const vpncmgr::VpnClientCtrl* caller) override;
    int detectRemoteCertificate(vpncmgr::DetectionPtr& detection, const std::string& host, uint16_t port,
                                const vpncmgr::VpnClientCtrl* caller) override;
    int getDetectedRemoteCertificate(vpncmgr::DetectCertificateContext::Status& status, vpn::CertVector** chain,
                                     const vpncmgr::DetectionPtr& detection) override;
    int getVersion(std::string& driver, std::string& product) override;
    int getTotpVerifyUrl(std::string& url) override;
    const vpncmgr::VpnClientCtrl* getOwner(uint32_t* vpnId) override;
    int changeOwner(const vpncmgr::VpnClientCtrl* newOwner, uint32_t vpnId) override;
    // Recorded as "controllerLeft USER"; an owner that leaves leaves no owner.
    void controllerLeft(const vpncmgr::VpnClientCtrl* ctrl) override;
    // Kept apart from the calls (it comes whenever a registration is taken): the caller
    // (CallerScope) of each.
    void statusOwed() override;

    // What the calls answer. codes[name] is the result of the call of that name (default 0).
    void setCode(const std::string& name, int code);
    // The record getStatus hands out before the caller's own view is applied.
    void setStatus(const Status& status);
    // The chain the certificate question shows (copied; the worker keeps its own).
    void setServerChain(const vpn::CertVector* chain);
    // What getDetectedRemoteCertificate reports; chain copied, kept by the worker.
    void setDetection(uint32_t state, int error, const vpn::CertVector* chain);
    void setOwner(const vpncmgr::VpnClientCtrl* owner, uint32_t vpnId);

    // The calls so far, one line each, and clearing them.
    std::vector<std::string> calls();
    void clearCalls();
    // Each call so far (getStatus too) as its name and the caller it ran for (CallerScope),
    // "getStatus 0"; cleared with the calls.
    std::vector<std::string> charges();
    // Waits until a call line starting with prefix was recorded; false after timeoutMs.
    bool waitForCall(const std::string& prefix, int timeoutMs = 5000);
    // The callers of statusOwed so far; waiting until there are count of them (false after
    // timeoutMs).
    std::vector<int64_t> owedCallers();
    bool waitForOwed(size_t count, int timeoutMs = 5000);

private:
    int record(const std::string& line, const std::string& name);

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;
    std::vector<std::string> charged;
    std::vector<int64_t> owed;
    std::map<std::string, int> codes;
    Status status{};
    vpn::CertVector* serverChain = nullptr;
    vpn::CertVector* detectedChain = nullptr;
    uint32_t detectedState = 0;
    int detectedError = 0;
    const vpncmgr::VpnClientCtrl* owner = nullptr;
    uint32_t currentId = 0;
    uint32_t nextId = 1;
};

} // namespace vpncrpc::test
