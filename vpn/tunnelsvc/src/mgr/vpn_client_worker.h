// The worker behind client controllers: every controller request ends here with the controller
// named as the caller where it matters. In the service the worker is the VPN engine; in the user
// programs it is the RPC client. VCWMux is the worker that many controllers share and that has
// one owner among them.
#pragma once

#include "tunnelsvc/src/mgr/ivpn_client_ctrl.h"

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <string>

namespace vpncmgr {

class VpnClientCtrl;

using DetectionPtr = boost::shared_ptr<DetectCertificateContext>;

class VpnClientWorker {
public:
    using Status = IVpnClientCtrl::Status;
    using CertAction = IVpnClientCtrl::CertAction;

    // Does nothing and returns 1: in the service notifications go through the registry.
    virtual int notifyVCC(const char* text, bool broadcast);
    virtual int reloadConfig() = 0;
    virtual int getServerCertificate(vpn::CertVector** chain, uint32_t vpnId,
                                     const VpnClientCtrl* caller) = 0;
    virtual int acceptCertificate(uint32_t vpnId, CertAction action, const VpnClientCtrl* caller) = 0;
    // Fills the record as the caller sees the connection.
    virtual int getStatus(Status* status, const VpnClientCtrl* caller) = 0;
    virtual int disconnect(uint32_t vpnId, bool persistent) = 0;
    // disconnect asked by caller. This base forwards to disconnect; the service's engine also
    // refuses a caller of another local user than the connection's owner.
    virtual int disconnectFor(const VpnClientCtrl* caller, uint32_t vpnId, bool persistent);
    virtual int connect(uint32_t* vpnId, const std::string& server, const std::string& user,
                        const std::string& password, bool persistent, const VpnClientCtrl* caller) = 0;
    // Replaces detection with the context of a new detection of host:port (port in network order);
    // the detection it replaces stops. detection is the caller's own slot, one per controller.
    virtual int detectRemoteCertificate(DetectionPtr& detection, const std::string& host,
                                        uint16_t port, const VpnClientCtrl* caller) = 0;
    // Copies the detection's state; *chain is the detection's own chain when loaded, else null.
    virtual int getDetectedRemoteCertificate(DetectCertificateContext::Status& status,
                                             vpn::CertVector** chain,
                                             const DetectionPtr& detection) = 0;
    virtual int getVersion(std::string& driver, std::string& product) = 0;
    virtual int getTotpVerifyUrl(std::string& url) = 0;

    virtual ~VpnClientWorker();
};

// A worker shared by many controllers, one of which may own the current connection.
class VCWMux : public VpnClientWorker {
public:
    // The owning controller (null when none) and the current connection's identifier.
    virtual const VpnClientCtrl* getOwner(uint32_t* vpnId) = 0;
    // Passes the connection vpnId to newOwner (null: nobody). 0 done, 1 refused.
    virtual int changeOwner(const VpnClientCtrl* newOwner, uint32_t vpnId) = 0;
    // ctrl is about to be deleted: the worker keeps no pointer to it past this call. A
    // connection it still owns (nobody took it over, or a hand-over was refused) becomes
    // nobody's; its detection stops.
    virtual void controllerLeft(const VpnClientCtrl* ctrl) = 0;
    // Controllers were marked as owed their status (VpnClientCtrl::oweStatus): the worker has
    // the registry send it to them soon, on its own thread (VpnManager::notifyOwed). Takes no
    // lock and waits for nothing, so the RPC server's threads may call it under their locks.
    virtual void statusOwed() = 0;
};

} // namespace vpncmgr
