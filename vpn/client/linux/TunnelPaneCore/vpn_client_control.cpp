/*
 * Connects the UI to the VPN service over RPC and turns the service's status records into
 * VpnStatus objects. VpnClientControl builds, in order, the logs, a log timer on their manager, an
 * RPC client for the service address and port, and through that client a VpnClientControlClass
 * that receives status callbacks; each callback is converted at once and posted to the main-thread
 * queue for the owner. The destructor first cancels pending delivery, then tears the parts down in
 * reverse order. VpnClientControl_Wrapper forwards calls, turning uint8_t flags into bools, and
 * the DER buffers handed out by getX509 must go back through freeX509.
 */
#include "client/linux/TunnelPaneCore/vpn_client_control.h"

#include "client/linux/TunnelPaneCore/error_texts.h"
#include "client/linux/TunnelPaneCore/main_thread_queue.h"
#include "client/linux/TunnelPaneCore/rpc_client.h"
#include "client/linux/TunnelPaneCore/svc_address.h"
#include "client/linux/TunnelPaneCore/trace.h"
#include "tunnelsvc/src/common/cert_vector.h"
#include "tunnelsvc/src/common/ssl_helper_vpn.h"
#include "log/log_timer.h"
#include "tunnelsvc/src/logs/logs.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <openssl/crypto.h>
#include <openssl/x509.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

using tunnelpane::trace;

namespace {

// Passed to logsInit together with the log directory; 10485760 is 10 × 1024 × 1024.
constexpr unsigned long long kLogSizeLimit = 10485760;

// The logged-in user's name from the password database, never from the environment.
std::string loggedInUserName()
{
    struct passwd entry {};
    struct passwd* found = nullptr;
    // getpwuid_r stores the entry's strings in this buffer; if the entry needs more room, or the
    // uid has no entry, the lookup fails and the name comes back empty.
    char buffer[4096];
    if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_name)
        return found->pw_name;
    return {};
}

// $HOME/.zanto and $HOME/.zanto/vpnclient, mode 0700, before anything is written below them.
std::string makeLogDirectory()
{
    const char* home = std::getenv("HOME");
    // With HOME unset, the base falls back to /.zanto at the filesystem root.
    const std::string base = std::string(home ? home : "") + "/.zanto";
    ::mkdir(base.c_str(), 0700);
    ::mkdir((base + "/vpnclient").c_str(), 0700);
    return base + "/vpnclient/logs/";
}

} // namespace

// ---------------------------------------------------------------------------------------------
// VpnClientControlClass

VpnClientControlClass::VpnClientControlClass(VpnStatusOwner* owner, vpncmgr::VpnClientWorker* worker,
                                             const std::string& userName, vpncmgr::Logs* logs, bool ownerEligible,
                                             tunnelpane::MainThreadQueue* queue)
    : VpnClientCtrl(worker, userName, logs, ownerEligible),
      owner(owner),
      queue(queue),
      alive(std::make_shared<VpnStatusOwner*>(owner))
{
}

VpnClientControlClass::~VpnClientControlClass() = default;

void VpnClientControlClass::cancelPending()
{
    alive.reset();
}

std::unique_ptr<VpnStatus> VpnClientControlClass::toVpnStatus(const Status& record)
{
    // Each buffer has one extra zeroed byte, so a fixed-size field filled to its last byte still
    // ends up terminated and VpnStatus can read it as a C string.
    char server[sizeof record.server + 1] = {};
    char user[sizeof record.user + 1] = {};
    char cipher[sizeof record.cipher + 1] = {};
    std::memcpy(server, record.server, sizeof record.server);
    std::memcpy(user, record.user, sizeof record.user);
    std::memcpy(cipher, record.cipher, sizeof record.cipher);
    // The port is passed unchanged, in network order, which match() and the tests rely on.
    return std::make_unique<VpnStatus>(record.vpnId, record.status, record.persistent,
                                       static_cast<int32_t>(record.errorCode), server, record.port, user,
                                       record.isOwner, record.sameUserAsOwner, record.safeLan,
                                       static_cast<int64_t>(record.connectedSince), cipher, record.totpRequired);
}

void VpnClientControlClass::statusChanged(const Status* status)
{
    // Callbacks arriving after cancelPending, or with no owner, queue or record, are dropped.
    if (!owner || !queue || !status || !alive) return;
    // The record is converted now, on the calling thread, so the posted task holds its own copy
    // rather than the pointer it was given.
    std::shared_ptr<VpnStatus> snapshot = toVpnStatus(*status);
    std::weak_ptr<VpnStatusOwner*> target = alive;
    queue->post([target, snapshot]() mutable {
        // The lock runs on the queue's thread when the task runs; if cancelPending came first it
        // fails and nothing is delivered. Each delivery hands the owner a fresh copy it can keep.
        if (auto receiver = target.lock())
            (*receiver)->processVpnStatus(std::make_unique<VpnStatus>(*snapshot));
    });
}

// Service notifications are ignored here.
void VpnClientControlClass::notification(const char*) {}

// ---------------------------------------------------------------------------------------------
// CertHolder

CertHolder::CertHolder()
{
    trace("CertHolder(): init()");
}

CertHolder::~CertHolder()
{
    trace("CertHolder(): dealloc()");
}

void CertHolder::set(unsigned char* bytes, uint32_t size)
{
    // Only the pointer is stored; the buffer is released by freeX509, not by the holder's
    // destructor.
    data = bytes;
    length = size;
}

void CertHolder::get(unsigned char** bytes, uint32_t* size) const
{
    if (bytes) *bytes = data;
    if (size) *size = length;
}

// ---------------------------------------------------------------------------------------------
// VpnClientControl

VpnClientControl::VpnClientControl(VpnStatusOwner* owner, tunnelpane::MainThreadQueue* queue, uint16_t servicePort)
{
    trace("VpnClientControl(): initWithObject()");
    // The logs come first because the log timer and the RPC client both take them.
    logs = std::make_unique<vpncmgr::Logs>();
    logs->logsInit(makeLogDirectory(), kLogSizeLimit);
    logTimer = std::make_unique<zanto::log::LogTimer>(logs->manager());
    trace("VpnClientControl(): initWithObject(): logs created.");
    rpcClient = std::make_unique<vpncrpc::RpcClient>(htons(servicePort), logs.get(), kApplicationId,
                                                     tunnelpane::getSvcAddress());
    trace("VpnClientControl(): initWithObject(): rpc client created.");
    vpnClientControlClass =
        rpcClient->createVCC<VpnClientControlClass>(owner, loggedInUserName(), true, queue);
    trace("VpnClientControl(): initWithObject(): VpnClientControlClass created.");
}

VpnClientControl::~VpnClientControl()
{
    trace("VpnClientControl(): dealloc()");
    // No queued status may reach the owner after this.
    if (vpnClientControlClass) vpnClientControlClass->cancelPending();
    // The VCC is deleted through the RPC client that created it, before the client itself is
    // released.
    rpcClient->deleteVCC();
    rpcClient.reset();
    logTimer.reset(); // before the manager goes
    logs.reset();
}

int VpnClientControl::connect(uint32_t* vpnId, const std::string& server, const std::string& userName,
                              const std::string& password, bool persistent)
{
    return vpnClientControlClass->connect(vpnId, server, userName, password, persistent);
}

int VpnClientControl::disconnect(uint32_t vpnId, bool flag)
{
    return vpnClientControlClass->disconnect(vpnId, flag);
}

int VpnClientControl::acceptCertificate(uint32_t vpnId, vpncmgr::IVpnClientCtrl::CertAction action)
{
    return vpnClientControlClass->acceptCertificate(vpnId, action);
}

int VpnClientControl::reloadConfig()
{
    return vpnClientControlClass->reloadConfig();
}

int VpnClientControl::notification(const std::string& text)
{
    return vpnClientControlClass->notifyVCC(text.c_str(), false);
}

int VpnClientControl::getX509(uint32_t vpnId, std::vector<CertHolder*>& array)
{
    vpn::CertVector* chain = nullptr;
    if (vpnClientControlClass->getServerCertificate(&chain, vpnId) != 0) return -1;
    int added = 0;
    // A null chain is treated as empty. Because der starts null, i2d_X509 allocates each DER
    // buffer itself, and a certificate that fails to encode is skipped.
    for (X509* certificate : chain ? *chain : vpn::CertVector{}) {
        unsigned char* der = nullptr;
        const int length = i2d_X509(certificate, &der);
        if (length <= 0) continue;
        auto* holder = new CertHolder();
        holder->set(der, static_cast<uint32_t>(length));
        array.push_back(holder);
        ++added;
    }
    // The chain is freed in every case; the DER copies live on in the holders.
    vpn::certVectorFree(chain);
    trace("getX509(): total count of certificates in array: %d", static_cast<int>(array.size()));
    // The result looks at the whole array, not only at what was added, and is -1 only when the
    // array ends up empty; the traced count also includes entries the caller passed in.
    return array.empty() ? -1 : 0;
}

void VpnClientControl::freeX509(std::vector<CertHolder*>& array)
{
    // Each DER buffer goes back through OPENSSL_free, matching i2d_X509's allocation, before its
    // holder is deleted; the array ends up empty.
    while (!array.empty()) {
        CertHolder* holder = array.front();
        unsigned char* der = nullptr;
        holder->get(&der, nullptr);
        OPENSSL_free(der);
        delete holder;
        array.erase(array.begin());
    }
}

bool VpnClientControl::getFingerprint(uint32_t vpnId, std::string& text)
{
    vpn::CertVector* chain = nullptr;
    // An error, a null chain or an empty chain all fail here, and the chain is freed on that path
    // too.
    if (vpnClientControlClass->getServerCertificate(&chain, vpnId) != 0 || !chain || chain->empty()) {
        vpn::certVectorFree(chain);
        return false;
    }
    // Only the first certificate of the chain is fingerprinted.
    const bool made = vpn::SslHelperVpn::getCertFingerprint(chain->front(), text) == 0;
    vpn::certVectorFree(chain);
    return made;
}

std::unique_ptr<VpnStatus> VpnClientControl::getVpnStatus()
{
    vpncmgr::IVpnClientCtrl::Status record;
    // Zeroing first makes every field of the record defined whatever getStatus writes; its return
    // value is not checked.
    std::memset(&record, 0, sizeof record);
    vpnClientControlClass->getStatus(&record); // a failure leaves status 7 and zeros
    return VpnClientControlClass::toVpnStatus(record);
}

std::string VpnClientControl::getTotpVerifyUrl()
{
    std::string url;
    // A non-zero result returns an empty URL even if url was partly filled.
    if (vpnClientControlClass->getTotpVerifyUrl(url) != 0) return {};
    return url;
}

// ---------------------------------------------------------------------------------------------
// VpnClientControl_Wrapper

VpnClientControl_Wrapper::VpnClientControl_Wrapper(VpnStatusOwner* owner, tunnelpane::MainThreadQueue* queue,
                                                   uint16_t servicePort)
{
    trace("VpnClientControl_Wrapper(): initWithObject()");
    vpnClientControlObject = std::make_unique<VpnClientControl>(owner, queue, servicePort);
}

VpnClientControl_Wrapper::~VpnClientControl_Wrapper()
{
    trace("VpnClientControl_Wrapper(): dealloc()");
}

void VpnClientControl_Wrapper::notification(const std::string& text)
{
    // The result of notifyVCC is dropped.
    vpnClientControlObject->notification(text);
}

int32_t VpnClientControl_Wrapper::disconnect(uint32_t vpnId, uint8_t flag)
{
    // Only 1 counts as true; any other byte value, 2 included, is false.
    return vpnClientControlObject->disconnect(vpnId, flag == 1);
}

int32_t VpnClientControl_Wrapper::connect(uint32_t* vpnId, const std::string& server, const std::string& userName,
                                          const std::string& password, uint8_t persistent)
{
    return vpnClientControlObject->connect(vpnId, server, userName, password, persistent == 1);
}

int32_t VpnClientControl_Wrapper::acceptCertificate(uint32_t vpnId, uint8_t accept)
{
    // Only 1 allows the certificate; every other value denies it.
    return vpnClientControlObject->acceptCertificate(
        vpnId, accept == 1 ? vpncmgr::IVpnClientCtrl::CA_ALLOW : vpncmgr::IVpnClientCtrl::CA_DENY);
}

int32_t VpnClientControl_Wrapper::getX509(uint32_t vpnId, std::vector<CertHolder*>& array)
{
    return vpnClientControlObject->getX509(vpnId, array);
}

void VpnClientControl_Wrapper::freeX509(std::vector<CertHolder*>& array)
{
    vpnClientControlObject->freeX509(array);
}

std::string VpnClientControl_Wrapper::getFingerprint(uint32_t vpnId)
{
    std::string text;
    // An empty string tells the caller that no fingerprint was made.
    return vpnClientControlObject->getFingerprint(vpnId, text) ? text : std::string();
}

std::unique_ptr<VpnStatus> VpnClientControl_Wrapper::getVpnStatus()
{
    return vpnClientControlObject->getVpnStatus();
}

std::string VpnClientControl_Wrapper::getTotpVerifyUrl()
{
    return vpnClientControlObject->getTotpVerifyUrl();
}

const char* VpnClientControl_Wrapper::vpnGetErrorDesc(uint32_t engineStatus, int32_t errorCode)
{
    return tunnelpane::vpnGetErrorDesc(engineStatus, errorCode);
}

void VpnClientControl_Wrapper::reloadConfig()
{
    // The service's result is dropped.
    vpnClientControlObject->reloadConfig();
}
