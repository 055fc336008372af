// VpnFSM: the tunnel state machine between the engine and the VPN protocol client. It opens the
// tunnel library, owns the one vpn::Client, starts connections and disconnections, keeps the
// connection's own status (0, 1, 3 or 5) and error code, holds the server's certificate chain
// while its owner decides, and receives what the VPN library reports through the callback hub.
//
// Locking: every member is guarded by the process-wide recursive getMutex(), which nests inside
// the engine mutex. The engine's statusChanged and checkCertificate are called with it held and
// take no engine lock. Take it through VpnFSM::Lock, which counts this thread's levels, so that
// acceptCertificate can release all of them before it wakes the client's thread.
#pragma once

#include "common/rv_mutex.h"
#include "tunnelsvc/src/common/cert_vector.h"
#include "tunnelsvc/src/mgr/ivpn_client_ctrl.h"

#include <boost/shared_ptr.hpp>
#include <pthread.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <string>

namespace cmn {
class LogCallback;
}
namespace vpn {
class Client;
}
namespace vpncmgr {
class Logs;
}

using EngineStatus = vpncmgr::IVpnClientCtrl::Status::EngineStatus;
using CertAction = vpncmgr::IVpnClientCtrl::CertAction;

// What the state machine reports to: the engine (a recording double in tests).
class FsmListener {
public:
    // A status change, or with safeLan a safe-LAN change (status is then the stored one).
    virtual void statusChanged(EngineStatus status, const bool* safeLan) = 0;
    // The verdict on the server's chain: 0 reject, 1 accept, 2 ask the owner.
    virtual int checkCertificate(vpn::CertVector* chain) = 0;

protected:
    ~FsmListener() = default;
};

class VpnFSM {
public:
    // Holds getMutex() for a scope and counts the levels this thread holds.
    class Lock {
    public:
        Lock();
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;
    };

    // Registers the hub callbacks, opens the tunnel library and creates the client. On failure
    // the status is 5 with the library's error code.
    explicit VpnFSM(vpncmgr::Logs* logs);
    // Waits for a running disconnect thread, deletes the client and closes the library.
    ~VpnFSM();
    VpnFSM(const VpnFSM&) = delete;
    VpnFSM& operator=(const VpnFSM&) = delete;

    static RVMutex& getMutex();

    // The loading steps again without touching the status; true when the client exists.
    bool initialize();

    // The derived status: 4 while disconnecting, 2 while connecting with a chain waiting, else
    // the stored one. errorCode (when not null) gets the last error code.
    EngineStatus getStatus(int* errorCode);
    // Starts the connection thread; false when not disconnected nor in error, when the last
    // attempt's thread still ends (refused with 180: status and error code stay as they were),
    // or when the thread did not start (status 5 then). result (when not null) gets the
    // client's code, 0 when the client was not asked.
    bool connect(const std::string& server, const std::string& user, const std::string& password,
                 std::uint32_t vpnId, int* result = nullptr);
    // Starts the disconnect thread (true also when one runs already).
    bool disconnect();
    // Passes the owner's decision to the waiting connection thread; false when no chain waits.
    bool acceptCertificate(CertAction action);
    // A copy of the waiting chain, owned by the caller; false when none waits.
    bool getCertificate(vpn::CertVector** chain);

    void subscribeEngine(FsmListener* engine);
    void unSubscribeEngine();

    // What the engine shows of the client: the server split into host and port (network
    // order), and the one-time-password state.
    void getServerPort(std::string& host, std::uint16_t& port);
    bool otpRequired();
    std::string otpUrl();

    // Whose request the current attempt is (CallerScope; kNoCaller for the service's own): what
    // the VPN library reports on its own threads about it is charged to that uid.
    void setAttemptCaller(std::int64_t caller) { attemptCaller.store(caller, std::memory_order_relaxed); }
    std::int64_t getAttemptCaller() const { return attemptCaller.load(std::memory_order_relaxed); }
    // The caller of a line the library reports on the calling thread: the thread's own (a call's
    // thread) or else the attempt's.
    std::int64_t lineCaller() const;

    // Stores the status unless sendOnly, then tells the engine.
    void saveAndSendStatus(EngineStatus status, bool sendOnly);

    // The waiting chain: a copy out, replaced by a copy, freed.
    bool getCert(vpn::CertVector** chain);
    bool setCert(const vpn::CertVector* chain);
    void clearCert();

    void registerCallbacks();

    // Hub entry points (context: the state machine) and their bodies.
    static void cbstatus(void* context, vpn::Client* client, int code);
    static int cbcert(void* context, vpn::Client* client, vpn::CertVector* chain);
    static void cbcread(void* context, void* request, int error, vpn::CertVector* chain);
    static void cbSafeLanChange(void* context, vpn::Client* client, bool safeLan);
    static void cbdebugClient(void* context, const char* fmt, va_list args) __attribute__((format(printf, 2, 0)));
    static void cbdebugCipher(void* context, const char* fmt, va_list args) __attribute__((format(printf, 2, 0)));
    static void cbdebugSSL(void* context, const char* fmt, va_list args) __attribute__((format(printf, 2, 0)));
    static void cbdebugMain(void* context, const char* fmt, va_list args) __attribute__((format(printf, 2, 0)));
    static void cbdebugSys(void* context, const char* fmt, va_list args) __attribute__((format(printf, 2, 0)));
    static void cberrClient(void* context, std::uint32_t code, const char* fmt, va_list args)
        __attribute__((format(printf, 3, 0)));
    static void cberrCipher(void* context, std::uint32_t code, const char* fmt, va_list args)
        __attribute__((format(printf, 3, 0)));
    static void cberrSSL(void* context, std::uint32_t code, const char* fmt, va_list args)
        __attribute__((format(printf, 3, 0)));
    static void cberrMain(void* context, std::uint32_t code, const char* fmt, va_list args)
        __attribute__((format(printf, 3, 0)));

    void cbstatusBody(int code);
    int cbcertBody(vpn::CertVector* chain);
    void cbcreadBody(void* request, int error, vpn::CertVector* chain);
    void cbSafeLanChangeBody(bool safeLan);

    // Test seams: a starting state without a connection.
    void setStateForTest(EngineStatus status, int errorCode, bool disconnecting);
    EngineStatus storedStatusForTest();
    vpn::Client* clientForTest() { return client; }

private:
    static void disconnectThread(void* self);
    void disconnectThreadBody();
    // Joins a disconnect thread that has ended (the caller does not hold the mutex).
    void joinDisconnectThread();
    void createClient();
    EngineStatus derivedStatus() const;

    EngineStatus status;
    int errorCode;
    vpncmgr::Logs* logs;
    bool disconnecting;
    vpn::Client* client;
    FsmListener* engine;
    vpn::CertVector* chain;
    pthread_t disconnectThreadHandle{}; // guarded by the mutex; joined before the next one starts
    std::int64_t disconnectCaller;      // guarded by the mutex: who asked for the running disconnect
    std::atomic<std::int64_t> attemptCaller;
    boost::shared_ptr<cmn::LogCallback> coreSink; // the tunnel engine's log sink we installed
};
