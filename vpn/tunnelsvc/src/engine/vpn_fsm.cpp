/*
 * Drives one VPN tunnel. The constructor points the library's callback hub at this object and
 * creates the client. connect starts the client's connection, and disconnect runs the client's
 * disconnect on a separate thread. The library's reports come back through the static cb* entry
 * points, whose bodies update the stored status, error code and waiting certificate chain, and
 * pass changes to the subscribed FsmListener. All of this state is guarded by one static recursive
 * mutex taken through Lock. Its thread-local level count lets acceptCertificate drop every level
 * before it wakes the client's thread.
 */
#include "tunnelsvc/src/engine/vpn_fsm.h"

#include "tunnelsvc/src/common/callbacks.h"
#include "tunnelsvc/src/common/product_version.h"
#include "tunnelsvc/src/common/result_codes.h"
#include "tunnelsvc/src/common/status_texts.h"
#include "tunnelsvc/src/engine/log_events.h"
#include "tunnelsvc/src/engine/vpn_core_callbacks.h"
#include "tunnelsvc/src/logs/caller_scope.h"
#include "tunnelsvc/src/logs/logs.h"
#include "tunnelsvc/src/mgr/vpn_client_worker.h"
#include "tunnelsvc/src/vpn/client.h"
#include "tunnelsvc/src/vpn/lib_vpn.h"
#include "core/cmn/engine_log.h"
#include "utils/thread/zthread.h"

#include <boost/shared_ptr.hpp>

namespace {

using Status = vpncmgr::IVpnClientCtrl::Status;
using vpncmgr::CallerScope;
using zanto::tiny::ZCommonGuard;

// Given to both Client::create calls, in createClient and initialize, so either path builds the
// client the same way.
constexpr std::uint16_t kCipherExchangePeriod = 3600;

// Levels of the state machine's mutex the calling thread holds through VpnFSM::Lock.
thread_local int heldLevels = 0;

// Only used to name a status in debug lines.
const char* statusName(EngineStatus status)
{
    return vpncmgr::IVpnClientCtrl::decodeStatus(status);
}

// The hub hands back the context that registerCallbacks stored, which is always this state
// machine.
VpnFSM* self(void* context)
{
    return static_cast<VpnFSM*>(context);
}

} // namespace

VpnFSM::Lock::Lock()
{
    // The count is raised only after the lock is held, so heldLevels never counts a level this
    // thread is still waiting for.
    getMutex().lock();
    ++heldLevels;
}

VpnFSM::Lock::~Lock()
{
    --heldLevels;
    getMutex().unlock();
}

RVMutex& VpnFSM::getMutex()
{
    // A function-local static, so every VpnFSM shares this one mutex, and its first creation is
    // thread-safe.
    static auto* mutex = new RVMutex; // never destroyed: used until process exit
    return *mutex;
}

VpnFSM::VpnFSM(vpncmgr::Logs* logs)
    : status(Status::ES_Disconnected), errorCode(0), logs(logs), disconnecting(false), client(nullptr),
      engine(nullptr), chain(nullptr), disconnectCaller(CallerScope::kNoCaller), attemptCaller(CallerScope::kNoCaller)
{
    // The hub points here before the library is opened, so anything reported during init or create
    // already reaches these handlers.
    registerCallbacks();
    createClient();
}

void VpnFSM::createClient()
{
    // Called only from the constructor, so no Lock is taken. If init fails without setting
    // errorCode, the returned rc is stored instead: init returning a nonzero rc with errorCode
    // still 0 gives errorCode = rc.
    const int rc = vpn::LibVpn::init(&errorCode, false);
    if (rc != vpn::result::kSuccess) {
        if (errorCode == 0) errorCode = rc;
        status = Status::ES_Error;
        return;
    }
    client = vpn::Client::create(&errorCode, kCipherExchangePeriod);
    // Client::create reports its failure through errorCode, so only the status is set here.
    status = client != nullptr ? Status::ES_Disconnected : Status::ES_Error;
}

bool VpnFSM::initialize()
{
    Lock lock;
    // An existing client means nothing is retried.
    if (client != nullptr) return true;
    int error = 0;
    // A local error code is used, so a retry leaves the stored errorCode and status unchanged.
    // Status may stay ES_Error, which connect still accepts.
    if (vpn::LibVpn::init(&error, false) != vpn::result::kSuccess) return false;
    client = vpn::Client::create(&error, kCipherExchangePeriod);
    return client != nullptr;
}

VpnFSM::~VpnFSM()
{
    // Joined first because the disconnect thread uses the client outside the mutex.
    joinDisconnectThread();
    vpn::Client* ending = nullptr;
    {
        Lock lock;
        clearCert();
        ending = client;
        client = nullptr;
        engine = nullptr;
    }
    // Outside the mutex: the client's thread may be inside a callback that waits for it.
    delete ending;

    // Nothing may reach this object through the hub once it is gone.
    vpn::Callbacks* hub = vpn::Callbacks::getInstance();
    // A slot is cleared only if its context is still this object, so a slot another state machine
    // has taken is left alone.
    auto clear = [&](auto slot) {
        if ((hub->*slot).context == this) hub->set(slot, nullptr, nullptr);
    };
    clear(&vpn::Callbacks::vpnClientStatusChangeSlot);
    clear(&vpn::Callbacks::clientCheckServerCertificateSlot);
    clear(&vpn::Callbacks::remoteEndpointCertificateReadSlot);
    clear(&vpn::Callbacks::vpnClientSafeLanStatusChangeSlot);
    clear(&vpn::Callbacks::logVpnClientDbgSlot);
    clear(&vpn::Callbacks::logVpnClientErrSlot);
    clear(&vpn::Callbacks::logCipherDbgSlot);
    clear(&vpn::Callbacks::logCipherErrSlot);
    clear(&vpn::Callbacks::logSSLDbgSlot);
    clear(&vpn::Callbacks::logSSLErrSlot);
    clear(&vpn::Callbacks::logMainDbgSlot);
    clear(&vpn::Callbacks::logMainErrSlot);
    clear(&vpn::Callbacks::logSysSlot);
    clear(&vpn::Callbacks::logZRIPLDbgSlot);
    clear(&vpn::Callbacks::logZRIPLErrSlot);

    // Closed last, after the client is deleted and the hub no longer points here.
    if (vpn::LibVpn::isInitialized()) vpn::LibVpn::close();
    // The engine is closed: its sink must not outlive the logs it writes to.
    if (&vpncore::logSink() == coreSink.get()) vpncore::setLogCallback(nullptr);
}

void VpnFSM::joinDisconnectThread()
{
    pthread_t handle{};
    {
        // The handle is taken and zeroed under the mutex. The join happens outside it, because the
        // thread's body ends by taking this mutex and would wait forever on a holder that is
        // joining it.
        Lock lock;
        handle = disconnectThreadHandle;
        disconnectThreadHandle = pthread_t{};
    }
    if (handle != pthread_t{}) zanto::tiny::waitForThreadClose(handle);
}

EngineStatus VpnFSM::derivedStatus() const
{
    // Disconnecting outranks everything else. With status ES_Connecting and a chain stored, the
    // result is ES_Ssl. With status ES_Connected and a chain stored, the stored ES_Connected is
    // returned.
    if (disconnecting) return Status::ES_Disconnecting;
    if (status == Status::ES_Connecting && chain != nullptr) return Status::ES_Ssl;
    return status;
}

EngineStatus VpnFSM::getStatus(int* error)
{
    Lock lock;
    logs->logdbg(engine_events::kEngine, "VpnFSM: GetStatus().");
    if (error != nullptr) *error = errorCode;
    return derivedStatus();
}

bool VpnFSM::connect(const std::string& server, const std::string& user, const std::string& password,
                     std::uint32_t vpnId, int* result)
{
    Lock lock;
    if (result != nullptr) *result = 0;
    logs->logdbg(engine_events::kEngine, "VpnFSM: Connect().");
    // Only a disconnected or failed machine may start a new attempt.
    if (status != Status::ES_Disconnected && status != Status::ES_Error) {
        logs->logdbg(engine_events::kEngine, "VpnFSM: Connect: Vpn is not disconnected nor in Error state.");
        return false;
    }
    // The new thread reports nothing before this mutex is released.
    const int started = client != nullptr
                            ? client->connectToServer(server, user, password, static_cast<std::uint16_t>(vpnId), this)
                            : vpn::result::kNotInitialised;
    if (result != nullptr) *result = started;
    // Returns before clearCert and the errorCode write, so the earlier attempt's chain, status and
    // error stay visible.
    if (started == vpn::result::kAlreadyConnected) {
        // The last attempt's thread still ends: its status and error code are still the news.
        logs->logdbg(engine_events::kEngine, "VpnFSM: Connect: the last connection's thread still runs.");
        return false;
    }
    // Drops a chain left by an earlier attempt, so derivedStatus cannot report ES_Ssl for the new
    // one.
    clearCert();
    errorCode = started;
    if (errorCode != vpn::result::kSuccess) {
        status = Status::ES_Error;
        saveAndSendStatus(Status::ES_Error, false);
        return false;
    }
    // Because the client's callbacks wait on this mutex, no ES_Connected or error report can land
    // before this write and then be overwritten by it.
    status = Status::ES_Connecting; // the engine wakes its worker itself
    return true;
}

bool VpnFSM::disconnect()
{
    Lock lock;
    logs->logdbg(engine_events::kEngine, "VpnFSM: Disconnect().");
    // A second request while a disconnect runs starts no new thread.
    if (derivedStatus() == Status::ES_Disconnecting) {
        logs->logdbg(engine_events::kEngine, "VpnFSM: Disconnect: Vpn is already disconnecting.");
        return true;
    }
    // The previous disconnect thread has finished its work under this mutex; reap it.
    if (disconnectThreadHandle != pthread_t{}) {
        zanto::tiny::waitForThreadClose(disconnectThreadHandle);
        disconnectThreadHandle = pthread_t{};
    }
    // Stored before the thread starts. The thread reads it under the mutex, so it waits until this
    // call releases it.
    disconnectCaller = CallerScope::current();
    if (!zanto::tiny::createThread(&VpnFSM::disconnectThread, this, &disconnectThreadHandle,
                                   zanto::tiny::threadNameAttr("VpnFSM::disconnect"))) {
        disconnectThreadHandle = pthread_t{};
        logs->logerr("VpnFSM", "Cannot create disconnect thread.");
        disconnecting = false;
        return false;
    }
    // The new thread's first Lock waits for this call to return, so this true is always set before
    // the thread resets it to false.
    disconnecting = true;
    // Sent only: the stored status stays for disconnectThreadBody and cbstatusBody to settle.
    saveAndSendStatus(Status::ES_Disconnecting, true);
    // A failed machine is stored as disconnected, so the thread's end at the check below sends
    // ES_Disconnected for it.
    if (status == Status::ES_Error) status = Status::ES_Disconnected;
    return true;
}

void VpnFSM::disconnectThread(void* context)
{
    self(context)->disconnectThreadBody();
}

void VpnFSM::disconnectThreadBody()
{
    vpn::Client* target = nullptr;
    std::int64_t caller = CallerScope::kNoCaller;
    {
        Lock lock;
        target = client;
        caller = disconnectCaller;
    }
    // The disconnection's lines are its asker's.
    const CallerScope scope(caller);
    // The client is deleted only after this thread has been joined.
    if (target != nullptr) target->disconnect();
    Lock lock;
    disconnecting = false;
    // The engine hears ES_Disconnected only when the stored status reached it, either through a
    // kAborted, kClosedByPeer or error report, or through the ES_Error reset in disconnect.
    if (status == Status::ES_Disconnected) saveAndSendStatus(Status::ES_Disconnected, false);
    logs->logdbg(engine_events::kEngine, "Disconnect thread ends.");
}

bool VpnFSM::acceptCertificate(CertAction action)
{
    vpn::Client* target = nullptr;
    {
        Lock lock;
        logs->logdbg(engine_events::kEngine, "VpnFSM: AcceptCertificate(%s).", action != 0 ? "Allow" : "Deny");
        if (derivedStatus() != Status::ES_Ssl) {
            logs->logdbg(engine_events::kEngine, "VpnFSM: AcceptCertificate: Vpn is not in SSL state.");
            return false;
        }
        // Cleared before waking the client, so derivedStatus leaves ES_Ssl and a second
        // acceptCertificate returns false.
        clearCert();
        target = client;
    }
    // The client's thread calls back into the state machine once woken: no level of the mutex
    // may stay with this thread meanwhile.
    const int levels = heldLevels;
    for (int i = 0; i < levels; ++i)
        getMutex().unlock();
    heldLevels = 0;
    if (target != nullptr)
        target->checkServerCertificateResult(action == vpncmgr::IVpnClientCtrl::CA_ALLOW
                                                 ? vpn::ServerCertificateAccept
                                                 : vpn::ServerCertificateDeny);
    for (int i = 0; i < levels; ++i)
        getMutex().lock();
    heldLevels = levels;
    return true;
}

bool VpnFSM::getCertificate(vpn::CertVector** out)
{
    Lock lock;
    logs->logdbg(engine_events::kEngine, "VpnFSM: GetCertificate().");
    if (derivedStatus() != Status::ES_Ssl) {
        logs->logdbg(engine_events::kEngine, "VpnFSM: GetCertificate: Vpn is not in SSL state.");
        return false;
    }
    // getCert takes the mutex again, which the recursive mutex allows.
    return getCert(out);
}

void VpnFSM::subscribeEngine(FsmListener* listener)
{
    Lock lock;
    // The listener is not owned; it is only stored and cleared.
    engine = listener;
}

void VpnFSM::unSubscribeEngine()
{
    Lock lock;
    engine = nullptr;
}

void VpnFSM::getServerPort(std::string& host, std::uint16_t& port)
{
    Lock lock;
    // The outputs are reset first, so with no client the caller gets an empty host and port 0.
    host.clear();
    port = 0;
    if (client != nullptr) client->getServerPort(host, port);
}

bool VpnFSM::otpRequired()
{
    Lock lock;
    return client != nullptr && client->otpRequired();
}

std::string VpnFSM::otpUrl()
{
    Lock lock;
    return client != nullptr ? client->otpUrl() : std::string();
}

void VpnFSM::saveAndSendStatus(EngineStatus newStatus, bool sendOnly)
{
    Lock lock;
    // The status is stored even when no engine is subscribed.
    if (!sendOnly) status = newStatus;
    if (engine == nullptr) return;
    logs->logdbg(engine_events::kEngine, "VpnFSM: %s status to Engine (%s).",
                 sendOnly ? "Sending" : "Saving and sending", statusName(newStatus));
    engine->statusChanged(newStatus, nullptr);
}

bool VpnFSM::getCert(vpn::CertVector** out)
{
    Lock lock;
    *out = vpn::certVectorDup(chain);
    return *out != nullptr;
}

bool VpnFSM::setCert(const vpn::CertVector* replacement)
{
    Lock lock;
    // The old chain is freed first. If duplication fails, chain stays null and derivedStatus stays
    // off ES_Ssl.
    clearCert();
    chain = vpn::certVectorDup(replacement);
    return chain != nullptr;
}

void VpnFSM::clearCert()
{
    Lock lock;
    vpn::certVectorFree(chain);
    chain = nullptr;
}

// Sets the fields directly, with no engine notification.
void VpnFSM::setStateForTest(EngineStatus newStatus, int newErrorCode, bool newDisconnecting)
{
    Lock lock;
    status = newStatus;
    errorCode = newErrorCode;
    disconnecting = newDisconnecting;
}

EngineStatus VpnFSM::storedStatusForTest()
{
    Lock lock;
    return status;
}

// ---- What the VPN library reports ----

// The library reports on its own threads (the attempt's, a detection's) and on the threads of
// the calls that drive it; each report opens the scope of the one it is about.
std::int64_t VpnFSM::lineCaller() const
{
    // Given a call's thread in the scope of uid 42, the result is 42. On a library thread with no
    // scope, the attempt's caller is used.
    const std::int64_t current = CallerScope::current();
    return current != CallerScope::kNoCaller ? current : getAttemptCaller();
}

void VpnFSM::cbstatus(void* context, vpn::Client*, int code)
{
    // The scope is opened before the body, so the body's log lines are charged to that caller.
    const CallerScope scope(self(context)->lineCaller());
    self(context)->cbstatusBody(code);
}

int VpnFSM::cbcert(void* context, vpn::Client*, vpn::CertVector* serverChain)
{
    const CallerScope scope(self(context)->lineCaller());
    return self(context)->cbcertBody(serverChain);
}

// On the detection's thread, whose scope names its requester.
void VpnFSM::cbcread(void* context, void* request, int error, vpn::CertVector* detected)
{
    self(context)->cbcreadBody(request, error, detected);
}

void VpnFSM::cbSafeLanChange(void* context, vpn::Client*, bool safeLan)
{
    const CallerScope scope(self(context)->lineCaller());
    self(context)->cbSafeLanChangeBody(safeLan);
}

void VpnFSM::cbstatusBody(int code)
{
    Lock lock;
    const char* const head = "Callback StatusChanged called from libVpn(";
    bool errorLine = true;
    // Read before the switch, because the cases below change status.
    const bool wasDisconnecting = derivedStatus() == Status::ES_Disconnecting;
    switch (code) {
    case vpn::result::kConnected:
        logs->logdbg(engine_events::kEngine, "%sconnected).", head);
        errorLine = false;
        status = Status::ES_Connected;
        saveAndSendStatus(Status::ES_Connected, false);
        break;
    // No engine message here: during a disconnect, disconnectThreadBody sends ES_Disconnected when
    // it ends.
    case vpn::result::kAborted:
        logs->logdbg(engine_events::kEngine, "%sabort).", head);
        errorLine = false;
        status = Status::ES_Disconnected;
        break;
    case vpn::result::kClosedByPeer:
        if (wasDisconnecting) {
            logs->logdbg(engine_events::kEngine, "%sdisconnected).", head);
            errorLine = false;
            status = Status::ES_Disconnected;
        } else {
            logs->logdbg(engine_events::kEngine, "%sdisconnected, but was not disconnecting).", head);
            status = Status::ES_Error;
            errorCode = code;
            saveAndSendStatus(Status::ES_Error, false);
        }
        break;
    case vpn::result::kCertificateDenied:
        logs->logdbg(engine_events::kEngine, "%sdeny).", head);
        status = Status::ES_Error;
        errorCode = code;
        saveAndSendStatus(Status::ES_Error, false);
        break;
    default:
        // Any other code during a disconnect only ends it. errorCode is kept, but the error line
        // below is still logged.
        if (wasDisconnecting) {
            logs->logdbg(engine_events::kEngine, "%serror %d while disconnecting).", head, code);
            status = Status::ES_Disconnected;
        } else {
            logs->logdbg(engine_events::kEngine, "%serror %d).", head, code);
            errorCode = code;
            status = Status::ES_Error;
            saveAndSendStatus(Status::ES_Error, false);
        }
        break;
    }
    // True for an unexpected peer close, a denied certificate, and every default code.
    if (errorLine) {
        std::string text;
        vpn::getStatusString(text, code);
        logs->logerr("libVPN", "%s(%d)", text.c_str(), code);
    }
}

int VpnFSM::cbcertBody(vpn::CertVector* serverChain)
{
    Lock lock;
    // With no engine to ask, the chain is always denied.
    if (engine == nullptr) return vpn::ServerCertificateDeny;
    const int verdict = engine->checkCertificate(serverChain);
    // A direct accept or reject goes straight back to the library, and nothing is stored.
    if (verdict != vpn::ServerCertificatePending) return verdict;
    if (!setCert(serverChain)) {
        logs->logerr("VpnFSM", "Cbcert: Unable to store certificate.");
        status = Status::ES_Error;
        errorCode = vpn::result::kOutOfMemory;
        saveAndSendStatus(Status::ES_Error, false);
        return vpn::ServerCertificateDeny;
    }
    // Only sent: status stays ES_Connecting, and the stored chain makes derivedStatus report
    // ES_Ssl.
    engine->statusChanged(Status::ES_Ssl, nullptr);
    return vpn::ServerCertificatePending;
}

void VpnFSM::cbcreadBody(void* request, int error, vpn::CertVector* detected)
{
    // The request is a heap DetectionPtr owned by this callback, and it is deleted on every path
    // below.
    auto* reference = static_cast<vpncmgr::DetectionPtr*>(request);
    {
        Lock lock;
        if (error != 0)
            logs->logdbg(engine_events::kEngine,
                         "Callback RemoteEndpointCertificateRead called from libVpn(Fail: %d).", error);
        else
            logs->logdbg(engine_events::kEngine, "Callback RemoteEndpointCertificateRead called from libVpn(Loaded).");
    }
    // The detection is given its result outside the state machine's mutex. An empty pointer just
    // gets the delete.
    if (reference != nullptr && *reference) {
        if (error != 0)
            (*reference)->setCert(nullptr, error);
        else
            (*reference)->setCert(detected, 0);
    }
    delete reference;
}

void VpnFSM::cbSafeLanChangeBody(bool safeLan)
{
    Lock lock;
    if (engine == nullptr) return;
    logs->logdbg(engine_events::kEngine, "VpnFSM: Sending 'safeLan' status to Engine (%s).",
                 safeLan ? "true" : "false");
    // Passes the stored status, not the derived one, next to the safe-LAN flag.
    engine->statusChanged(status, &safeLan);
}

// ---- Log lines of the VPN library ----

void VpnFSM::cbdebugClient(void* context, const char* fmt, va_list args)
{
    // Each log entry point opens the caller's scope and passes the va_list unchanged to the
    // matching log channel.
    const CallerScope scope(self(context)->lineCaller());
    self(context)->logs->log_debug_v(engine_events::kVpnClient, fmt, args);
}

void VpnFSM::cbdebugCipher(void* context, const char* fmt, va_list args)
{
    const CallerScope scope(self(context)->lineCaller());
    self(context)->logs->log_debug_v(engine_events::kVpnCipher, fmt, args);
}

void VpnFSM::cbdebugSSL(void* context, const char* fmt, va_list args)
{
    const CallerScope scope(self(context)->lineCaller());
    self(context)->logs->log_debug_v(engine_events::kVpnSSL, fmt, args);
}

void VpnFSM::cbdebugMain(void* context, const char* fmt, va_list args)
{
    const CallerScope scope(self(context)->lineCaller());
    self(context)->logs->log_debug_v(engine_events::kVpnMain, fmt, args);
}

void VpnFSM::cbdebugSys(void* context, const char* fmt, va_list args)
{
    const CallerScope scope(self(context)->lineCaller());
    self(context)->logs->log_debug_v(engine_events::kVpnSys, fmt, args);
}

void VpnFSM::cberrClient(void* context, std::uint32_t, const char* fmt, va_list args)
{
    const CallerScope scope(self(context)->lineCaller());
    self(context)->logs->log_error_v("vpnClient", fmt, args);
}

void VpnFSM::cberrCipher(void* context, std::uint32_t, const char* fmt, va_list args)
{
    const CallerScope scope(self(context)->lineCaller());
    self(context)->logs->log_error_v("vpnCipher", fmt, args);
}

void VpnFSM::cberrSSL(void* context, std::uint32_t, const char* fmt, va_list args)
{
    const CallerScope scope(self(context)->lineCaller());
    self(context)->logs->log_error_v("vpnSsl", fmt, args);
}

void VpnFSM::cberrMain(void* context, std::uint32_t, const char* fmt, va_list args)
{
    const CallerScope scope(self(context)->lineCaller());
    self(context)->logs->log_error_v("vpnMain", fmt, args);
}

void VpnFSM::registerCallbacks()
{
    vpn::Callbacks* hub = vpn::Callbacks::getInstance();
    using vpn::Callbacks;
    hub->set(&Callbacks::vpnClientStatusChangeSlot, &VpnFSM::cbstatus, this);
    hub->set(&Callbacks::clientCheckServerCertificateSlot, &VpnFSM::cbcert, this);
    hub->set(&Callbacks::remoteEndpointCertificateReadSlot, &VpnFSM::cbcread, this);
    hub->set(&Callbacks::logVpnClientDbgSlot, &VpnFSM::cbdebugClient, this);
    hub->set(&Callbacks::logVpnClientErrSlot, &VpnFSM::cberrClient, this);
    hub->set(&Callbacks::logCipherDbgSlot, &VpnFSM::cbdebugCipher, this);
    hub->set(&Callbacks::logCipherErrSlot, &VpnFSM::cberrCipher, this);
    hub->set(&Callbacks::logSSLDbgSlot, &VpnFSM::cbdebugSSL, this);
    hub->set(&Callbacks::logSSLErrSlot, &VpnFSM::cberrSSL, this);
    hub->set(&Callbacks::logMainDbgSlot, &VpnFSM::cbdebugMain, this);
    hub->set(&Callbacks::logMainErrSlot, &VpnFSM::cberrMain, this);
    hub->set(&Callbacks::logSysSlot, &VpnFSM::cbdebugSys, this);
    // ZRIPL lines share the main channel's handlers.
    hub->set(&Callbacks::logZRIPLDbgSlot, &VpnFSM::cbdebugMain, this);
    hub->set(&Callbacks::logZRIPLErrSlot, &VpnFSM::cberrMain, this);

    // The sink reads the attempt's caller through this pointer. coreSink keeps it alive until the
    // destructor, which uninstalls it if it is still the installed sink.
    coreSink.reset(new VpnCoreCallbacks(logs, &attemptCaller));
    vpncore::setLogCallback(coreSink);

    hub->set(&Callbacks::vpnClientSafeLanStatusChangeSlot, &VpnFSM::cbSafeLanChange, this);
    // The explicit pointer type selects the getProductVersion with this signature. The slot takes
    // no context, so it never points at this object.
    void (*appVersion)(std::uint8_t&, std::uint8_t&, std::uint8_t&, std::uint16_t&) = &getProductVersion;
    hub->set(&Callbacks::getAppVersionSlot, appVersion);
}
