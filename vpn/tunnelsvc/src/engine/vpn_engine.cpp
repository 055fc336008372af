#include "tunnelsvc/src/engine/vpn_engine.h"

#include "tunnelsvc/src/common/cert_validity.h"
#include "tunnelsvc/src/common/detect_certificate_context.h"
#include "tunnelsvc/src/common/product_version.h"
#include "tunnelsvc/src/common/result_codes.h"
#include "tunnelsvc/src/common/ssl_helper_vpn.h"
#include "tunnelsvc/src/engine/log_events.h"
#include "tunnelsvc/src/logs/caller_scope.h"
#include "tunnelsvc/src/logs/logs.h"
#include "tunnelsvc/src/mgr/controller_view.h"
#include "core/facade/zvpn.h"
#include "utils/thread/zclock.h"
#include "utils/thread/ztime.h"

#include <strings.h>

#include <cstdarg>

namespace {

using Status = vpncmgr::IVpnClientCtrl::Status;
using zanto::tiny::ZCommonGuard;

constexpr int kDisconnectPollMs = 100;
// readAdminConfig's code for a file that does not exist.
constexpr int kConfigFileMissing = 1;

const char* statusName(EngineStatus status)
{
    return vpncmgr::IVpnClientCtrl::decodeStatus(status);
}

bool equalIgnoringCase(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && strcasecmp(a.c_str(), b.c_str()) == 0;
}

std::atomic<std::uint32_t>& idCounter()
{
    static std::atomic<std::uint32_t> counter{0};
    return counter;
}

} // namespace

RVMutex& VpnEngine::getMutex()
{
    static auto* mutex = new RVMutex; // never destroyed: used until process exit
    return *mutex;
}

RVMutex& VpnEngine::getSubjectMutex()
{
    static auto* mutex = new RVMutex;
    return *mutex;
}

VpnEngine::VpnEngine(vpncmgr::Logs* logs, VpnConfig* config, VpnFSM* fsm)
    : vpncmgr::Subject(&getSubjectMutex()), config(config), logs(logs), fsm(fsm)
{
    worker = new WorkerThread(logs, this);
    fsm->subscribeEngine(this);
    reloadConfigInt(false);
}

VpnEngine::~VpnEngine()
{
    // No reconnect may start while the connection is taken down.
    worker->stop();
    bool started = false;
    {
        ZCommonGuard<RVMutex> guard(getMutex());
        started = handleDisconnect() == 0;
    }
    while (started && fsm->getStatus(nullptr) == Status::ES_Disconnecting)
        zanto::tiny::msleep(kDisconnectPollMs, false);
    fsm->unSubscribeEngine();
    delete worker;
    worker = nullptr;
}

std::int64_t VpnEngine::callerOf(const VpnClientCtrl* ctrl)
{
    return ctrl != nullptr ? ctrl->getPeerUid() : vpncmgr::CallerScope::kNoCaller;
}

void VpnEngine::setOwner(const VpnClientCtrl* newOwner)
{
    owner = newOwner;
    fsm->setAttemptCaller(callerOf(newOwner));
}

void VpnEngine::logDebug(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    logs->log_debug_v(engine_events::kEngine, fmt, args);
    va_end(args);
}

std::uint32_t VpnEngine::genVpnId(std::uint32_t* id)
{
    const std::uint32_t next = idCounter().fetch_add(1) + 1;
    if (id != nullptr) *id = next;
    return next;
}

int VpnEngine::getReconnectTimeout(int errorCode)
{
    return errorCode != 0 ? kReconnectAfterErrorSeconds : 0;
}

bool VpnEngine::persistentActive()
{
    std::lock_guard<std::mutex> guard(fieldsLock_);
    return persistent.active;
}

void VpnEngine::setPersistent(const VpnConfig::PersistentConn& stored)
{
    std::lock_guard<std::mutex> guard(fieldsLock_);
    persistent.description = stored.description;
    persistent.server = stored.server;
    persistent.username = stored.username;
    persistent.password = stored.password;
    persistent.fingerprint = stored.fingerprint;
    persistent.active = stored.active;
}

VpnEngine::Settings VpnEngine::settingsOf(const VpnConfig::PersistentConn& stored)
{
    return Settings{stored.server, stored.username, stored.password};
}

// ---- Persistent connection ----

const VpnConfig::PersistentConn* VpnEngine::readPersistentConfig(bool logMissing)
{
    if (!config->readAdminConfig()) {
        if (config->lastErrorCode != kConfigFileMissing || logMissing)
            logs->logerr("engine", "Failed to load persistent config: %s (%d).",
                         config->lastErrorText.c_str(), config->lastErrorCode);
        return nullptr;
    }
    return config->getPersistentConn();
}

int VpnEngine::reloadConfig()
{
    // Any program may ask: only what root's file changed is applied, so a persistent request
    // stays with its owner.
    return reloadConfigInt(true);
}

int VpnEngine::reloadConfigInt(bool logMissing)
{
    return applyPersistentConfig(logMissing, nullptr);
}

int VpnEngine::applyPersistentConfig(bool logMissing, ReloadEffect* effect)
{
    ZCommonGuard<RVMutex> guard(getMutex());
    ReloadEffect ignored = ReloadEffect::LeftAlone;
    if (effect == nullptr) effect = &ignored;
    *effect = ReloadEffect::LeftAlone;
    logDebug("Reading configuration.");
    const VpnConfig::PersistentConn* read = readPersistentConfig(logMissing);
    if (read == nullptr) return 1;
    // A copy: reading the file again (handleDisconnect) replaces the store's record.
    const VpnConfig::PersistentConn stored = *read;
    if (!(stored != persistent)) return 0;

    // Root's file changed: applying it is the service's own work, whichever program's reload
    // found it, so no user's bound holds it back. The attempt and the disconnection it starts
    // take this caller over (attempt caller, disconnect thread).
    const vpncmgr::CallerScope service(vpncmgr::CallerScope::kNoCaller);
    logDebug("Persistent config changed (%s).", stored.active ? "enabled" : "disabled");
    // A certificate check meanwhile sees the old copy, owner and request or the new ones.
    VpnFSM::Lock fsmLock;
    const bool wasActive = persistent.active;
    setPersistent(stored);

    if (!stored.active) {
        if (!wasActive && !persistentRequest) return 0;
        *effect = ReloadEffect::Ended;
        return handleDisconnect();
    }

    {
        // Every later attempt goes to the file's server, also when the running or ending
        // connection is found equal to the file.
        std::lock_guard<std::mutex> fields(fieldsLock_);
        settings = settingsOf(stored);
    }
    // The connection is nobody's now: persistent.cfg's own, ended, or retried with the file's
    // settings (also when the client refuses the connect below while its last thread ends).
    persistentRequest = false;
    setOwner(nullptr);
    worker->statusChanged();
    // A connection in error is started again like a disconnected one.
    const EngineStatus current = fsm->getStatus(nullptr);
    if (current != Status::ES_Disconnected && current != Status::ES_Error) {
        if (isCurrentConnection(stored)) {
            logDebug("Persistent config equals to current connection.");
            persistentAttemptOwed = false;
            *effect = ReloadEffect::MadePersistentOwn;
            decideQuestionWithoutOwner(true);
            return 0;
        }
        *effect = ReloadEffect::Ended;
        logDebug("Persistent config differs from current connection - Disconnect will be called.");
        // The disconnection also ends a pending question; the running connection is judged by
        // the settings it was started with.
        return handleDisconnect();
    }
    *effect = ReloadEffect::Ended;
    std::uint32_t id = 0;
    genVpnId(&id);
    return connectOrRetryLater(settingsOf(stored), nullptr, id);
}

int VpnEngine::completePersistentRequest()
{
    // The program has meanwhile stored its connection in persistent.cfg: the reload finds it
    // equal to the running one, which becomes persistent.cfg's.
    ReloadEffect effect = ReloadEffect::LeftAlone;
    applyPersistentConfig(true, &effect);
    bool goesOn = effect == ReloadEffect::MadePersistentOwn;
    // Still pending after a reload that left the connection alone, or one that ended it for a
    // file made inactive. A request ended meanwhile by its attempt's end answers 1.
    if (persistentRequest) {
        const bool kept = endPersistentRequest();
        goesOn = effect == ReloadEffect::LeftAlone && kept;
    }
    return goesOn ? 0 : 1;
}

bool VpnEngine::endPersistentRequest()
{
    VpnFSM::Lock fsmLock;
    logDebug("Persistent request ended - persistent config does not hold the connection.");
    persistentRequest = false;
    if (!persistentActive()) return true;
    setOwner(nullptr);
    return handBackToPersistent(
        "Persistent config takes over from the connection of the ended persistent request.");
}

bool VpnEngine::isCurrentConnection(const VpnConfig::PersistentConn& stored)
{
    std::lock_guard<std::mutex> guard(fieldsLock_);
    return started == settingsOf(stored) && certFingerprint == stored.fingerprint;
}

// ---- Connecting and disconnecting ----

int VpnEngine::handleConnect(const Settings& attempt, const VpnClientCtrl* caller, std::uint32_t id,
                             bool newPersistentRequest, int* connectResult)
{
    logDebug("Connect(User: %s, Server %s, %sid[%04d]).", attempt.user.c_str(), attempt.server.c_str(),
             newPersistentRequest ? "persistent, " : "", static_cast<int>(id));
    // The client's thread asks its certificate question under the state machine's mutex: held
    // until everything that describes the attempt is taken over, so the question sees this
    // attempt's owner and request, and a refused attempt changes nothing (not even the retry
    // planned for the connection it leaves alone).
    VpnFSM::Lock fsmLock;
    int result = 0;
    // The new attempt's thread may write before its owner is taken over below.
    const std::int64_t lastCaller = fsm->getAttemptCaller();
    fsm->setAttemptCaller(callerOf(caller));
    const bool accepted = fsm->connect(attempt.server, attempt.user, attempt.password, id, &result);
    if (connectResult != nullptr) *connectResult = result;
    if (!accepted) {
        fsm->setAttemptCaller(lastCaller);
        // A refusal (180) leaves the last attempt's error code; a failure has set its own.
        if (result == 0) fsm->getStatus(&result);
        logDebug("Connect call failed (%d).", result);
        return 1;
    }
    worker->abortReconnect();
    {
        std::lock_guard<std::mutex> guard(fieldsLock_);
        certFingerprint.clear();
        trustedNewFingerprint.clear();
        judgedPin.clear();
        certAcceptedByPersistent = false;
        settings = attempt;
        started = attempt;
    }
    vpnId = id;
    persistentRequest = newPersistentRequest;
    // Any other attempt is persistent.cfg's own while the file is active (or a program's while
    // it is not, when nothing is owed).
    persistentAttemptOwed = newPersistentRequest;
    setOwner(caller);
    if (newPersistentRequest) {
        requestLimit = WorkerThread::now() + kPersistentRequestLimitSeconds;
        worker->limitRequestAt(requestLimit);
    }
    worker->statusChanged();
    return 0;
}

int VpnEngine::connectOrRetryLater(const Settings& attempt, const VpnClientCtrl* caller, std::uint32_t id)
{
    int result = 0;
    const int rc = handleConnect(attempt, caller, id, false, &result);
    if (rc != 0 && result == vpn::result::kAlreadyConnected)
        worker->reconnectAfter(getReconnectTimeout(result));
    return rc;
}

int VpnEngine::connect(std::uint32_t* outId, const std::string& newServer, const std::string& newUser,
                       const std::string& newPassword, bool persistentFlag, const VpnClientCtrl* caller)
{
    ZCommonGuard<RVMutex> guard(getMutex());
    if (caller == nullptr || !caller->isOwnerEligible()) {
        logDebug("Connect cannot be executed - Sender is not owner eligible.");
        return 1;
    }
    const EngineStatus current = fsm->getStatus(nullptr);
    if (current != Status::ES_Disconnected && current != Status::ES_Error) {
        logDebug("Connect cannot be executed - VPN is not disconnected nor in error state (State: %s).",
                 statusName(current));
        return 1;
    }
    // A persistent request is let in at a drop of persistent.cfg's own connection only: after
    // a request has ended, persistent.cfg's connection is tried before the next one. The planned
    // retry stays.
    if (persistent.active && (!persistentFlag || persistentAttemptOwed)) {
        logDebug("Connect cannot be executed - VPN is persistent.");
        return 1;
    }
    std::uint32_t id = 0;
    genVpnId(&id);
    if (outId != nullptr) *outId = id;
    return handleConnect(Settings{newServer, newUser, newPassword}, caller, id, persistentFlag);
}

int VpnEngine::disconnect(std::uint32_t id, bool persistentFlag)
{
    ZCommonGuard<RVMutex> guard(getMutex());
    if (persistent.active && !persistentFlag) {
        logDebug("Disconnect cannot be executed - VPN is persistent and persistent flag was not set.");
        return 1;
    }
    // Before anything is taken over: a refused request leaves the re-read file to the next reload.
    if (id != vpnId) {
        logDebug("Disconnect call with different vpn ID (sended: %d, current: %d).", static_cast<int>(id),
                 static_cast<int>(vpnId));
        return 1;
    }
    if (persistent.active) {
        const VpnConfig::PersistentConn* stored = readPersistentConfig(true);
        if (stored == nullptr) return 1;
        if (stored->active) {
            logDebug("Disconnect cannot be executed - VPN is persistent and configuration still contains "
                     "active - 1.");
            return 1;
        }
        setPersistent(*stored);
    }
    return handleDisconnect();
}

int VpnEngine::disconnectFor(const VpnClientCtrl* caller, std::uint32_t id, bool persistentFlag)
{
    ZCommonGuard<RVMutex> guard(getMutex());
    const VpnClientCtrl* current = owner;
    if (caller != nullptr && current != nullptr && caller != current && !caller->actsForUserOf(*current)) {
        logDebug("Disconnect cannot be executed - Sender is neither of the owner's user nor root.");
        return 1;
    }
    return disconnect(id, persistentFlag);
}

int VpnEngine::handleDisconnect()
{
    VpnFSM::Lock fsmLock;
    if (fsm->getStatus(nullptr) == Status::ES_Connected) {
        // A persistent connection accepted with a new certificate that the system trusts pins
        // that certificate's fingerprint when it ends. Without persistent.cfg there is nothing
        // to pin, which is the usual case: no error line for it.
        const VpnConfig::PersistentConn* stored = readPersistentConfig(false);
        std::string pin;
        {
            std::lock_guard<std::mutex> fields(fieldsLock_);
            // Judged by what the ending connection was started with, never by settings that a
            // reload or a hand-back has planned for the next one.
            // Root's newer pin stays: only the one the connection was judged against is replaced.
            if (stored != nullptr && stored->active && !persistentRequest && !trustedNewFingerprint.empty() &&
                trustedNewFingerprint == certFingerprint && !equalIgnoringCase(stored->fingerprint, certFingerprint) &&
                equalIgnoringCase(stored->fingerprint, judgedPin) && settingsOf(*stored) == started)
                pin = certFingerprint;
        }
        if (!pin.empty()) {
            config->getPersistentConn()->fingerprint = pin;
            if (!config->saveAdminConfig())
                logs->logerr("engine", "Failed to store persistent config: %s (%d).", config->lastErrorText.c_str(),
                             config->lastErrorCode);
        }
    }
    wasConnected = false;
    worker->abortReconnect();
    if (!fsm->disconnect()) {
        logDebug("Disconnect call failed. Cannot create disconnect thread.");
        return 1;
    }
    return 0;
}

void VpnEngine::reconnect()
{
    ZCommonGuard<RVMutex> guard(getMutex());
    // A retry is about its connection: its owner's, or the service's own.
    const vpncmgr::CallerScope scope(fsm->getAttemptCaller());
    // A connect or disconnect since the worker took the retry has cancelled it.
    if (!worker->claimRetry()) {
        logDebug("Reconnect cancelled - the connection was started or ended since it was planned.");
        return;
    }
    const EngineStatus current = fsm->getStatus(nullptr);
    if (current != Status::ES_Disconnected && current != Status::ES_Error) {
        logDebug("Cannot reconnect - VPN not Disconnected nor in Error state (State: %s).", statusName(current));
        return;
    }
    Settings last;
    {
        std::lock_guard<std::mutex> fields(fieldsLock_);
        last = settings;
    }
    connectOrRetryLater(last, owner, vpnId);
}

void VpnEngine::requestLimitReached()
{
    ZCommonGuard<RVMutex> guard(getMutex());
    // The client's thread ends a request under the state machine's mutex.
    VpnFSM::Lock fsmLock;
    // A request completed or ended since, or a later one, is left alone.
    if (!persistentRequest || WorkerThread::now() < requestLimit) {
        logDebug("Persistent request time limit passed - no request over it.");
        return;
    }
    logDebug("Persistent request ended - not completed within %d minutes.",
             kPersistentRequestLimitSeconds / 60);
    persistentRequest = false;
    if (persistentActive()) {
        setOwner(nullptr);
        handBackToPersistent(
            "Persistent config takes over from the connection of the persistent request that ran "
            "out of time.");
    } else {
        // Nothing to go back to: the attempt ends, still the program's.
        handleDisconnect();
    }
    worker->statusChanged();
}

// ---- Certificates ----

int VpnEngine::getServerCertificate(vpn::CertVector** chain, std::uint32_t id, const VpnClientCtrl* caller)
{
    ZCommonGuard<RVMutex> guard(getMutex());
    if (id != vpnId) {
        logDebug("GetServerCertificate call with different vpn ID (sended: %d, current: %d).", static_cast<int>(id),
                 static_cast<int>(vpnId));
        return 1;
    }
    if (caller != owner) {
        logDebug("GetServerCertificate call with different owner.");
        return 1;
    }
    if (!fsm->getCertificate(chain)) {
        logDebug("GetServerCertificate call failed. Unable to load certificate");
        return 1;
    }
    return 0;
}

int VpnEngine::acceptCertificate(std::uint32_t id, CertAction action, const VpnClientCtrl* caller)
{
    ZCommonGuard<RVMutex> guard(getMutex());
    if (id != vpnId) {
        logDebug("AcceptCertificate call with different vpn ID (sended: %d, current: %d).", static_cast<int>(id),
                 static_cast<int>(vpnId));
        return 1;
    }
    if (caller != owner) {
        logDebug("AcceptCertificate call with different owner.");
        return 1;
    }
    if (!fsm->acceptCertificate(action)) return 1;
    // A refused question ends the attempt, and the attempt's end ends its persistent request.
    if (action != vpncmgr::IVpnClientCtrl::CA_ALLOW || !persistentRequest) return 0;
    return completePersistentRequest();
}

int VpnEngine::askOwner()
{
    if (owner.load() != nullptr) return 2;
    logDebug("Certificate question refused - the connection has no owner.");
    return 0;
}

int VpnEngine::checkCertificate(vpn::CertVector* chain)
{
    if (!persistentActive() && !persistentRequest) return askOwner();

    std::string fingerprint;
    const int rc = chain != nullptr && !chain->empty() ? vpn::SslHelperVpn::getCertFingerprint((*chain)[0], fingerprint)
                                                        : vpn::result::kOutOfMemory;
    if (rc != 0) {
        logDebug("CheckCertificate - unable to get certificate fingerprint (error %d).", rc);
        return 0;
    }
    bool active = false;
    {
        std::lock_guard<std::mutex> fields(fieldsLock_);
        certFingerprint = fingerprint;
        active = persistent.active;
    }
    if (!active) return askOwner();
    if (persistentRequest) {
        // The owner decides; the verdict is kept for a hand-back to persistent.cfg.
        judgeByPersistent(chain, fingerprint, false);
        return askOwner();
    }
    return judgeByPersistent(chain, fingerprint, true);
}

int VpnEngine::judgeByPersistent(vpn::CertVector* chain, const std::string& fingerprint, bool logVerdict)
{
    std::string pinned;
    {
        std::lock_guard<std::mutex> fields(fieldsLock_);
        pinned = persistent.fingerprint;
    }
    bool accepted = equalIgnoringCase(fingerprint, pinned);
    bool trustedNew = false;
    if (!accepted) {
        // The name the client connected to (without the port).
        std::string host;
        std::uint16_t port = 0;
        fsm->getServerPort(host, port);
        trustedNew = accepted = checkCertValidity(chain, host.c_str());
    }
    {
        std::lock_guard<std::mutex> fields(fieldsLock_);
        certAcceptedByPersistent = accepted;
        if (trustedNew) {
            trustedNewFingerprint = fingerprint;
            judgedPin = pinned;
        }
    }
    if (logVerdict && trustedNew)
        logDebug("CheckCertificate - remote endpoint's certificate fingerprint does not match, but the new "
                 "certificate is still valid");
    else if (logVerdict && !accepted)
        logDebug("CheckCertificate - remote endpoint's certificate fingerprint does not match.");
    return accepted ? 1 : 0;
}

void VpnEngine::decideQuestionWithoutOwner(bool persistentOwn)
{
    VpnFSM::Lock fsmLock;
    if (fsm->getStatus(nullptr) != Status::ES_Ssl) return;
    CertAction action = vpncmgr::IVpnClientCtrl::CA_DENY;
    vpn::CertVector* chain = nullptr;
    if (persistentOwn && fsm->getCertificate(&chain)) {
        std::string fingerprint;
        if (!chain->empty() && vpn::SslHelperVpn::getCertFingerprint((*chain)[0], fingerprint) == 0 &&
            judgeByPersistent(chain, fingerprint, true) == 1)
            action = vpncmgr::IVpnClientCtrl::CA_ALLOW;
        vpn::certVectorFree(chain);
    }
    if (fsm->acceptCertificate(action))
        logDebug(action == vpncmgr::IVpnClientCtrl::CA_ALLOW
                     ? "Certificate question decided by persistent config - the connection has no owner."
                     : "Certificate question refused - the connection has no owner.");
}

int VpnEngine::detectRemoteCertificate(vpncmgr::DetectionPtr& detection, const std::string& host, std::uint16_t port,
                                       const VpnClientCtrl* caller)
{
    ZCommonGuard<RVMutex> guard(getMutex());
    logDebug("DetectRemoteCertificate call.");
    detection.reset(new vpncmgr::DetectCertificateContext(host, port));
    // Travels with the request; the state machine's completion callback releases it.
    auto* reference = new vpncmgr::DetectionPtr(detection);
    // The controller's slot stands for its program, whose earlier detection is stopped.
    const std::int64_t uid = caller != nullptr ? caller->getPeerUid() : vpn::CertificateGetterList::kUnknownUser;
    const int rc = certificateGetters.getCertificateAsync(host, port, reference, &detection, uid);
    if (rc != 0) {
        logDebug("Getting certificate call failed (%d).", rc);
        // No completion will come: the detection ends as failed with that code.
        detection->setCert(nullptr, rc);
        delete reference;
        return 1;
    }
    return 0;
}

int VpnEngine::getDetectedRemoteCertificate(vpncmgr::DetectCertificateContext::Status& status,
                                            vpn::CertVector** chain, const vpncmgr::DetectionPtr& detection)
{
    ZCommonGuard<RVMutex> guard(getMutex());
    logDebug("GetDetectedRemoteCertificate call.");
    if (chain != nullptr) *chain = nullptr;
    if (!detection) {
        status.state = 0;
        return 0;
    }
    status = detection->getStatus();
    if (chain != nullptr && status.state == 1) detection->getCert(chain);
    return 0;
}

// ---- Status ----

EngineStatus VpnEngine::extendStatus(EngineStatus status)
{
    if (status == Status::ES_Error && (wasConnected || persistentActive())) return Status::ES_ErrorReconnect;
    return status;
}

void VpnEngine::statusChanged(EngineStatus status, const bool* newSafeLan)
{
    if (newSafeLan != nullptr) {
        safeLan = *newSafeLan;
        worker->statusChanged();
        return;
    }
    int error = 0;
    switch (status) {
    case Status::ES_Disconnected:
        if (persistentRequest.exchange(false)) persistentRequestEnded();
        break;
    case Status::ES_Error:
        fsm->getStatus(&error);
        if (persistentRequest.exchange(false)) persistentRequestEnded();
        status = extendStatus(status);
        break;
    case Status::ES_Connected:
        wasConnected = true;
        connectedSince = static_cast<std::uint32_t>(zanto::utils::Time::time32());
        break;
    default:
        break;
    }
    worker->statusChanged();
    if (status == Status::ES_ErrorReconnect)
        worker->reconnectAfter(getReconnectTimeout(error));
    else if (status == Status::ES_Disconnected && persistentActive())
        worker->reconnectAfter(0);
}

void VpnEngine::persistentRequestEnded()
{
    if (!persistentActive()) return;
    // A hand-back: persistent.cfg's connection, the service's own lines.
    const vpncmgr::CallerScope service(vpncmgr::CallerScope::kNoCaller);
    setOwner(nullptr);
    {
        std::lock_guard<std::mutex> fields(fieldsLock_);
        settings = settingsOf(persistent);
    }
    logDebug("Persistent request ended - persistent config takes over.");
}

int VpnEngine::getStatus(Status* out, const VpnClientCtrl* caller)
{
    ZCommonGuard<RVMutex> guard(getMutex());
    vpncmgr::ConnectionFacts facts;
    int error = 0;
    facts.machineStatus = fsm->getStatus(&error);
    facts.errorCode = static_cast<std::uint32_t>(error);
    facts.wasConnected = wasConnected;
    facts.persistentActive = persistent.active;
    facts.persistentRequest = persistentRequest;
    facts.vpnId = vpnId;
    std::string host;
    std::uint16_t port = 0;
    fsm->getServerPort(host, port);
    facts.server = host;
    facts.port = port;
    {
        // The server and port come from the state machine's attempt: the user too.
        std::lock_guard<std::mutex> fields(fieldsLock_);
        facts.user = started.user;
    }
    facts.safeLan = safeLan;
    facts.connectedSince = connectedSince;
    facts.totpRequired = fsm->otpRequired();
    facts.owner = owner;
    vpncmgr::buildControllerStatus(out, facts, caller);
    return 0;
}

void VpnEngine::sendStatus()
{
    notifyAll();
}

void VpnEngine::sendOwedStatus()
{
    notifyOwedAll();
}

void VpnEngine::statusOwed()
{
    worker->statusOwed();
}

const vpncmgr::VpnClientCtrl* VpnEngine::getOwner(std::uint32_t* id)
{
    ZCommonGuard<RVMutex> guard(getMutex());
    if (id != nullptr) *id = vpnId;
    return owner;
}

int VpnEngine::changeOwner(const VpnClientCtrl* newOwner, std::uint32_t id)
{
    ZCommonGuard<RVMutex> guard(getMutex());
    if (persistent.active) {
        logDebug("Cannot change owner. VPN is persistent.");
        return 1;
    }
    if (id != vpnId) {
        logDebug("Cannot change owner. VPN ID is incorrect.");
        return 1;
    }
    setOwner(newOwner);
    worker->statusChanged();
    return 0;
}

void VpnEngine::controllerLeft(const VpnClientCtrl* leaving)
{
    ZCommonGuard<RVMutex> guard(getMutex());
    // The result of its detection would go to nobody.
    if (leaving != nullptr) certificateGetters.stop(&leaving->getDetection());
    if (leaving == nullptr || leaving != owner) return;
    // While persistent.cfg's connection is active, an owner can only have asked with the
    // persistent flag (a hand-over is refused, so no program of its user took over). The request
    // goes before the owner: a question meanwhile is judged by persistent.cfg's rules, never
    // refused for want of an owner.
    VpnFSM::Lock fsmLock;
    const bool handBack = persistentActive();
    if (handBack) persistentRequest = false;
    setOwner(nullptr);
    logDebug("Owner VCC has left - VPN has no owner now.");
    if (handBack) handBackToPersistent("Persistent config takes over from the connection of the owner that left.");
    // After a hand-back the rest is about persistent.cfg's connection: the service's own lines.
    const vpncmgr::CallerScope rest(handBack ? vpncmgr::CallerScope::kNoCaller : vpncmgr::CallerScope::current());
    // Nobody else may answer the question: it would hold the connection for its whole time-out.
    decideQuestionWithoutOwner(false);
    worker->statusChanged();
}

bool VpnEngine::handBackToPersistent(const char* takeOverLine)
{
    // persistent.cfg's connection from here on: the service's own lines, also those of the
    // disconnection started below, whichever user's leaving or call brought it back.
    const vpncmgr::CallerScope service(vpncmgr::CallerScope::kNoCaller);
    // The connection goes on (or is retried) as persistent.cfg's, judged by its rules.
    VpnFSM::Lock fsmLock;
    const EngineStatus current = fsm->getStatus(nullptr);
    const Settings own = settingsOf(persistent);
    bool keep = false;
    {
        std::lock_guard<std::mutex> fields(fieldsLock_);
        // A certificate still to be checked is judged by persistent.cfg's rules, now that no
        // request is pending; one already checked is kept only when those rules accept it. A
        // question already asked was meant for the owner: that connection starts again too.
        keep = started == own && current != Status::ES_Ssl && (certFingerprint.empty() || certAcceptedByPersistent);
    }
    if (keep) {
        logDebug("Persistent config equals to current connection.");
        persistentAttemptOwed = false;
    } else {
        logDebug("%s", takeOverLine);
        // The running connection ends judged by its own settings; a connection that is not
        // running has its retry planned already.
        if (current != Status::ES_Disconnected && current != Status::ES_Error) handleDisconnect();
    }
    // Every later attempt goes to persistent.cfg's server.
    std::lock_guard<std::mutex> fields(fieldsLock_);
    settings = own;
    return keep;
}

// ---- Versions and addresses ----

int VpnEngine::getVersion(std::string& driver, std::string& product)
{
    driver = "Unknown";
    std::string adapter;
    if (ZVpnAdapterVersion(adapter)) driver = adapter;
    product = getProductVersion();
    return 0;
}

int VpnEngine::getTotpVerifyUrl(std::string& url)
{
    url = fsm->otpRequired() ? fsm->otpUrl() : std::string();
    return 0;
}
