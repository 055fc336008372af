/*
 * Each controller request is a single call to the worker, which returns its result unchanged;
 * requests the worker decides by caller pass this. The detection context is stored in the
 * controller: detectRemoteCertificate lets the worker fill it, and getDetectedRemoteCertificate
 * hands it back, so each controller follows only its own detection.
 */
#include "tunnelsvc/src/mgr/vpn_client_ctrl.h"

namespace vpncmgr {

VpnClientCtrl::VpnClientCtrl(VpnClientWorker* worker, const std::string& userName, Logs* logs,
                             bool ownerEligible, std::int64_t peerUid)
    : worker(worker), ownerEligible(ownerEligible), peerUid(peerUid), userName(userName), logs(logs)
{
}

VpnClientCtrl::~VpnClientCtrl() = default;

// Root (uid 0) acts for everyone; otherwise both uids must be known and equal. Examples: 1000 for
// 1000 is true, 1000 for 0 is false, and -1 for -1 is false.
bool VpnClientCtrl::actsForUserOf(const VpnClientCtrl& other) const
{
    // An unknown uid proves nothing, so it matches no one, not even another unknown one.
    return peerUid == 0 || (peerUid != kUnknownUid && peerUid == other.peerUid);
}

// The base worker sends nothing and returns 1.
int VpnClientCtrl::notifyVCC(const char* text, bool broadcast)
{
    return worker->notifyVCC(text, broadcast);
}

int VpnClientCtrl::reloadConfig()
{
    return worker->reloadConfig();
}

int VpnClientCtrl::getServerCertificate(vpn::CertVector** chain, uint32_t vpnId)
{
    return worker->getServerCertificate(chain, vpnId, this);
}

int VpnClientCtrl::acceptCertificate(uint32_t vpnId, CertAction action)
{
    return worker->acceptCertificate(vpnId, action, this);
}

int VpnClientCtrl::getStatus(Status* status)
{
    return worker->getStatus(status, this);
}

// Goes through disconnectFor so the worker can take the caller into account; the base version
// ignores the caller and calls disconnect.
int VpnClientCtrl::disconnect(uint32_t vpnId, bool persistent)
{
    return worker->disconnectFor(this, vpnId, persistent);
}

int VpnClientCtrl::connect(uint32_t* vpnId, const std::string& server, const std::string& user,
                           const std::string& password, bool persistent)
{
    return worker->connect(vpnId, server, user, password, persistent, this);
}

int VpnClientCtrl::detectRemoteCertificate(const std::string& host, uint16_t port)
{
    // detection is passed by reference, so the worker may replace it with a new context.
    return worker->detectRemoteCertificate(detection, host, port, this);
}

int VpnClientCtrl::getDetectedRemoteCertificate(DetectCertificateContext::Status& status,
                                                vpn::CertVector** chain)
{
    return worker->getDetectedRemoteCertificate(status, chain, detection);
}

int VpnClientCtrl::getVersion(std::string& driver, std::string& product)
{
    return worker->getVersion(driver, product);
}

int VpnClientCtrl::getTotpVerifyUrl(std::string& url)
{
    return worker->getTotpVerifyUrl(url);
}

} // namespace vpncmgr
