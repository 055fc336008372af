// Reading the certificate chain that a VPN server presents, without judging it and without
// any VPN message: a CertificateGetter resolves the server, opens TCP and TLS on a thread of
// its own, copies the peer's chain and hands it with a result code to the hub's
// remoteEndpointCertificateRead. CertificateGetterList holds the getters of the requests: at
// most one per requester and kMaxInFlight in all.
#pragma once

#include "cert_vector.h"
#include "common/rv_mutex.h"

#include <boost/shared_ptr.hpp>
#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <list>
#include <pthread.h>
#include <string>

namespace vpn {

class CertificateGetter {
public:
    // A whole fetch ends this long after it started at the latest, however the peer trickles.
    static constexpr std::chrono::milliseconds kTimeLimit{60000};
    // Waits test the stop flag this often.
    static constexpr int kPeriodMs = 500;
    static constexpr uint16_t kDefaultPort = 4090;

    CertificateGetter();
    // Stops and joins the thread.
    virtual ~CertificateGetter();
    CertificateGetter(const CertificateGetter&) = delete;
    CertificateGetter& operator=(const CertificateGetter&) = delete;

    // Starts the fetch from host and port (network order) on a thread "vpn::CertificateGetter";
    // the context comes back with the result. 0, 183 (already running) or 190 (no thread).
    int getCertificateAsync(const std::string& host, uint16_t port, void* context);
    // Fetches on the caller's thread; chain receives a new vector, or null when no TLS
    // connection was made.
    int getCertificate(CertVector** chain);
    // As above for a list "host[:port], host[:port]; ..." tried in order until one gives 0;
    // 191 for an empty list.
    int getCertificate(const std::string& servers, CertVector** chain);
    // Fetch, report and free on the caller's thread.
    void runGetCertificateAsync();
    // Stops the fetch (its waits end within 500 ms) and joins the thread.
    void kill();
    // Sets the stop flag only; kill() joins.
    void requestStop();
    bool isRunning();
    // The time limit of each later fetch (kTimeLimit from construction).
    void setTimeLimit(std::chrono::milliseconds limit);

protected:
    virtual void doLogDbg(const char* text);
    virtual void connectionClose();

private:
    static void threadMain(void* self);
    bool stopRequested();
    // Waits for the socket in 500-ms periods until the fetch's deadline: 0 ready, 140 stopped,
    // 145 time-out, 146 error.
    int waitSocket(bool forWrite);
    int fetch(CertVector** chain);
    // Hands the result to the hub and frees the chain.
    void report(int rc, CertVector* chain);
    void logDbg(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

    RVRwMutex lock_; // guards the fields below
    std::string host_;
    uint16_t port_ = 0;     // network order
    uint32_t address_ = 0;  // network order, once resolved
    void* context_ = nullptr;
    bool running_ = false;
    bool stop_ = false;
    std::chrono::milliseconds timeLimit_ = kTimeLimit;
    std::chrono::steady_clock::time_point deadline_; // of the fetch in progress
    pthread_t thread_{};
    bool hasThread_ = false;
    SSL* tls_ = nullptr;
    int socket_ = -1;
};

class CertificateGetterList {
public:
    // Getters whose threads may run at once, stopping ones included. Any local user may ask for
    // detections; this keeps the threads of all of them together far below the service's task
    // limit, and a detection is a short, rare step before a connect, so 16 never hold anyone up.
    static constexpr size_t kMaxInFlight = 16;

    CertificateGetterList() = default;
    // Stops every getter.
    ~CertificateGetterList();
    CertificateGetterList(const CertificateGetterList&) = delete;
    CertificateGetterList& operator=(const CertificateGetterList&) = delete;

    // Drops finished getters, asks the getter of the same requester (when not null) to stop, then
    // starts a new one: 0, or 190 when kMaxInFlight getters still run or no thread starts.
    int getCertificateAsync(const std::string& host, uint16_t port, void* context,
                            const void* requester = nullptr);
    // Asks the requester's getter to stop, without waiting for it.
    void stop(const void* requester);
    // Joins and drops every getter that no longer runs.
    void cleanup();
    // Asks every getter to stop, then joins them all: about one stop's time however many run.
    void killAll();
    size_t size();

private:
    struct Entry {
        const void* requester;
        boost::shared_ptr<CertificateGetter> getter;
    };
    // Both under lock_.
    void dropFinished();
    void stopRequester(const void* requester);

    RVRwMutex lock_;
    std::list<Entry> getters_;
};

} // namespace vpn
