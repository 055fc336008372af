// Reading the certificate chain that a VPN server presents, without judging it and without
// any VPN message: a CertificateGetter resolves the server, opens TCP and TLS on a thread of
// its own, copies the peer's chain and hands it with a result code to the hub's
// remoteEndpointCertificateRead. CertificateGetterList holds the getters of the requests.
#pragma once

#include "cert_vector.h"
#include "common/rv_mutex.h"

#include <boost/shared_ptr.hpp>
#include <openssl/ssl.h>

#include <cstdint>
#include <list>
#include <pthread.h>
#include <string>

namespace vpn {

class CertificateGetter {
public:
    // Each wait of the fetch lasts at most this many 500-ms periods (60 s).
    static constexpr int kWaitPeriods = 120;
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
    bool isRunning();
    // How many 500-ms periods one wait may last (kWaitPeriods from construction).
    void setWaitCount(int periods);

protected:
    virtual void doLogDbg(const char* text);
    virtual void connectionClose();

private:
    static void threadMain(void* self);
    bool stopRequested();
    // Waits for the socket in 500-ms periods: 0 ready, 140 stopped, 145 time-out, 146 error.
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
    int waitCount_ = kWaitPeriods;
    pthread_t thread_{};
    bool hasThread_ = false;
    SSL* tls_ = nullptr;
    int socket_ = -1;
};

class CertificateGetterList {
public:
    CertificateGetterList() = default;
    // Stops every getter.
    ~CertificateGetterList();
    CertificateGetterList(const CertificateGetterList&) = delete;
    CertificateGetterList& operator=(const CertificateGetterList&) = delete;

    // Drops finished getters, then starts a new one: 0, 183 or 190.
    int getCertificateAsync(const std::string& host, uint16_t port, void* context);
    // Joins and drops every getter that no longer runs.
    void cleanup();
    void killAll();
    size_t size();

private:
    RVRwMutex lock_;
    std::list<boost::shared_ptr<CertificateGetter>> getters_;
};

} // namespace vpn
