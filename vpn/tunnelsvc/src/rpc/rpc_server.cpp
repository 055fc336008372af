// Start, stop and session hooks of the RPC server, and the static entry points the database
// calls. The functions themselves are in rpc_functions.cpp.
#include "tunnelsvc/src/rpc/rpc_server.h"

#include "tunnelsvc/src/rpc/vcc_rpc.h"
#include "tunnelsvc/src/logs/caller_scope.h"
#include "tunnelsvc/src/logs/logs.h"
#include "tunnelsvc/src/mgr/vpn_manager.h"
#include "tunnelsvc/src/store/scramble_seed.h"

#include "tinydb/tinydb_global.h"
#include "tinydb/tinydb_server.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>

namespace vpncrpc {

namespace {

using Factory = zanto::utils::SingletonFactory<RpcServer, zanto::utils::NoDestroy>;

constexpr unsigned kRpcEvent = 3; // debug event vpnRpc
constexpr char kOwnerEligible[] = "ownerEligible";

std::atomic<int64_t> handshakeTimeoutMs{RpcServer::kHandshakeTimeoutMs};

// The description a client sent at login, which need not be terminated within its 32 bytes.
bool isOwnerEligible(const tinydb_client_session& session)
{
    const size_t length = strnlen(session.description, sizeof(session.description));
    return length == sizeof(kOwnerEligible) - 1 && memcmp(session.description, kOwnerEligible, length) == 0;
}

// The lines a session's hooks and calls log are its peer's: the uid that owns its socket (-1,
// as the session record has it, when that is unknown).
int64_t callerOf(const tinydb_client_session* session)
{
    return session != nullptr ? session->peerUid : -1;
}

} // namespace

RpcServer* RpcServer::createServer(vpncmgr::VpnManager* registry, vpncmgr::Logs* logs, uint16_t port,
                                   int applicationId, const char* baseDir, bool loopbackOnly,
                                   BoundSockets sockets)
{
    RpcServer* server = Factory::getInstance();
    if (server->running) {
        tinydb_server_stop();
        server->running = false;
    }
    server->registry = registry;
    server->logs = logs;
    server->loopbackOnly = loopbackOnly;
    server->sockets = sockets;
    if (tinydb_get_database() == nullptr)
        tinydb_init(vpn::scrambleSeed().c_str(), nullptr);
    server->tinydbRegisterFunctions();
    tinydb_set_session_hooks(RpcServerWr::cbSessionStart, RpcServerWr::cbSessionEnd);
    if (const int result = tinydb_set_registration_hook(RpcServerWr::cbRegistered); result != 0) {
        if (logs != nullptr)
            logs->logerr("RpcServer", "TinyDB registration hook not installed: %d.", result);
        return nullptr;
    }
    if (!server->tinydbStart(port, applicationId, baseDir))
        return nullptr;
    if (logs != nullptr)
        logs->logdbg(kRpcEvent, "TinyDB RPC Server started.");
    server->running = true;
    return server;
}

bool RpcServer::tinydbStart(uint16_t port, int applicationId, const char* baseDir)
{
    startupParamsAdv params;
    params.appId = static_cast<uint16_t>(applicationId);
    params.major = kApiMajor;
    params.minor = kApiMinor;
    params.port = ntohs(port);
    params.baseDir = baseDir;
    // No authentication callback: the server itself admits a local peer only under the name of
    // the user that owns its socket (or any name for root).
    params.authCallback = nullptr;
    params.acceptFilter = nullptr;
    params.handshakeTimeout = handshakeTimeoutMs.load();
    params.idleTimeout = -1;
    params.loopbackOnly = loopbackOnly ? 1 : 0;
    params.rootSlots = kRootSlots;
    params.listenSocket = sockets.stream;
    params.updateSocket = sockets.datagram;
    // The certificate and key the server may create are for root's eyes only.
    const mode_t previous = umask(077);
    const int result = tinydb_server_startup(&params);
    umask(previous);
    if (result != 0) {
        if (logs != nullptr)
            logs->logerr("RpcServer", "TinyDB Server error: %d (%s).", result, params.errorMessage);
        return false;
    }
    return true;
}

void RpcServer::setHandshakeTimeoutMs(int64_t ms)
{
    handshakeTimeoutMs.store(ms);
}

bool RpcServer::stopServer()
{
    const int result = tinydb_server_stop();
    running = false;
    return result == 0;
}

bool RpcServer::destroyServer()
{
    const int result = tinydb_server_stop();
    if (RpcServer* server = Factory::peekInstance())
        server->running = false;
    Factory::internalDestroyInstance();
    return result == 0;
}

void RpcServer::cbSessionStart(tinydb_client_session* session)
{
    if (registry == nullptr || session == nullptr)
        return;
    auto* controller = new VCCRpc(session, registry->getWorker(), session->userName, registry->getLogs(),
                                  isOwnerEligible(*session));
    registry->insertVcc(controller->getUserName(), controller);
    session->userData = controller;
}

void RpcServer::cbSessionEnd(tinydb_client_session* session)
{
    if (session == nullptr || session->userData == nullptr)
        return;
    auto* controller = static_cast<VCCRpc*>(session->userData);
    session->userData = nullptr;
    if (registry != nullptr)
        registry->removeVcc(controller);
    delete controller;
}

void RpcServer::cbRegistered(tinydb_client_session* session)
{
    if (registry == nullptr || session == nullptr || session->userData == nullptr)
        return;
    static_cast<VCCRpc*>(session->userData)->oweStatus();
    registry->getWorker()->statusOwed();
}

VCCRpc* RpcServer::controllerOf(tinydb_client_session* session, const char* function)
{
    if (session != nullptr && session->userData != nullptr)
        return static_cast<VCCRpc*>(session->userData);
    if (logs != nullptr)
        logs->logdbg(kRpcEvent, "TinyDB RPC Server: %s called by a client without controller.", function);
    return nullptr;
}

// The static entry points. Each runs on the session's client thread.

// A session is its program's doing: its start and end lines, and what its end does to the
// connection, are the peer's like its calls.
void RpcServerWr::cbSessionStart(tinydb_client_session* session)
{
    const vpncmgr::CallerScope caller(callerOf(session));
    Factory::getInstance()->cbSessionStart(session);
}

void RpcServerWr::cbSessionEnd(tinydb_client_session* session)
{
    const vpncmgr::CallerScope caller(callerOf(session));
    Factory::getInstance()->cbSessionEnd(session);
}

// The status owed at a registration is sent for that program too.
void RpcServerWr::cbRegistered(tinydb_client_session* session)
{
    const vpncmgr::CallerScope caller(callerOf(session));
    Factory::getInstance()->cbRegistered(session);
}

template <RpcServerWr::Function function>
int RpcServerWr::serve(tinydb_result** result, int argc, char** argv, tinydb_client_session* session)
{
    const vpncmgr::CallerScope caller(callerOf(session));
    return (Factory::getInstance()->*function)(result, argc, argv, session);
}

// Every function is served through serve(): none can run outside its peer's scope.
#define ZT_RPC_ENTRY(name)                                                                                  \
    int RpcServerWr::name(tinydb_result** result, int argc, char** argv, tinydb_client_session* session)   \
    {                                                                                                       \
        return serve<&RpcServer::name>(result, argc, argv, session);                                        \
    }

ZT_RPC_ENTRY(dbfuncNotifyVCC)
ZT_RPC_ENTRY(dbfuncReloadConfig)
ZT_RPC_ENTRY(dbfuncGetServerCertificate)
ZT_RPC_ENTRY(dbfuncAcceptCertificate)
ZT_RPC_ENTRY(dbfuncConnect)
ZT_RPC_ENTRY(dbfuncDisconnect)
ZT_RPC_ENTRY(dbfuncGetStatus)
ZT_RPC_ENTRY(dbfuncDetectCertificate)
ZT_RPC_ENTRY(dbfuncGetDetectedCertificate)
ZT_RPC_ENTRY(dbfuncGetVersion)
ZT_RPC_ENTRY(dbfuncGetTotpVerifyUrl)
ZT_RPC_ENTRY(dbfuncKeepalive)

#undef ZT_RPC_ENTRY

} // namespace vpncrpc
