// vpn::Client: the service's VPN protocol client. One object serves every connection: a connect
// request starts the "vpn::Client" thread, which logs in to a server over TLS, has the server's
// certificate judged, obtains the IP configuration, registers the tunnel, its first key and its
// routes with the tunnel engine, exchanges the UDP secret and then stays in the main loop
// (keepalives, key changes, routes, tunnel health) until the connection ends. Every outcome
// reaches the host as a result code through the callback hub (vpnClientStatusChange).
//
// Timers count whole seconds of the engine's monotonic clock (cmn::getMs64), so a host or a
// test that advances that clock moves the client's timers with the engine's.
//
// Lock order: the channel lock (lock_) before a cipher's own lock and before the route list's.
// The decision lock guards only the certificate decision.
#pragma once

#include "tunnelsvc/src/vpn/cipher_aes.h"
#include "tunnelsvc/src/vpn/communication_object.h"
#include "tunnelsvc/src/vpn/route_list.h"
#include "tunnelsvc/src/vpn/vpn_message.h"

#include <pthread.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace vpn {

enum ServerCertificateStatus {
    ServerCertificateDeny = 0,
    ServerCertificateAccept = 1,
    ServerCertificatePending = 2,
};

class Client : public CommunicationObjectOut, public virtual CommunicationObject {
public:
    // Cipher exchange states.
    static constexpr int kExchangeIdle = 0;
    static constexpr int kExchangeDue = 1;
    static constexpr int kExchangePending = 2;

    // keepalive(): a keepalive was sent (and answered when a reply was awaited).
    static constexpr int kKeepaliveSent = 4;

    // Timers, seconds.
    static constexpr std::int64_t kKeepaliveInterval = 60;
    static constexpr std::int64_t kConnectionDeadline = 120;
    static constexpr std::int64_t kEngineCheckInterval = 30;
    static constexpr std::int64_t kMinExchangeDelay = 10;
    static constexpr std::uint32_t kPacketIdLimit = 0x2000000;
    // The certificate's decision is looked at after each pass (a stop ends a pass at once).
    static constexpr std::chrono::milliseconds kCertificatePass{250};
    static constexpr int kCertificateWaitPasses = 7200; // of 250 ms: 30 minutes
    static constexpr int kConnectWaitCount = 120;       // 60 s per wait
    static constexpr int kConnectedWaitCount = 20;      // 10 s per wait
    // The most one server name's resolution takes (then 191). c-ares may end it sooner by its own
    // limits from resolv.conf, but the c-ares of Debian 12 ignores "timeout:" and "attempts:"
    // there and by default retries a silent name server with growing waits for over a minute;
    // the system's resolver gives one up after 10 s (two attempts of 5 s), and this leaves room
    // for two. A stop ends the resolution at once whatever is left.
    static constexpr std::chrono::seconds kResolveLimit{20};

    // A client when the library is initialised (else error 254) and the TLS context can be made
    // (else 121); null on failure.
    static Client* create(int* error, std::uint16_t cipherExchangePeriod);
    ~Client() override;

    // Starts the connection thread: 0, 180 when one runs, 190 when none can be started.
    int connectToServer(const std::string& servers, const std::string& user, const std::string& password,
                        std::uint16_t clientNumber, void* context);
    // The user's decision on a pending certificate: 1 accept, 0 deny.
    void checkServerCertificateResult(int status);
    void getServerPort(std::string& host, std::uint16_t& port);
    // Stops the connection thread and waits for it; callable from any other thread.
    void disconnect();
    void connectionClose() override;

    void doLogDbg(const char* text) override;
    void doLogErr(int resultCode, int systemCode, const char* text) override;

    // Connection sequence steps (also run by the thread).
    int loginUser();
    int ipConfig();
    int sendMessageQIpConfig();
    int processMessageRIpConfig(const std::uint8_t* payload, std::size_t length);
    int setDnsServerPreference(int preference);

    // Main loop and its steps.
    void mainLoop();
    int keepalive(bool waitForReply);
    int cipherExchangeQuery();
    bool shouldExchangeCipher();
    int mainLoopSendMessages();
    int cipherConfigureRnd();
    int nextCipherOrder();
    int sendMessageQKeyChange();
    int drvCipherSetAsPrimary();
    int processMessageRKeyChange(const std::uint8_t* frame, std::size_t length);
    int mainLoopProcessMessage(const std::uint8_t* frame);
    int processMessageRoutes(const std::uint8_t* payload, std::size_t length);
    int touchRoutesReceived(const RouteEntry* entries, std::size_t count);
    int checkTimeouts();
    int checkTimeoutConnection();
    int checkTimeoutCipher() { return 0; }
    int drvCheckConn();

    int drvConnectionAdd();
    int drvCipherAdd(bool primary);
    int routeToServerAdd();
    int routeToServerDelete();
    int addImplicitRoute();

    // What the engine and the tests read.
    bool otpRequired();
    std::string otpUrl();
    bool running();
    bool safeLan();
    int exchangeState();
    IpConfig ipConfigSnapshot();
    RouteList& routeList() { return routeList_; }
    std::uint32_t serverAddress();
    std::uint8_t currentSlot();
    std::vector<std::uint8_t> currentCipherBlock();

    // Test seams: connection data that the sequence would set.
    void setConnectionForTest(std::uint32_t serverAddress, std::uint16_t serverPort, const IpConfig& config,
                              std::uint8_t protoVersion, void* context);
    // The wait count each later connect starts with (kConnectWaitCount).
    void setWaitCountForTest(int count) { connectWaitCount_ = count; }
    // The wait period of each later connect (kWaitPeriodMs), the name resolution's included: a
    // long one makes a wait that misses a stop cost seconds.
    void setWaitPeriodForTest(std::chrono::milliseconds period)
    {
        connectWaitPeriodMs_ = static_cast<int>(period.count());
    }
    void setResolveLimitForTest(std::chrono::milliseconds limit) { resolveLimit_ = limit; }
    // The pass of each later certificate wait (kCertificatePass): a long one makes a pass that
    // misses a stop cost seconds.
    void setCertificatePassForTest(std::chrono::milliseconds pass) { certificatePass_ = pass; }
    // Takes over an established TLS stream (the client then owns and closes both).
    void attachTransportForTest(SSL* tls, int socket)
    {
        tls_ = tls;
        socket_ = socket;
    }
    void setTimersForTest(std::int64_t nextExchange, std::int64_t nextKeepalive,
                          std::int64_t nextEngineCheck);

protected:
    explicit Client(std::uint16_t cipherExchangePeriod);

private:
    static void threadMain(void* self);
    void connectionSequence();
    int connectServers(const std::string& servers);
    int connectOne(const std::string& item);
    int tcpConnect();
    int tlsHandshake();
    int checkServerCertificate();
    int negotiateVersion();
    int receiveFrame(std::vector<std::uint8_t>& frame, std::size_t& length);
    void report(int code);
    std::int64_t now() const;
    void logClientDbg(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void logClientErr(int code, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    void setNextExchange(std::int64_t from);

    // Guarded by lock_ unless noted.
    int exchangeState_ = kExchangeIdle;
    pthread_t thread_{};
    bool running_ = false;
    volatile bool adapterWaitAbort_ = false;
    void* context_ = nullptr;
    bool connectionRegistered_ = false;
    std::string servers_;
    std::string host_;
    std::uint32_t serverAddress_ = 0; // network order
    std::uint16_t serverPort_ = 0;    // network order
    std::string user_;
    std::string password_;
    std::uint32_t serverRouteGateway_ = 0;
    std::uint32_t serverRouteIndex_ = 0;
    IpConfig ipConfig_;
    long long connectionId_ = 0;
    std::unique_ptr<CipherAES> cipher_;
    std::uint8_t slotToggle_ = 1;
    std::uint16_t cipherExchangePeriod_;
    std::int64_t nextExchange_ = 0;
    std::int64_t nextKeepalive_ = 0;
    std::int64_t deadline_ = 0;
    std::int64_t nextEngineCheck_ = 0;
    std::uint16_t clientNumber_ = 0;
    bool safeLan_ = false;
    bool routeToServerAdded_ = false;
    bool otpRequired_ = false;
    std::string otpUrl_;
    std::chrono::milliseconds resolveLimit_ = kResolveLimit; // set before a connect
    int connectWaitCount_ = kConnectWaitCount;               // the same
    int connectWaitPeriodMs_ = kWaitPeriodMs;                // the same
    std::chrono::milliseconds certificatePass_ = kCertificatePass; // the same

    mutable RVRwMutex decisionLock_;
    int decision_ = ServerCertificateDeny; // guarded by decisionLock_

    RouteList routeList_; // own lock
};

} // namespace vpn
