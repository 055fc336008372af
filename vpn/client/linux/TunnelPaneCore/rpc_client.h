// The user programs' side of the local RPC: a worker behind the program's one controller that
// turns each operation into a select statement for the service, sent over the database client
// library. A notify thread polls the service's update datagrams (status records, notification
// texts) and keeps the connection alive; a reconnect thread restores a lost connection.
#pragma once

#include "tunnelsvc/src/mgr/vpn_client_ctrl.h"
#include "tunnelsvc/src/mgr/vpn_client_worker.h"
#include "common/rv_mutex.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <pthread.h>
#include <string>

struct tinydb_query_result;

namespace vpncmgr {
class Logs;
}

namespace vpncrpc {

class RpcClient : public vpncmgr::VpnClientWorker {
public:
    enum State : int32_t { Closing = 0, Idle = 1, Connecting = 2, Connected = 3, Lost = 4 };

    // port in network byte order; logs are not owned.
    RpcClient(uint16_t port, vpncmgr::Logs* logs, int32_t applicationId, const std::string& address);
    ~RpcClient() override;
    RpcClient(const RpcClient&) = delete;
    RpcClient& operator=(const RpcClient&) = delete;

    // Creates the one controller (Controller(owner, worker, userName, logs, ownerEligible,
    // extra...)) and connects; when that fails the reconnect thread keeps trying. A second call
    // returns the existing controller and connects nothing.
    template <class Controller, class Owner, class... Extra>
    Controller* createVCC(Owner* owner, const std::string& userName, bool ownerEligible, Extra... extra)
    {
        if (!controller) {
            controller = new Controller(owner, this, userName, logs, ownerEligible, extra...);
            connectFirst(userName, ownerEligible);
        }
        return dynamic_cast<Controller*>(controller);
    }
    // Disconnects, joins both threads and deletes the controller.
    void deleteVCC();

    int notifyVCC(const char* text, bool broadcast) override;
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

    State getState() const { return static_cast<State>(state.load()); }
    // The one lock of every statement exchange, shared by all clients of the process.
    static RVMutex& getMutex();

    // Handles one update datagram (an RPC event message); public for tests of crafted input.
    void handleUpdate(const uint8_t* data, size_t length);

private:
    void connectFirst(const std::string& userName, bool ownerEligible);
    bool tinydbConnect(const std::string& userName, bool ownerEligible);
    bool tinydbSendInit(const std::string& userName, bool ownerEligible);
    void tinydbDisconnect();
    void closeConnection();
    bool remoteCall(const char* statement, tinydb_query_result* result);
    int queryCall(const char* format, ...) __attribute__((format(printf, 2, 3)));
    bool getCertFromResult(vpn::CertVector** chain, tinydb_query_result* result, int firstRow);
    bool readInt(tinydb_query_result* result, int row, int column, int32_t& value);
    bool readText(tinydb_query_result* result, int row, int column, char* buffer, int size);

    bool startReconnectThread();
    bool startNotifyThread();
    void joinNotifyThread();
    static void notifyThreadMain(void* self);
    static void reconnectThreadMain(void* self);
    void notify_thread();
    void reconnect_thread();
    // Waits up to ms or until a stop is asked for; false when stopped.
    bool pause(int ms, const std::atomic<bool>& running);
    // Wakes both pauses after a stop flag changed.
    void wakePauses();

    int32_t applicationId;
    std::atomic<bool> reconnectWanted{true};
    std::atomic<int32_t> state{Idle};
    std::atomic<bool> notifyRunning{true};
    std::string address;
    char portText[8] = {};
    void* dbClient = nullptr;
    pthread_t reconnectThread{};
    pthread_t notifyThread{};
    std::atomic<bool> reconnectActive{false}; // the reconnect thread has not finished yet
    vpncmgr::VpnClientCtrl* controller = nullptr;
    vpncmgr::Logs* logs;

    // Wakes the two threads' pauses when they are asked to stop.
    std::mutex wakeMutex;
    std::condition_variable wake;
};

} // namespace vpncrpc
