// Test double of the engine facade for the VPN library's unit tests: records every call as one
// text line and answers with configurable statuses. Installed for the life of the object. Also
// a capture of the hub's log lines and status reports.
#pragma once

#include "tunnelsvc/src/common/callbacks.h"
#include "tunnelsvc/src/vpn/engine_api.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace vpn::test {

class RecordingEngine : public EngineApi {
public:
    RecordingEngine();
    ~RecordingEngine() override;

    // Calls, one line each ("routeAdd 10.0.0.0/255.0.0.0 mirror=1"); thread-safe.
    std::vector<std::string> calls();
    std::vector<std::string> callsStartingWith(const std::string& prefix);
    // Forgets calls and cipher blocks so far.
    void clearCalls();

    // Answers.
    int initStatus = 0;
    int routeAddStatus = 0;
    int connectionAddStatus = 0;
    int localIpUpStatus = 0;
    int cipherAddStatus = 0;
    int secretStartStatus = 0;
    int getStatusStatus = 0;
    std::atomic<bool> tunnelDead{false};
    std::atomic<std::uint32_t> lastSentId{0};
    std::atomic<std::uint32_t> lastReceivedId{0};
    std::set<std::pair<std::uint32_t, std::uint32_t>> systemRoutes; // for exactRouteExists
    // getRoute: 21 unless set.
    bool haveBestRoute = false;
    std::uint32_t bestGateway = 0;
    std::uint32_t bestMask = 0;
    std::uint32_t bestIndex = 0;
    std::vector<ROUTING_TABLE_STRUCT> localRoutes;
    int localRoutesExtraAsks = 0; // answers 26 this many more times than needed
    int connectionListStatus = ZVPN_STATUS_API_CLOSED;
    // Cipher blocks handed to cipherAdd, in order.
    std::vector<std::vector<std::uint8_t>> cipherBlocks;

    // Until released, connectionDelete waits: a client that has reported its connection's end
    // keeps its thread running meanwhile.
    void holdConnectionDelete();
    void releaseConnectionDelete();
    // Waits until a connectionDelete waits in the hold.
    bool awaitHeldConnectionDelete(std::chrono::milliseconds timeout = std::chrono::seconds(20));

    int init(bool, vpncore::ZeroconfPortMapCallback, vpncore::ServerAddressCallback,
             cmn::BroadcastTest) override;
    int close() override;
    void statusString(int status, char* buffer, std::size_t length) override;
    int setUdpPort(std::uint16_t port) override;
    int connectionList(void* buffer, std::uint32_t size) override;
    int connectionAdd(long long id, std::uint32_t address, std::uint32_t mask, std::uint32_t server,
                      std::uint16_t port, std::uint16_t clientNumber, std::uint32_t dns1, std::uint32_t dns2,
                      std::uint32_t localAddress, std::uint8_t protoVersion, const std::uint8_t* secret,
                      const char* dnsSuffix, std::uint32_t wins1, std::uint32_t wins2) override;
    int connectionLocalIpUp(long long id, std::uint32_t server, std::uint16_t port,
                            const std::uint8_t* secret, const volatile bool* abort) override;
    int connectionDelete(long long id, std::uint32_t server, std::uint16_t port,
                         const std::uint8_t* secret) override;
    int connectionGetStatus(long long id, std::uint32_t server, std::uint16_t port, std::uint8_t* slot,
                            std::uint32_t* lastSent, std::uint32_t* lastReceived, bool* dead) override;
    int cipherAdd(std::uint32_t server, std::uint16_t port, std::uint8_t slot, std::uint8_t type,
                  bool primary, const std::uint8_t* block, std::uint16_t blockLength) override;
    int cipherSetAsPrimary(std::uint32_t server, std::uint16_t port, std::uint8_t slot) override;
    int secretStartSending(std::uint32_t server, std::uint16_t port) override;
    int secretStopSending(std::uint32_t server, std::uint16_t port) override;
    int adapterIndex(std::uint32_t* index) override;
    int arpDelete(std::uint32_t index, std::uint32_t address) override;
    int routeAdd(long long seqId, std::uint32_t network, std::uint32_t mask, std::uint32_t peer,
                 std::uint16_t peerPort, int mirror, std::uint32_t gateway) override;
    int routeDelete(long long seqId, std::uint32_t network, std::uint32_t mask) override;
    int getRoute(std::uint32_t address, std::uint32_t* gateway, std::uint32_t* mask,
                 std::uint32_t* index) override;
    bool exactRouteExists(std::uint32_t network, std::uint32_t mask) override;
    int sysRouteAdd(std::uint32_t network, std::uint32_t mask, std::uint32_t gateway,
                    std::uint32_t index) override;
    int sysRouteDelete(std::uint32_t network, std::uint32_t mask, std::uint32_t gateway,
                       std::uint32_t index) override;
    int getLocalRoutes(ROUTING_TABLE_STRUCT* rows, std::uint32_t* count,
                       const std::set<std::uint32_t>& skip) override;

    std::mutex mutex;

private:
    void record(const std::string& line);
    std::vector<std::string> calls_;
    int localRoutesAsks_ = 0;
    std::condition_variable deleteGate_; // with mutex
    bool holdingDelete_ = false;
    int deletesHeld_ = 0;
};

// Fills every log slot and the status slots of the hub for its life; lines are kept in order.
class HubCapture {
public:
    HubCapture();
    ~HubCapture();

    std::vector<std::string> lines();
    // Forgets lines and reports so far.
    void clear();
    bool contains(const std::string& text);
    std::vector<int> statuses();
    // When each status report came, in the order of statuses().
    std::vector<std::chrono::steady_clock::time_point> statusTimes();
    // Waits (up to the time-out) until a status report arrives beyond the first `seen`.
    bool waitForStatuses(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    std::vector<bool> safeLanChanges();
    bool waitForSafeLanChanges(std::size_t count,
                               std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Waits until the certificate question has been asked `count` times in all.
    bool waitForCertificateAsks(int count, std::chrono::milliseconds timeout = std::chrono::seconds(20));

    // The answer of clientCheckServerCertificate (1 accept by default).
    std::atomic<int> certificateAnswer{1};
    std::atomic<int> certificateAsks{0};
    std::atomic<std::size_t> lastChainLength{0};

private:
    static void logDbg(void* self, const char* fmt, va_list args);
    static void logErr(void* self, std::uint32_t code, const char* fmt, va_list args);
    static void status(void* self, Client* client, int code);
    static void safeLan(void* self, Client* client, bool state);
    static int checkCertificate(void* self, Client* client, CertVector* chain);

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    std::vector<int> statuses_;
    std::vector<std::chrono::steady_clock::time_point> statusTimes_;
    std::vector<bool> safeLan_;
};

} // namespace vpn::test
