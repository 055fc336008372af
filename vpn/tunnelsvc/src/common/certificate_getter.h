// Reading the certificate chain that a VPN server presents, without judging it and without
// any VPN message: a CertificateGetter resolves the server, opens TCP and TLS on a thread of
// its own, copies the peer's chain and hands it with a result code to the hub's
// remoteEndpointCertificateRead. CertificateGetterList holds the getters of the requests: at
// most one per requester, kMaxPerUser for the programs of one local user and kMaxInFlight in
// all, stopping ones included.
#pragma once

#include "cert_vector.h"
#include "common/rv_mutex.h"
#include "stop_signal.h"
#include "tunnelsvc/src/logs/caller_scope.h"

#include <boost/shared_ptr.hpp>
#include <openssl/ssl.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <pthread.h>
#include <string>

namespace vpn {

class CertificateGetter {
public:
    // A whole fetch, name resolution included, ends this long after it started at the latest,
    // however the peer or the name servers trickle.
    static constexpr std::chrono::milliseconds kTimeLimit{60000};
    // A stop ends every wait at once; without its eventfd, waits test the stop flag this often.
    static constexpr int kPeriodMs = 500;
    static constexpr uint16_t kDefaultPort = 4090;

    CertificateGetter();
    // Stops and joins the thread.
    virtual ~CertificateGetter();
    CertificateGetter(const CertificateGetter&) = delete;
    CertificateGetter& operator=(const CertificateGetter&) = delete;

    // Starts the fetch from host and port (network order) on a thread "vpn::CertificateGetter";
    // the context comes back with the result. The thread's lines and the report are charged to
    // caller (CallerScope). 0, 183 (already running) or 190 (no thread).
    int getCertificateAsync(const std::string& host, uint16_t port, void* context,
                            std::int64_t caller = vpncmgr::CallerScope::kNoCaller);
    // Fetches on the caller's thread; chain receives a new vector, or null when no TLS
    // connection was made.
    int getCertificate(CertVector** chain);
    // As above for a list "host[:port], host[:port]; ..." tried in order until one gives 0;
    // 191 for an empty list.
    int getCertificate(const std::string& servers, CertVector** chain);
    // Fetch, report and free on the caller's thread.
    void runGetCertificateAsync();
    // Stops the fetch (its waits end at once) and joins the thread.
    void kill();
    // Sets the stop flag only; kill() joins.
    void requestStop();
    bool isRunning();
    // Waits up to limit for the fetch in progress to end (its report may still be under way):
    // true when none runs.
    bool waitUntilIdle(std::chrono::milliseconds limit);
    // The time limit of each later fetch (kTimeLimit from construction).
    void setTimeLimit(std::chrono::milliseconds limit);
    // The wait period of each later fetch (kPeriodMs): a long one makes a wait that misses a
    // stop cost seconds.
    void setPeriodForTest(std::chrono::milliseconds period);

protected:
    virtual void doLogDbg(const char* text);
    virtual void connectionClose();

private:
    static void threadMain(void* self);
    bool stopRequested();
    // Waits for the socket or a stop until the fetch's deadline: 0 ready, 140 stopped,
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
    std::int64_t caller_ = vpncmgr::CallerScope::kNoCaller;
    bool running_ = false;
    std::chrono::milliseconds timeLimit_ = kTimeLimit;
    std::chrono::milliseconds period_{kPeriodMs};
    std::chrono::steady_clock::time_point deadline_; // of the fetch in progress
    pthread_t thread_{};
    bool hasThread_ = false;
    SSL* tls_ = nullptr;
    int socket_ = -1;

    StopSignal stop_;
    // Told when running_ turns false; taken before lock_.
    std::mutex idleMutex_;
    std::condition_variable idle_;
};

class CertificateGetterList {
public:
    // Getters whose threads may run at once, stopping ones included. Any local user may ask for
    // detections; this keeps the threads of all of them together far below the service's task
    // limit, and a detection is a short, rare step before a connect, so 16 never hold anyone up.
    static constexpr size_t kMaxInFlight = 16;
    // Of these, the getters of one local user's programs (root's too): whoever floods the
    // service with detections leaves the other places to the other users.
    static constexpr size_t kMaxPerUser = 4;
    // How long a requester's new request waits for its stopped getter to end; a stop ends the
    // waits at once, so this is only reached when the getter's thread is held up.
    static constexpr std::chrono::milliseconds kReplaceWait{2000};
    // The user of requests whose program's local user is not known; they count together.
    static constexpr std::int64_t kUnknownUser = -1;

    CertificateGetterList() = default;
    // Stops every getter.
    ~CertificateGetterList();
    CertificateGetterList(const CertificateGetterList&) = delete;
    CertificateGetterList& operator=(const CertificateGetterList&) = delete;

    // Drops finished getters, stops the getter of the same requester (when not null) and waits
    // for it up to kReplaceWait, then starts a new one for the requester of local user uid,
    // whose lines and report are charged to uid: 0,
    // or 190 when the stopped getter still runs, when the user's kMaxPerUser or kMaxInFlight in
    // all still run, or when no thread starts.
    int getCertificateAsync(const std::string& host, uint16_t port, void* context,
                            const void* requester = nullptr, std::int64_t uid = kUnknownUser);
    // Asks the requester's getter to stop, without waiting for it.
    void stop(const void* requester);
    // Joins and drops every getter that no longer runs.
    void cleanup();
    // Asks every getter to stop, then joins them all: about one stop's time however many run.
    void killAll();
    size_t size();
    // The wait period of the getters started from now on (CertificateGetter::setPeriodForTest).
    void setPeriodForTest(std::chrono::milliseconds period);

private:
    struct Entry {
        const void* requester;
        std::int64_t uid;
        boost::shared_ptr<CertificateGetter> getter;
    };
    // All under lock_.
    void dropFinished();
    void stopRequester(const void* requester);
    // Stops the requester's getter and waits for it: false when it still runs.
    bool replace(const void* requester);

    RVRwMutex lock_;
    std::list<Entry> getters_;
    std::chrono::milliseconds period_{CertificateGetter::kPeriodMs};
};

} // namespace vpn
