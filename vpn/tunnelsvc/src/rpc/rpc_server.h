// The service's RPC server: the configuration database's TLS server on 127.0.0.1, with the
// twelve functions the user programs call by "select name(arguments)" and one VCCRpc
// controller in the registry per logged-in client. One instance per process, created by
// createServer and deleted by destroyServer (never at exit).
//
// Threads: every handler and both session hooks run on the calling client's slot thread; the
// hooks run under the database's session lock and take the registry mutex, the handlers call
// the caller's controller, which takes the engine's locks. The registration hook runs under the
// session lock too, on the database server's registration thread (never inside a send): it
// takes no lock and leaves the send to the worker's thread.
#pragma once

#include "tinydb/client_session.h"
#include "utils/thread/singleton.h"

#include <cstdint>

class tinydb_result;

namespace vpncmgr {
class Logs;
class VpnManager;
} // namespace vpncmgr

namespace vpncrpc {

class VCCRpc;

// The RPC's sockets when systemd bound them (the service's socket unit): a listening TCP
// socket and a UDP socket on 127.0.0.1 and the service's port. The caller keeps them open;
// -1: the server binds its own.
struct BoundSockets {
    int stream = -1;
    int datagram = -1;
};

class RpcServer {
public:
    // The service's port and application id; the port goes to createServer in network order.
    static constexpr uint16_t kServicePort = 43434;
    static constexpr int kApplicationId = 10;
    static constexpr uint16_t kApiMajor = 0;
    static constexpr uint16_t kApiMinor = 8;
    // Time a client may take from the TCP accept to the end of its login.
    static constexpr int64_t kHandshakeTimeoutMs = 10000;
    // Client slots (of 32) that only root's programs may take: other users, 8 programs each at
    // most, share the other 28.
    static constexpr uint8_t kRootSlots = 4;

    // Starts the database server (stopping a running one first) with the registry and logs;
    // port in network order, not used with bound sockets. The singleton, or null when the
    // server did not start.
    static RpcServer* createServer(vpncmgr::VpnManager* registry, vpncmgr::Logs* logs, uint16_t port,
                                   int applicationId, const char* baseDir, bool loopbackOnly,
                                   BoundSockets sockets = {});
    // Stops the server (ending every session, so every controller is removed) and deletes the
    // singleton. True when the stop succeeded.
    static bool destroyServer();

    // Port in network order. False, with an error line, when the server did not start.
    bool tinydbStart(uint16_t port, int applicationId, const char* baseDir);
    void tinydbRegisterFunctions();
    bool stopServer();
    bool isRunning() const { return running; }

    // Tests shorten the handshake time-out of the next start; the service keeps the default.
    static void setHandshakeTimeoutMs(int64_t ms);

    // A client finished its login: it gets a controller in the registry.
    void cbSessionStart(tinydb_client_session* session);
    // Its connection ended: its controller leaves the registry (which may hand ownership on or
    // disconnect) and is deleted.
    void cbSessionEnd(tinydb_client_session* session);
    // Its update registration was taken (the first, or one from a new port): its controller is
    // owed the current status, which the worker sends it alone, as the fan-out builds it for
    // that controller, so nothing sent before the registration was read is lost to it.
    void cbRegistered(tinydb_client_session* session);

    // The RPC functions. Each answers 302 for a wrong argument count or a number that does not
    // scan, 100 when the result set cannot be made, 102 when a certificate cannot be written as
    // PEM; else 0 with the controller's own code in the first INT cell.
    int dbfuncNotifyVCC(tinydb_result** result, int argc, char** argv, tinydb_client_session* session);
    int dbfuncReloadConfig(tinydb_result** result, int argc, char** argv, tinydb_client_session* session);
    int dbfuncGetServerCertificate(tinydb_result** result, int argc, char** argv, tinydb_client_session* session);
    int dbfuncAcceptCertificate(tinydb_result** result, int argc, char** argv, tinydb_client_session* session);
    int dbfuncConnect(tinydb_result** result, int argc, char** argv, tinydb_client_session* session);
    int dbfuncDisconnect(tinydb_result** result, int argc, char** argv, tinydb_client_session* session);
    int dbfuncGetStatus(tinydb_result** result, int argc, char** argv, tinydb_client_session* session);
    int dbfuncDetectCertificate(tinydb_result** result, int argc, char** argv, tinydb_client_session* session);
    int dbfuncGetDetectedCertificate(tinydb_result** result, int argc, char** argv, tinydb_client_session* session);
    int dbfuncGetVersion(tinydb_result** result, int argc, char** argv, tinydb_client_session* session);
    int dbfuncGetTotpVerifyUrl(tinydb_result** result, int argc, char** argv, tinydb_client_session* session);
    int dbfuncKeepalive(tinydb_result** result, int argc, char** argv, tinydb_client_session* session);

private:
    friend class zanto::utils::SingletonFactory<RpcServer, zanto::utils::NoDestroy>;
    RpcServer() = default;

    // The calling session's controller; null (with a debug line) when it has none.
    VCCRpc* controllerOf(tinydb_client_session* session, const char* function);

    vpncmgr::Logs* logs = nullptr;
    vpncmgr::VpnManager* registry = nullptr;
    bool running = false;
    bool loopbackOnly = true;
    BoundSockets sockets;
};

// Static entry points for the database: each fetches the singleton and calls its member of
// the same name, on behalf of the session's peer (CallerScope).
struct RpcServerWr {
    static void cbSessionStart(tinydb_client_session* session);
    static void cbSessionEnd(tinydb_client_session* session);
    static void cbRegistered(tinydb_client_session* session);
    static int dbfuncNotifyVCC(tinydb_result** result, int argc, char** argv, tinydb_client_session* session);
    static int dbfuncReloadConfig(tinydb_result** result, int argc, char** argv, tinydb_client_session* session);
    static int dbfuncGetServerCertificate(tinydb_result** result, int argc, char** argv,
                                          tinydb_client_session* session);
    static int dbfuncAcceptCertificate(tinydb_result** result, int argc, char** argv, tinydb_client_session* session);
    static int dbfuncConnect(tinydb_result** result, int argc, char** argv, tinydb_client_session* session);
    static int dbfuncDisconnect(tinydb_result** result, int argc, char** argv, tinydb_client_session* session);
    static int dbfuncGetStatus(tinydb_result** result, int argc, char** argv, tinydb_client_session* session);
    static int dbfuncDetectCertificate(tinydb_result** result, int argc, char** argv, tinydb_client_session* session);
    static int dbfuncGetDetectedCertificate(tinydb_result** result, int argc, char** argv,
                                            tinydb_client_session* session);
    static int dbfuncGetVersion(tinydb_result** result, int argc, char** argv, tinydb_client_session* session);
    static int dbfuncGetTotpVerifyUrl(tinydb_result** result, int argc, char** argv, tinydb_client_session* session);
    static int dbfuncKeepalive(tinydb_result** result, int argc, char** argv, tinydb_client_session* session);

private:
    using Function = int (RpcServer::*)(tinydb_result**, int, char**, tinydb_client_session*);
    // Calls the member with the peer's uid as the caller of the lines it logs.
    template <Function function>
    static int serve(tinydb_result** result, int argc, char** argv, tinydb_client_session* session);
};

} // namespace vpncrpc
