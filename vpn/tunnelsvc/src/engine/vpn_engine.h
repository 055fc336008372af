// VpnEngine: owner of the service's one VPN connection and the worker behind every client
// controller. It decides who may connect, disconnect and answer a certificate question, keeps
// the machine-wide persistent connection (persistent.cfg) up, reconnects after failures through
// its WorkerThread, and turns the state machine's status into each controller's record. As the
// status subject it is observed by the registry, which the worker thread notifies.
//
// Locks, outermost first: the subject mutex, the registry's, getMutex() (every controller
// operation), the state machine's, the worker's. statusChanged and checkCertificate run on the
// VPN client's threads under the state machine's mutex only: what they share with the
// controller threads is kept in atomics or under fieldsLock_, a leaf lock under which nothing
// else is called, never under the engine mutex. A new attempt's fields are written while the
// state machine's mutex is held, so the client's thread never sees them half taken over.
#pragma once

#include "common/rv_mutex.h"
#include "tunnelsvc/src/common/certificate_getter.h"
#include "tunnelsvc/src/engine/vpn_fsm.h"
#include "tunnelsvc/src/engine/worker_thread.h"
#include "tunnelsvc/src/mgr/subject.h"
#include "tunnelsvc/src/mgr/vpn_client_ctrl.h"
#include "tunnelsvc/src/mgr/vpn_client_worker.h"
#include "tunnelsvc/src/store/vpn_config.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace vpncmgr {
class Logs;
}

class VpnEngine : public vpncmgr::VCWMux,
                  public vpncmgr::Subject,
                  public FsmListener,
                  public WorkerTarget {
public:
    using Status = vpncmgr::VpnClientWorker::Status;
    using CertAction = vpncmgr::VpnClientWorker::CertAction;
    using VpnClientCtrl = vpncmgr::VpnClientCtrl;

    static constexpr int kReconnectAfterErrorSeconds = 30;
    // A persistent request not completed this long after its connect ends (its walk of the
    // server list and its certificate question together).
    static constexpr int kPersistentRequestLimitSeconds = 30 * 60;

    // Starts the worker, subscribes to the state machine and starts the persistent connection
    // when persistent.cfg holds an active one (a missing file is not logged here).
    VpnEngine(vpncmgr::Logs* logs, VpnConfig* config, VpnFSM* fsm);
    // Stops reconnecting, disconnects, waits for the disconnection and unsubscribes.
    ~VpnEngine() override;
    VpnEngine(const VpnEngine&) = delete;
    VpnEngine& operator=(const VpnEngine&) = delete;

    static RVMutex& getMutex();
    static RVMutex& getSubjectMutex();

    // Controller operations: 0 done, 1 refused or failed (each refusal writes a debug line). An
    // allow of a persistent request's certificate also answers 1 when the request ends without
    // its connection: handed back to persistent.cfg's, or ended.
    int reloadConfig() override;
    int getServerCertificate(vpn::CertVector** chain, std::uint32_t vpnId, const VpnClientCtrl* caller) override;
    int acceptCertificate(std::uint32_t vpnId, CertAction action, const VpnClientCtrl* caller) override;
    int getStatus(Status* status, const VpnClientCtrl* caller) override;
    int disconnect(std::uint32_t vpnId, bool persistent) override;
    // A user connection only for a caller of its owner's local user or root; the persistent
    // connection (no owner) as disconnect.
    int disconnectFor(const VpnClientCtrl* caller, std::uint32_t vpnId, bool persistent) override;
    int connect(std::uint32_t* vpnId, const std::string& server, const std::string& user,
                const std::string& password, bool persistent, const VpnClientCtrl* caller) override;
    // A detection counts against the caller's program and its local user (CertificateGetterList).
    int detectRemoteCertificate(vpncmgr::DetectionPtr& detection, const std::string& host, std::uint16_t port,
                                const VpnClientCtrl* caller) override;
    int getDetectedRemoteCertificate(vpncmgr::DetectCertificateContext::Status& status, vpn::CertVector** chain,
                                     const vpncmgr::DetectionPtr& detection) override;
    int getVersion(std::string& driver, std::string& product) override;
    int getTotpVerifyUrl(std::string& url) override;
    const VpnClientCtrl* getOwner(std::uint32_t* vpnId) override;
    int changeOwner(const VpnClientCtrl* newOwner, std::uint32_t vpnId) override;
    // A connection the leaving controller still owns becomes nobody's. While the persistent
    // connection is active (the owner had asked with the persistent flag), persistent.cfg's
    // connection takes over, unless the running one is persistent.cfg's own.
    void controllerLeft(const VpnClientCtrl* ctrl) override;
    // Wakes the worker, which has the registry send the owed statuses.
    void statusOwed() override;

    // From the state machine (client's threads, its mutex held).
    void statusChanged(EngineStatus status, const bool* safeLan) override;
    int checkCertificate(vpn::CertVector* chain) override;

    // From the worker thread.
    void sendStatus() override;
    void sendOwedStatus() override;
    void reconnect() override;
    // A persistent request still pending at its limit ends. While persistent.cfg's connection is
    // active, the machine goes back to it at once, nobody's: an attempt with persistent.cfg's
    // settings still walking goes on as its attempt, any other is disconnected. Otherwise the
    // attempt is disconnected, still the program's.
    void requestLimitReached() override;

    // Applies persistent.cfg when it differs from the engine's copy: 0 or 1 (the engine mutex
    // is taken). An unchanged file changes nothing.
    int reloadConfigInt(bool logMissing);

    // 30 seconds after a failure with a code, at once after one without.
    static int getReconnectTimeout(int errorCode);
    // The next connection identifier (1 first), also stored in vpnId.
    static std::uint32_t genVpnId(std::uint32_t* vpnId);

    WorkerThread* workerForTest() { return worker; }

private:
    // What a connection logs in with.
    struct Settings {
        std::string server;
        std::string user;
        std::string password;
        bool operator==(const Settings&) const = default;
    };
    static Settings settingsOf(const VpnConfig::PersistentConn& stored);

    // Callers hold the engine mutex. The attempt's settings, identifier, persistent request and
    // owner are taken over together, only when the state machine accepts the attempt;
    // connectResult (when not null) gets the client's code (180: refused, nothing changed).
    int handleConnect(const Settings& attempt, const VpnClientCtrl* caller, std::uint32_t id,
                      bool persistentRequest, int* connectResult = nullptr);
    // handleConnect without a request; a connect refused while the last attempt's thread still
    // ends (180) is planned again as a retry after a failure is, so the connection is never left
    // unplanned.
    int connectOrRetryLater(const Settings& attempt, const VpnClientCtrl* caller, std::uint32_t id);
    int handleDisconnect();
    // The running connection is persistent.cfg's: same settings and certificate.
    bool isCurrentConnection(const VpnConfig::PersistentConn& stored);
    // The owner of a persistent request has allowed its certificate: the connection becomes
    // persistent.cfg's when the file now names it, else the request ends. 0 when the connection
    // goes on, as persistent.cfg's own or as the program's (no active persistent connection to
    // go back to); 1 when the request was handed back or ended.
    int completePersistentRequest();
    // What a reload did to the running connection.
    enum class ReloadEffect {
        LeftAlone,         // the file could not be read, holds no persistent connection or is unchanged
        MadePersistentOwn, // found equal to the file: persistent.cfg's own now, nobody's
        Ended,             // disconnected (or its disconnection could not start), or the file's
                           // connection started or planned in its place
    };
    // reloadConfigInt; effect (when not null) tells what became of the running connection.
    // The reading is its caller's; what a changed file sets going writes the service's own
    // lines, whichever program's call found the change.
    int applyPersistentConfig(bool logMissing, ReloadEffect* effect);
    // A persistent request ends without its connection becoming persistent.cfg's: while
    // persistent.cfg's connection is active, the machine goes back to it, nobody's. True when
    // the connection goes on: the program's when nothing is active, or kept by the hand-back.
    bool endPersistentRequest();
    // The same when the request's attempt has ended (client's thread: no engine mutex).
    void persistentRequestEnded();
    // The connection becomes nobody's: a running one with persistent.cfg's settings and a
    // certificate its rules accept goes on, anything else is ended; later attempts go to
    // persistent.cfg's server. takeOverLine is logged when the running connection is ended.
    // True when the running connection goes on as persistent.cfg's own. Its lines, and those of
    // the disconnection it starts, are the service's own.
    bool handBackToPersistent(const char* takeOverLine);
    // A pending certificate question whose connection has just become nobody's is decided at
    // once: by persistent.cfg's rules when the connection is persistent.cfg's own, else refused.
    void decideQuestionWithoutOwner(bool persistentOwn);
    // persistent.cfg's verdict on a server certificate: 1 for its pin or a certificate the
    // system trusts for the host, else 0. Kept for the pin and a hand-back; logged when the
    // verdict decides the question.
    int judgeByPersistent(vpn::CertVector* chain, const std::string& fingerprint, bool logVerdict);
    // 2 (ask the owner) when the connection has an owner, else 0: nobody else may answer.
    int askOwner();
    // persistent.cfg read again: the store's persistent connection, or null (load error logged
    // unless the file is only missing and logMissing is false).
    const VpnConfig::PersistentConn* readPersistentConfig(bool logMissing);
    // 5 reads 6 when this connection had been up or the persistent connection is active.
    EngineStatus extendStatus(EngineStatus status);
    bool persistentActive();
    void setPersistent(const VpnConfig::PersistentConn& stored);
    void logDebug(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    // The uid a controller's requests are charged to (CallerScope); kNoCaller for none.
    static std::int64_t callerOf(const VpnClientCtrl* ctrl);
    // The connection's owner, whose uid the attempt's lines are charged to: none (the service's
    // own) once the connection is nobody's.
    void setOwner(const VpnClientCtrl* newOwner);

    // Written under the engine mutex; the certificate check reads it on the client's thread.
    std::atomic<const VpnClientCtrl*> owner{nullptr};
    // Guarded by the engine mutex.
    std::uint32_t vpnId = 0;
    std::atomic<bool> safeLan{false};
    std::atomic<std::uint32_t> connectedSince{0};
    std::atomic<bool> persistentRequest{false};
    // When the pending persistent request ends at the latest (seconds of the worker's clock;
    // engine mutex).
    std::int64_t requestLimit = 0;
    // A persistent request has started since persistent.cfg's connection was last attempted,
    // and its connection has not become persistent.cfg's: while the file is active, the next
    // persistent-flag connect is refused until persistent.cfg's own attempt has been made, so
    // that requests cannot follow one another and keep the machine off its connection (engine
    // mutex).
    bool persistentAttemptOwed = false;
    std::atomic<bool> wasConnected{false};
    VpnConfig* config;
    // Written under the engine mutex and fieldsLock_; read under either.
    VpnConfig::PersistentConn persistent;
    // The current (or last) connection's settings, which its retries use; a reload or a
    // hand-back replaces them once the running connection is ended.
    Settings settings;
    // What the state machine's current (or last) attempt was started with: the connection that
    // ends is judged by these, whatever is planned next.
    Settings started;
    // Under fieldsLock_: the current server certificate's fingerprint, and the same when that
    // certificate was accepted for the persistent connection only because the system trusts it,
    // with the pin it was judged against (the only one its pin may replace); whether
    // persistent.cfg's rules accept the certificate.
    std::string certFingerprint;
    std::string trustedNewFingerprint;
    std::string judgedPin;
    bool certAcceptedByPersistent = false;
    vpncmgr::Logs* logs;
    VpnFSM* fsm;
    vpn::CertificateGetterList certificateGetters;
    WorkerThread* worker = nullptr;

    std::mutex fieldsLock_;
};
