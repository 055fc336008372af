// One fetch: 1. resolve, 2. TCP connect (non-blocking), 3. TLS handshake, 4. copy the peer's
// chain, 5. close. Every wait, the name servers' included, polls the stop signal beside what it
// waits for, so kill() returns at once, and ends at the fetch's one deadline, so a peer or a
// name server that sends a byte now and then cannot stretch it. The getter's lock guards its
// state; only the getter's own thread opens and closes the connection.
#include "certificate_getter.h"

#include "callbacks.h"
#include "core/cmn/ip_addr.h"
#include "host_resolver.h"
#include "result_codes.h"
#include "ssl_helper_vpn.h"
#include "ssl/no_signal_bio.h"
#include "ssl/ssl_init.h"
#include "utils/base/str_edit.h"
#include "utils/base/str_format.h"
#include "utils/sys/zsocket.h"
#include "utils/thread/singleton.h"
#include "utils/thread/zthread.h"

#include <openssl/err.h>

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vpn {

namespace {

using WriteGuard = zanto::tiny::ZCommonGuard<zanto::tiny::ZRwMutex>;

// Every fetch takes its TLS sessions from one shared SslHelperClient instance.
SslHelperClient* clientTls()
{
    return zanto::utils::SingletonFactory<SslHelperClient, zanto::utils::DestroyAtExit>::getInstance();
}

} // namespace

CertificateGetter::CertificateGetter()
{
    // The InitSSL singleton is created before any getter does TLS work.
    zanto::utils::SingletonFactory<zanto::ssl::InitSSL, zanto::utils::DestroyAtExit>::getInstance();
}

CertificateGetter::~CertificateGetter()
{
    // kill stops and joins the fetch thread, so that thread never touches a getter that has been
    // destroyed.
    kill();
}

void CertificateGetter::doLogDbg(const char* text)
{
    Callbacks::getInstance()->logSSLDbg("CertificateGetter - %s", text);
}

void CertificateGetter::logDbg(const char* fmt, ...)
{
    std::string text;
    va_list args;
    va_start(args, fmt);
    zanto::utils::vsprintfadd(text, fmt, args);
    va_end(args);
    doLogDbg(text.c_str());
}

void CertificateGetter::connectionClose()
{
    // Runs under the getter's lock and resets each handle after freeing it, so a second call finds
    // nothing to do. The TLS object is freed before the socket it uses is closed.
    WriteGuard guard(lock_);
    if (tls_) {
        SSL_shutdown(tls_);
        SSL_free(tls_);
        tls_ = nullptr;
        // SSL_shutdown on a broken link leaves errors in the thread's queue; they are cleared so
        // later OpenSSL calls are not misread.
        ERR_clear_error();
    }
    if (socket_ >= 0) {
        zanto::tiny::closesocket(socket_);
        socket_ = -1;
    }
}

bool CertificateGetter::stopRequested()
{
    return stop_.requested();
}

void CertificateGetter::setTimeLimit(std::chrono::milliseconds limit)
{
    WriteGuard guard(lock_);
    timeLimit_ = limit;
}

void CertificateGetter::setPeriodForTest(std::chrono::milliseconds period)
{
    WriteGuard guard(lock_);
    period_ = period;
}

bool CertificateGetter::isRunning()
{
    WriteGuard guard(lock_);
    return running_;
}

bool CertificateGetter::waitUntilIdle(std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock(idleMutex_);
    // isRunning takes lock_ inside the predicate. running_ is cleared only while idleMutex_ is
    // held, so the notify cannot fall between the predicate check and the wait.
    return idle_.wait_for(lock, limit, [this] { return !isRunning(); });
}

int CertificateGetter::waitSocket(bool forWrite)
{
    using namespace std::chrono;
    int fd;
    steady_clock::time_point deadline;
    milliseconds period;
    {
        // Values are copied under the lock, so the poll itself runs without holding it.
        WriteGuard guard(lock_);
        fd = socket_;
        deadline = deadline_;
        period = period_;
    }
    pollfd entry{fd, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
    const auto left = [deadline]() -> std::optional<std::int64_t> {
        // Rounded up, so 0.4 ms left gives 1 rather than 0 and the wait does not end just before
        // the deadline.
        return ceil<milliseconds>(deadline - steady_clock::now()).count();
    };
    switch (waitUnlessStopped({&entry, 1}, stop_, static_cast<int>(period.count()), left)) {
    case WaitEnd::Ready:
        return result::kSuccess;
    case WaitEnd::Stopped:
        return result::kAborted;
    case WaitEnd::TimedOut:
        return result::kTimeout;
    case WaitEnd::Failed:
        break;
    }
    return result::kNetworkError;
}

int CertificateGetter::fetch(CertVector** chain)
{
    *chain = nullptr;
    std::string host;
    uint16_t port;
    std::chrono::steady_clock::time_point deadline;
    std::chrono::milliseconds period;
    {
        WriteGuard guard(lock_);
        host = host_;
        port = port_;
        // One deadline for the whole fetch: stored in deadline_, where waitSocket reads it, and
        // passed to the resolver, so all steps share it.
        deadline = deadline_ = std::chrono::steady_clock::now() + timeLimit_;
        period = period_;
    }

    uint32_t address = 0;
    const int resolved = resolveIPv4(host, deadline, stop_, period, address);
    if (resolved == result::kResolveFailed) logDbg("unable to resolve remote endpoint name");
    if (resolved != result::kSuccess) return resolved;
    // The address is in network byte order, so its bytes in memory already read as the dotted
    // quad.
    const auto* quad = reinterpret_cast<const unsigned char*>(&address);
    logDbg("remote endpoint name resolved - %d.%d.%d.%d", quad[0], quad[1], quad[2], quad[3]);
    if (stopRequested()) return result::kAborted;

    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        logDbg("unable to establish connection - call to socket() failed");
        return result::kSocketFailed;
    }
    {
        WriteGuard guard(lock_);
        address_ = address;
        // The socket is published under the lock so that connectionClose can close it on every
        // later exit.
        socket_ = fd;
    }
    if (stopRequested()) {
        connectionClose();
        return result::kAborted;
    }

    // Non-blocking, so connect returns EINPROGRESS and the wait goes through waitSocket, which
    // watches the stop signal and the deadline.
    zanto::tiny::sockBlockMode(fd, 0);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = address;
    // Used as stored, already in network byte order as getCertificate(servers) produces it with
    // htons.
    peer.sin_port = port;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) {
        if (errno != EINPROGRESS) {
            connectionClose();
            logDbg("unable to establish connection - call to connect() failed");
            return result::kConnectFailed;
        }
        const int waited = waitSocket(true);
        if (waited != result::kSuccess) {
            connectionClose();
            return waited;
        }
        // Writable also means refused: the socket's error tells.
        int error = 0;
        socklen_t length = sizeof error;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
            connectionClose();
            logDbg("unable to establish connection - call to connect() failed");
            return result::kConnectFailed;
        }
    }

    SslHelperClient* context = clientTls();
    SSL* tls = context->init(true) == result::kSuccess ? context->newSSL() : nullptr;
    if (!tls) {
        connectionClose();
        return result::kSslError;
    }
    {
        WriteGuard guard(lock_);
        // Published before attachSocket, so connectionClose frees it on each failure below.
        tls_ = tls;
    }
    if (!zanto::ssl::attachSocket(tls, fd)) {
        connectionClose();
        return result::kSslError;
    }
    for (;;) {
        // The queue is cleared so SSL_get_error judges only this call; errno is saved at once
        // because later calls may change it.
        ERR_clear_error();
        const int rc = SSL_connect(tls);
        if (rc == 1) break;
        const int sslError = SSL_get_error(tls, rc);
        const int systemError = errno;
        // A want-write result waits for a writable socket, a want-read result for a readable one;
        // then the handshake step is retried.
        if (sslError == SSL_ERROR_WANT_READ || sslError == SSL_ERROR_WANT_WRITE) {
            const int waited = waitSocket(sslError == SSL_ERROR_WANT_WRITE);
            if (waited != result::kSuccess) {
                connectionClose();
                return waited;
            }
            continue;
        }
        // A clean close, a syscall failure with an empty error queue, or OpenSSL's unexpected-EOF
        // reason all count as the peer closing.
        const bool eof = sslError == SSL_ERROR_ZERO_RETURN ||
                         (sslError == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) ||
                         ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
        connectionClose();
        if (eof) {
            logDbg("unable to establish SSL connection - connection closed by peer");
            return result::kClosedByPeer;
        }
        logDbg("unable to establish SSL connection - SSL error %d/%d", sslError, systemError);
        return result::kSslError;
    }
    logDbg("SSL connection successfully established");

    // The peer chain belongs to the TLS object, so it is deep-copied before connectionClose frees
    // that object.
    CertVector* copy = certVectorFromStack(SSL_get_peer_cert_chain(tls));
    connectionClose();
    if (!copy) return result::kOutOfMemory;
    *chain = copy;
    return result::kSuccess;
}

int CertificateGetter::getCertificate(CertVector** chain)
{
    return fetch(chain);
}

int CertificateGetter::getCertificate(const std::string& servers, CertVector** chain)
{
    *chain = nullptr;
    int rc = result::kResolveFailed;
    for (const std::string& item : zanto::utils::tokenise(servers, ",;")) {
        const std::string server = zanto::utils::trim(item, " \r\n\t");
        if (server.empty()) continue;
        std::string host;
        uint16_t port = htons(kDefaultPort);
        parseServerPort(server.c_str(), htons(kDefaultPort), host, port, false);
        {
            WriteGuard guard(lock_);
            host_ = host;
            port_ = port;
        }
        rc = fetch(chain);
        if (rc == result::kSuccess || stopRequested()) break;
    }
    return rc;
}

void CertificateGetter::runGetCertificateAsync()
{
    CertVector* chain = nullptr;
    const int rc = getCertificate(&chain);
    report(rc, chain);
}

void CertificateGetter::report(int rc, CertVector* chain)
{
    void* context;
    {
        WriteGuard guard(lock_);
        context = context_;
    }
    Callbacks::getInstance()->remoteEndpointCertificateRead(context, rc, chain);
    certVectorFree(chain);
}

// The getter counts as finished before it reports, so whoever has seen the report finds it
// idle (a clean-up then joins the thread, which only has the report left to do).
void CertificateGetter::threadMain(void* self)
{
    // caller_ is read under the lock and held in a CallerScope for the whole fetch and report.
    auto* getter = static_cast<CertificateGetter*>(self);
    std::int64_t caller;
    {
        WriteGuard guard(getter->lock_);
        caller = getter->caller_;
    }
    const vpncmgr::CallerScope scope(caller);
    CertVector* chain = nullptr;
    const int rc = getter->getCertificate(&chain);
    {
        // idleMutex_ is held while running_ is cleared, pairing with waitUntilIdle's wait.
        std::lock_guard<std::mutex> idle(getter->idleMutex_);
        WriteGuard guard(getter->lock_);
        getter->running_ = false;
    }
    getter->idle_.notify_all();
    getter->report(rc, chain);
}

int CertificateGetter::getCertificateAsync(const std::string& host, uint16_t port, void* context,
                                           std::int64_t caller)
{
    pthread_t finished{};
    bool joinFinished = false;
    {
        WriteGuard guard(lock_);
        // Only one fetch per getter at a time.
        if (running_) return result::kFetchRunning;
        running_ = true;
        context_ = context;
        caller_ = caller;
        // A stop left over from an earlier fetch would otherwise abort this one at once.
        stop_.clear();
        host_ = host;
        port_ = port;
        // A thread of an earlier fetch has reported and is ending: join it before reusing the handle.
        joinFinished = hasThread_;
        finished = thread_;
        hasThread_ = false;
    }
    // The join happens outside the lock because the old thread may still take lock_ in report
    // before it ends.
    if (joinFinished) zanto::tiny::waitForThreadClose(finished);

    pthread_t handle{};
    if (!zanto::tiny::createThread(&CertificateGetter::threadMain, this, &handle,
                                   zanto::tiny::threadNameAttr("vpn::CertificateGetter"))) {
        {
            // The failed start is rolled back and waiters are woken, so waitUntilIdle does not
            // wait out its whole limit.
            std::lock_guard<std::mutex> idle(idleMutex_);
            WriteGuard guard(lock_);
            running_ = false;
        }
        idle_.notify_all();
        return result::kThreadNotStarted;
    }
    WriteGuard guard(lock_);
    thread_ = handle;
    hasThread_ = true;
    return result::kSuccess;
}

void CertificateGetter::requestStop()
{
    stop_.request();
}

void CertificateGetter::kill()
{
    pthread_t handle{};
    // The stop is requested before the handle is taken, so a running fetch ends its waits and the
    // join below returns promptly. The join runs without the lock, which the thread still needs.
    stop_.request();
    {
        WriteGuard guard(lock_);
        if (!hasThread_) return;
        handle = thread_;
        hasThread_ = false;
    }
    zanto::tiny::waitForThreadClose(handle);
}

CertificateGetterList::~CertificateGetterList()
{
    killAll();
}

void CertificateGetterList::dropFinished()
{
    // A getter that no longer runs has reported: its join is immediate.
    std::erase_if(getters_, [](const Entry& entry) {
        if (entry.getter->isRunning()) return false;
        entry.getter->kill();
        return true;
    });
}

void CertificateGetterList::cleanup()
{
    WriteGuard guard(lock_);
    dropFinished();
}

int CertificateGetterList::getCertificateAsync(const std::string& host, uint16_t port, void* context,
                                               const void* requester, std::int64_t uid)
{
    WriteGuard guard(lock_);
    dropFinished();
    // The replaced request's result would go to nobody: it stops, and the requester's place is
    // free once its thread has seen the stop.
    if (!replace(requester)) return result::kThreadNotStarted;
    const auto usersGetters = std::count_if(getters_.begin(), getters_.end(),
                                            [uid](const Entry& entry) { return entry.uid == uid; });
    // The per-user limit is checked before the overall limit; the request is refused without
    // starting a getter once either is reached.
    if (static_cast<size_t>(usersGetters) >= kMaxPerUser) return result::kThreadNotStarted;
    if (getters_.size() >= kMaxInFlight) return result::kThreadNotStarted;
    auto getter = boost::shared_ptr<CertificateGetter>(new CertificateGetter());
    getter->setPeriodForTest(period_);
    const int rc = getter->getCertificateAsync(host, port, context, uid);
    // Only a getter whose thread started is kept.
    if (rc == result::kSuccess) getters_.push_back({requester, uid, getter});
    return rc;
}

bool CertificateGetterList::replace(const void* requester)
{
    // A null requester has nothing to replace.
    if (requester == nullptr) return true;
    stopRequester(requester);
    for (const Entry& entry : getters_)
        if (entry.requester == requester && !entry.getter->waitUntilIdle(kReplaceWait)) return false;
    dropFinished();
    return true;
}

void CertificateGetterList::stopRequester(const void* requester)
{
    if (requester == nullptr) return;
    for (const Entry& entry : getters_)
        if (entry.requester == requester) entry.getter->requestStop();
}

void CertificateGetterList::stop(const void* requester)
{
    WriteGuard guard(lock_);
    stopRequester(requester);
}

void CertificateGetterList::killAll()
{
    WriteGuard guard(lock_);
    // All stop flags first: the waits of every getter then end in the same period.
    for (const Entry& entry : getters_)
        entry.getter->requestStop();
    for (const Entry& entry : getters_)
        entry.getter->kill();
    getters_.clear();
}

size_t CertificateGetterList::size()
{
    WriteGuard guard(lock_);
    return getters_.size();
}

void CertificateGetterList::setPeriodForTest(std::chrono::milliseconds period)
{
    WriteGuard guard(lock_);
    period_ = period;
}

} // namespace vpn
