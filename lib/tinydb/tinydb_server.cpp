// The server's life: start (certificate files, sockets, TLS context, listen thread), the
// listen thread giving each connection a slot, the clean-up of finished slots, and the stop
// (listen thread first, then every slot's thread, with none left behind).
#include "tinydb/tinydb_server.h"

#include "ldapc/ldapc.h"
#include "ssl/certificate.h"
#include "ssl/ssl_context.h"
#include "ssl/ssl_init.h"
#include "tinydb/result_set.h"
#include "tinydb/server_certificate.h"
#include "tinydb/tinydb_codes.h"
#include "tinydb/tinydb_functions.h"
#include "tinydb/tinydb_global.h"
#include "tinydb/tinydb_server_core.h"
#include "utils/crypto/random.h"
#include "utils/sys/datagram_filter.h"
#include "utils/sys/passed_sockets.h"
#include "utils/sys/socket_owner.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zanto::tinydb {
namespace {

constexpr int kLogProgress = 4;
constexpr int kLogThreadFailure = 68;
constexpr int kListenBacklog = 3;
constexpr int kListenWaitMs = 1000;
constexpr int kAcceptRetryPauseMs = 100;
constexpr int kEmptyReadingPauseMs = 20;
constexpr int kPortAttempts = 6;
constexpr uint16_t kFirstFallbackPort = 40001;
constexpr int kStopGraceMs = 2000;
constexpr char kCipherList[] = "DEFAULT:!LOW:!TLSv1:!EXPORT:!RC4:@STRENGTH";

bool isTransientAcceptError(int error)
{
    return error == EINTR || error == ECONNABORTED || error == EMFILE || error == ENFILE || error == ENOBUFS ||
           error == ENOMEM || error == EAGAIN;
}

std::atomic<bool> readRegistrationsOnArrival{true};

// The server once theServer() has made it, until it is destroyed: shutting down must not make
// one (at exit, the TLS objects it would build may already be gone).
std::atomic<TinydbServer*> madeServer{nullptr};

std::string lastTlsError()
{
    char text[256] = "";
    if (unsigned long code = ERR_get_error())
        ERR_error_string_n(code, text, sizeof(text));
    ERR_clear_error();
    return text;
}

// Drops what a passed UDP socket queued before its filter stood.
void discardQueuedDatagrams(int udp)
{
    // What waits was queued before the filter, and before any session that it could register.
    // Bounded: a flood keeps the queue filled, and what the filter passed is no harm.
    uint8_t datagram[1];
    for (int reads = 0; reads < kRegistrationReadsPerDrain; ++reads) {
        if (recv(udp, datagram, sizeof(datagram), MSG_DONTWAIT | MSG_TRUNC) < 0 && errno != EINTR)
            break;
    }
}

} // namespace

TinydbServer& theServer()
{
    static TinydbServer server;
    static const bool noted = (madeServer.store(&server), true);
    (void)noted;
    return server;
}

TinydbServer::TinydbServer()
{
    for (auto& slot : slots_)
        slot = std::make_unique<TinydbClientHandler>();
}

TinydbServer::~TinydbServer()
{
    TinydbServer* self = this;
    madeServer.compare_exchange_strong(self, nullptr);
    stop();
}

int TinydbServer::start(startupParamsAdv* params)
{
    std::lock_guard<std::mutex> life(lifeLock_);
    params->errorMessage = "";
    if (running_.load()) {
        params->errorMessage = "DB server is already running";
        params->sysError = TINYDB_ERR_SERVER_RUNNING;
        return TINYDB_ERR_SERVER_RUNNING;
    }
    if (params->rootSlots >= kSlotCount) {
        params->errorMessage = "too many client slots kept for root";
        params->sysError = EINVAL;
        return TINYDB_ERR_NETWORK;
    }
    baseDir_ = params->baseDir ? params->baseDir : "";
    if (baseDir_.empty() || baseDir_.back() != '/')
        baseDir_ += '/';
    zeroClientTable();
    params_ = *params;
    params_.baseDir = baseDir_.c_str();

    auto fail = [&](int code, std::string message) {
        errorText_ = std::move(message);
        params->errorMessage = errorText_.c_str();
        params->sysError = errno;
        closeSockets();
        context_.close();
        return code;
    };

    if (!stopEvent_.valid())
        stopEvent_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!proveEvent_.valid())
        proveEvent_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stopEvent_.valid() || !proveEvent_.valid())
        return fail(TINYDB_ERR_NETWORK, "eventfd() failed");

    zanto::ssl::InitSSL* init = zanto::ssl::SSLContext::ssl_library_init();
    if (!init || !init->isInitialized())
        return fail(TINYDB_ERR_NETWORK, "OpenSSL initialization failed\n");
    ServerCertificateFiles files(baseDir_);
    std::string fingerprint;
    if (!checkCrtAndPrivKeyFiles(files, fingerprint))
        return fail(TINYDB_ERR_SYSTEM, "Failed to check for certificate and private key files\n");
    {
        std::lock_guard<std::mutex> lock(stateLock_);
        fingerprint_ = fingerprint;
    }

    if (initTcpUdpSockets() != 0) {
        int saved = errno;
        closeSockets();
        errno = saved;
        params->errorMessage = errorText_.c_str();
        params->sysError = errno;
        return TINYDB_ERR_NETWORK;
    }
    params->port = params_.port;

    if (!useCrtAndKeyWithCtx(files.certificatePath, files.keyPath) || !chargeTheContextIntoSockets())
        return fail(TINYDB_ERR_NETWORK, errorText_);
    tinydb_logf(kLogProgress, "",
                "Using SSL private key (%s) and certificate (%s) for administration. SHA1 fingerprint is: %s",
                files.keyPath.c_str(), files.certificatePath.c_str(), fingerprint.c_str());

    // Running before the threads start, so they cannot see the flag unset and leave at once.
    running_.store(true);
    try {
        hListenThread_ = std::thread([this] { listen_thread(); });
    } catch (const std::system_error&) {
        running_.store(false);
        return fail(TINYDB_ERR_NETWORK, "createthread() failed");
    }
    // Registrations have a thread of their own, not a place in the listen thread's poll: for
    // each connection the listen thread waits for the slot lock (held by a slot thread while
    // the host's end hook runs), a finished slot thread's join and the database, and a
    // registration would wait behind them; and the registration hook (the host's code) and the
    // look-ups that prove a registration, run on this thread, hold up no accept and no send. It
    // is the only thread that runs that hook for a live session: a sender may hold the host's
    // locks that the host's session hooks take.
    int updateSocket;
    {
        std::lock_guard<std::mutex> lock(udpLock_);
        updateSocket = udpSocket_;
        toProve_.clear();
        toProve_.reserve(kMostRegistrationsToProve);
    }
    // The registration thread's own, from a run whose sockets are gone: nothing it knew holds.
    refusals_.clear();
    proofBudgets_.fill(ProofBudget{});
    try {
        hRegistrationThread_ = std::thread([this, updateSocket, watch = readRegistrationsOnArrival.load()] {
            registration_thread(watch ? updateSocket : -1);
        });
    } catch (const std::system_error&) {
        stopThreads();
        return fail(TINYDB_ERR_NETWORK, "createthread() failed");
    }
    return 0;
}

bool TinydbServer::useCrtAndKeyWithCtx(const std::string& certificatePath, const std::string& keyPath)
{
    context_.close();
    const char* failure = nullptr;
    if (context_.set_mode(0) != 0 || !context_.context()) {
        failure = "Failed to create SSL context: ";
    } else {
        SSL_CTX_set_options(context_.context(), SSL_OP_ALL);
        if (SSL_CTX_set_cipher_list(context_.context(), kCipherList) != 1)
            failure = "Failed to disable weak ciphers: ";
        else if (context_.certificate(certificatePath.c_str(), SSL_FILETYPE_PEM) != 0)
            failure = "Failed to open certificate: ";
        else if (context_.private_key(keyPath.c_str(), SSL_FILETYPE_PEM) != 0)
            failure = "Failed to open priv. key file: ";
    }
    if (!failure)
        return true;
    errorText_ = failure + lastTlsError();
    return false;
}

bool TinydbServer::chargeTheContextIntoSockets()
{
    for (auto& slot : slots_) {
        // A slot socket keeps the context object it was given; the object outlives every start.
        if (!slot->socket_.doSetSslContext(&context_)) {
            errorText_ = "error loading SSL context into sockets";
            return false;
        }
    }
    return true;
}

int TinydbServer::initTcpUdpSockets()
{
    if (params_.listenSocket >= 0 || params_.updateSocket >= 0)
        return adoptTcpUdpSockets();
    const uint32_t address = htonl(params_.loopbackOnly ? INADDR_LOOPBACK : INADDR_ANY);
    // The UDP socket holds the port on every address, loopback only or not: no other socket can
    // bind it anywhere, so none can send datagrams from it (a source address is anyone's pick).
    const bool choose = params_.port == 0;
    uint16_t port = params_.port;
    uint16_t lastBound = 0;
    zanto::utils::Random random;
    for (int attempt = 0; attempt < (choose ? kPortAttempts : 1); ++attempt) {
        if (attempt > 0)
            port = lastBound == 0 ? kFirstFallbackPort
                                  : static_cast<uint16_t>(lastBound + 99 + random.getUInt() % 1900);
        closeSockets();
        tcpSocket_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (tcpSocket_ < 0) {
            errorText_ = "socket() failed";
            return -1;
        }
        int on = 1;
        setsockopt(tcpSocket_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in bound{};
        bound.sin_family = AF_INET;
        bound.sin_addr.s_addr = address;
        bound.sin_port = htons(port);
        if (bind(tcpSocket_, reinterpret_cast<sockaddr*>(&bound), sizeof(bound)) != 0) {
            errorText_ = "bind() failed";
            continue;
        }
        socklen_t length = sizeof(bound);
        getsockname(tcpSocket_, reinterpret_cast<sockaddr*>(&bound), &length);
        lastBound = ntohs(bound.sin_port);
        if (listen(tcpSocket_, kListenBacklog) != 0) {
            errorText_ = "listen() failed";
            continue;
        }
        // No SO_REUSEADDR here: no other socket may share the port and see the updates.
        zanto::utils::UniqueFd udp(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!udp.valid()) {
            errorText_ = "socket() failed for udp socket";
            return -1;
        }
        // Filtered before it is bound: a filter does not act on datagrams already queued.
        if (!filterUpdateSocket(udp.get()))
            return -1;
        sockaddr_in everywhere = bound;
        everywhere.sin_addr.s_addr = htonl(INADDR_ANY);
        if (bind(udp.get(), reinterpret_cast<sockaddr*>(&everywhere), sizeof(everywhere)) != 0) {
            errorText_ = "bind() failed for udp socket";
            continue;
        }
        {
            std::lock_guard<std::mutex> lock(udpLock_);
            udpSocket_ = udp.release();
        }
        params_.port = lastBound;
        return 0;
    }
    return -1;
}

int TinydbServer::adoptTcpUdpSockets()
{
    closeSockets();
    if (params_.listenSocket < 0 || params_.updateSocket < 0) {
        errno = EINVAL;
        errorText_ = "a listening socket without a udp socket, or the reverse";
        return -1;
    }
    tcpSocket_ = fcntl(params_.listenSocket, F_DUPFD_CLOEXEC, 0);
    if (tcpSocket_ < 0) {
        errorText_ = "fcntl(F_DUPFD_CLOEXEC) failed";
        return -1;
    }
    int udp = fcntl(params_.updateSocket, F_DUPFD_CLOEXEC, 0);
    if (udp < 0) {
        errorText_ = "fcntl(F_DUPFD_CLOEXEC) failed for udp socket";
        return -1;
    }
    {
        std::lock_guard<std::mutex> lock(udpLock_);
        udpSocket_ = udp;
    }
    // A service manager binds with SO_REUSEADDR; cleared, no other socket can join the port
    // and see the updates (the socket is shared: this holds for the manager's copy too), and
    // one that joined before refuses the start.
    if (std::string reason = zanto::utils::takeUpdateSocket(udp); !reason.empty()) {
        errorText_ = "udp socket: " + reason;
        errno = EADDRINUSE;
        return -1;
    }
    if (!filterUpdateSocket(udp))
        return -1;
    discardQueuedDatagrams(udp);
    sockaddr_in bound{};
    socklen_t length = sizeof(bound);
    if (getsockname(tcpSocket_, reinterpret_cast<sockaddr*>(&bound), &length) != 0 || bound.sin_family != AF_INET) {
        errorText_ = "getsockname() failed";
        return -1;
    }
    params_.port = ntohs(bound.sin_port);
    return 0;
}

bool TinydbServer::filterUpdateSocket(int udp)
{
    if (!params_.loopbackOnly)
        return true;
    // Bound to 0.0.0.0, the socket would also take datagrams sent to other addresses of the host
    // and from other hosts: none of them may reach a reading.
    if (const int error = zanto::utils::acceptOnlyLoopbackDatagrams(udp); error != 0) {
        errno = error;
        errorText_ = std::string("the udp socket's loopback filter cannot be attached: ") + strerror(error);
        return false;
    }
    return true;
}

void TinydbServer::closeSockets()
{
    if (tcpSocket_ >= 0)
        close(tcpSocket_);
    tcpSocket_ = -1;
    std::lock_guard<std::mutex> lock(udpLock_);
    if (udpSocket_ >= 0)
        close(udpSocket_);
    udpSocket_ = -1;
}

bool TinydbServer::pause(int ms)
{
    std::unique_lock<std::mutex> lock(stateLock_);
    return !stateChanged_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return !running_.load(); });
}

void TinydbServer::listen_thread()
{
    while (running_.load()) {
        pollfd entries[] = {{tcpSocket_, POLLIN, 0}, {stopEvent_.get(), POLLIN, 0}};
        int ready = poll(entries, 2, kListenWaitMs);
        if (!running_.load())
            break;
        if (ready < 0) {
            pause(kAcceptRetryPauseMs);
            continue;
        }
        if (entries[0].revents == 0)
            continue;
        sockaddr_in peer{};
        socklen_t length = sizeof(peer);
        int fd = accept4(tcpSocket_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
        if (fd < 0) {
            // Only the stop ends this thread; a failing accept pauses before the next try.
            if (!isTransientAcceptError(errno))
                tinydb_logf(kLogProgress, "", "accept() failed: %s", strerror(errno));
            pause(kAcceptRetryPauseMs);
            continue;
        }
        if (peer.sin_family != AF_INET) {
            close(fd);
            continue;
        }
        addClient(fd, peer);
    }
}

void TinydbServer::registration_thread(int updateSocket)
{
    std::vector<Registration> registrations;
    registrations.reserve(kMostRegistrationsToProve);
    while (running_.load()) {
        // No time-out: the stop, a reader with registrations to prove or a datagram wakes it
        // (a socket of -1 is not watched).
        pollfd entries[] = {{updateSocket, POLLIN, 0}, {proveEvent_.get(), POLLIN, 0}, {stopEvent_.get(), POLLIN, 0}};
        int ready = poll(entries, 3, -1);
        if (!running_.load())
            break;
        if (ready < 0) {
            pause(kAcceptRetryPauseMs);
            continue;
        }
        if (entries[1].revents != 0) {
            uint64_t count;
            [[maybe_unused]] const ssize_t drained = read(proveEvent_.get(), &count, sizeof(count));
        }
        int datagrams = -1;
        sockaddr_in ours{};
        {
            std::lock_guard<std::mutex> udp(udpLock_);
            if (entries[0].revents != 0) {
                bool queued = false;
                datagrams = drainRegistrations(queued);
            }
            registrations.swap(toProve_);
            if (!updateSourceAddress(ours))
                registrations.clear();
        }
        announceTakenPorts(takeProvenPorts(registrations, ours));
        registrations.clear();
        // Readable with nothing to read: a send was first, or errors keep the socket readable;
        // a pause before the next wait, so that the thread never spins.
        if (datagrams == 0)
            pause(kEmptyReadingPauseMs);
    }
}

void TinydbServer::addClient(int fd, const sockaddr_in& peer)
{
    waitForFinishedClients();
    sockaddr_in local{};
    socklen_t length = sizeof(local);
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    if (params_.acceptFilter && !params_.acceptFilter(peer.sin_addr.s_addr, local.sin_addr.s_addr)) {
        close(fd);
        return;
    }
    // Who holds the other end: known for every peer on this host.
    uid_t owner = 0;
    int64_t uid = TinydbClientHandler::kUnknownUid;
    if (zanto::utils::tcpSocketOwner(peer, local, &owner) == 0)
        uid = owner;
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&peer.sin_addr.s_addr);
    if (uid == TinydbClientHandler::kUnknownUid && !params_.authCallback) {
        tinydb_logf(kLogProgress, "", "Connection from %u.%u.%u.%u:%d closed: the peer is not on this host", b[0],
                    b[1], b[2], b[3], ntohs(peer.sin_port));
        close(fd);
        return;
    }

    std::lock_guard<std::recursive_mutex> lock(slotLock_);
    const char* why = "";
    const bool loopbackPeer = peer.sin_addr.s_addr == htonl(INADDR_LOOPBACK);
    int index = findUnusedClientSlot(loopbackPeer, uid, why);
    if (index < 0) {
        tinydb_logf(kLogProgress, "", "Connection from %u.%u.%u.%u:%d closed: %s", b[0], b[1], b[2], b[3],
                    ntohs(peer.sin_port), why);
        close(fd);
        return;
    }
    TinydbClientHandler& slot = *slots_[static_cast<size_t>(index)];
    {
        // Registrations still queued were sent for earlier sessions: read them while the slot
        // is free, so that one still on its way when its session ended is not the next one's;
        // one read earlier and still to prove names the slot's earlier use.
        std::lock_guard<std::mutex> udp(udpLock_);
        if (udpSocket_ >= 0)
            drainRegistrationsAndWake();
        ++slotUses_[static_cast<size_t>(index)];
    }
    slot.markAsUsed(static_cast<int64_t>(time(nullptr)), nextSessionId_++);
    slot.loopbackHolder.store(loopbackPeer);
    if (!slot.startHandler(*this, index, fd, peer, uid)) {
        tinydb_log(kLogThreadFailure, "", "Cannot serve admin requests. Failed to create handler thread.");
        slot.reset();
        close(fd);
    }
}

int TinydbServer::findUnusedClientSlot(bool loopbackPeer, int64_t uid, const char*& why)
{
    int taken = 0;
    int takenByUid = 0;
    int takenByRoot = 0;
    bool loopbackHeld = false;
    int freeIndex = -1;
    for (int i = 0; i < kSlotCount; ++i) {
        TinydbClientHandler& slot = *slots_[static_cast<size_t>(i)];
        if (slot.inUse.load()) {
            ++taken;
            loopbackHeld = loopbackHeld || slot.loopbackHolder.load();
            const int64_t holder = slot.peerUid.load();
            if (uid != TinydbClientHandler::kUnknownUid && holder == uid)
                ++takenByUid;
            if (holder == 0)
                ++takenByRoot;
        } else if (freeIndex < 0) {
            freeIndex = i;
        }
    }
    if (freeIndex < 0) {
        why = "no free client slot";
        return -1;
    }
    if (taken == kSlotCount - 1 && !loopbackHeld && !loopbackPeer) {
        why = "the last client slot is kept for a loopback peer";
        return -1;
    }
    // Root's own slots count towards its reserve, so the others' share stays the same.
    const int keptForRoot = std::max(0, static_cast<int>(params_.rootSlots) - takenByRoot);
    if (uid != 0 && kSlotCount - taken <= keptForRoot) {
        why = "the remaining client slots are kept for root";
        return -1;
    }
    if (uid > 0 && takenByUid >= kMaxSlotsPerUser) {
        why = "the peer's user holds the most client slots allowed";
        return -1;
    }
    return freeIndex;
}

void TinydbServer::clientStop(int index)
{
    std::lock_guard<std::recursive_mutex> lock(slotLock_);
    sessions_.endSession(slots_[static_cast<size_t>(index)]->session());
    finishedSlots_.push_back(index);
    std::lock_guard<std::mutex> state(stateLock_);
    stateChanged_.notify_all();
}

void TinydbServer::waitForFinishedClients()
{
    std::lock_guard<std::recursive_mutex> lock(slotLock_);
    while (!finishedSlots_.empty()) {
        int index = finishedSlots_.front();
        finishedSlots_.pop_front();
        TinydbClientHandler& slot = *slots_[static_cast<size_t>(index)];
        slot.waitForHandlerThread();
        if (running_.load() && tinydb_get_database()) {
            tinydb_result* result = nullptr;
            tinydb_call_function("clearSearch", 0, nullptr, slot.session(), &result);
            if (result)
                tinydb_result_free(result);
        }
        slot.reset();
    }
}

bool TinydbServer::readyToStop()
{
    std::lock_guard<std::recursive_mutex> lock(slotLock_);
    int taken = 0;
    for (auto& slot : slots_)
        taken += slot->inUse.load() ? 1 : 0;
    return static_cast<size_t>(taken) == finishedSlots_.size();
}

void TinydbServer::zeroClientTable()
{
    std::lock_guard<std::recursive_mutex> lock(slotLock_);
    for (auto& slot : slots_)
        slot->reset();
    finishedSlots_.clear();
}

void TinydbServer::waitForClients()
{
    // Idle slots notice the stop within a second; give every slot the grace period to end on
    // its own, then wake the rest (stalled or hung in a TLS call) and join every thread.
    {
        std::unique_lock<std::mutex> lock(stateLock_);
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopGraceMs);
        while (std::chrono::steady_clock::now() < until) {
            lock.unlock();
            bool done = readyToStop();
            lock.lock();
            if (done)
                break;
            stateChanged_.wait_until(lock, std::min(until, std::chrono::steady_clock::now() +
                                                               std::chrono::milliseconds(100)));
        }
    }
    for (auto& slot : slots_)
        slot->stopIfUsed();
    for (auto& slot : slots_) {
        if (slot->waitForHandlerThread())
            sessions_.endSession(slot->session());
    }
    zeroClientTable();
}

int TinydbServer::stop()
{
    std::lock_guard<std::mutex> life(lifeLock_);
    bool wasRunning;
    {
        std::lock_guard<std::mutex> lock(stateLock_);
        wasRunning = running_.exchange(false);
        stateChanged_.notify_all();
    }
    if (!wasRunning) {
        closeSockets();
        return TINYDB_ERR_SERVER_STOPPED;
    }
    if (!hListenThread_.joinable()) {
        closeSockets();
        return TINYDB_ERR_NETWORK;
    }
    stopThreads();
    closeSockets();
    waitForClients();
    context_.close();
    return 0;
}

void TinydbServer::stopThreads()
{
    {
        std::lock_guard<std::mutex> lock(stateLock_);
        running_.store(false);
        stateChanged_.notify_all();
    }
    // Wakes both threads at once (the event stays readable until both are joined); they are
    // joined before anything is closed.
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t woken = write(stopEvent_.get(), &one, sizeof(one));
    if (hListenThread_.joinable())
        hListenThread_.join();
    if (hRegistrationThread_.joinable())
        hRegistrationThread_.join();
    uint64_t count;
    [[maybe_unused]] const ssize_t drained = read(stopEvent_.get(), &count, sizeof(count));
}

void TinydbServer::startSession(int index)
{
    TinydbClientHandler& slot = *slots_[static_cast<size_t>(index)];
    sessions_.startSession(slot.session(), [this, index, &slot] {
        std::lock_guard<std::mutex> lock(udpLock_);
        return SessionManager::PortTaking{portTakings_[static_cast<size_t>(index)], slot.updatePort.load() != 0};
    });
}

std::string TinydbServer::fingerprint()
{
    std::lock_guard<std::mutex> lock(stateLock_);
    return fingerprint_;
}

int TinydbServer::enumClient(int* position, tinydb_client_session* out)
{
    if (!position || !out || *position < 0 || *position >= kSlotCount)
        return TINYDB_ERR_SYSTEM;
    for (int i = *position; i < kSlotCount; ++i) {
        TinydbClientHandler& slot = *slots_[static_cast<size_t>(i)];
        if (!slot.inUse.load())
            continue;
        *out = slot.sessionCopy();
        *position = i + 1;
        return 0;
    }
    return TINYDB_ERR_SYSTEM;
}

void setServerIoPeriodMs(int64_t ms)
{
    theServer().setIoPeriodMs(ms);
}

void setReadRegistrationsOnArrival(bool on)
{
    readRegistrationsOnArrival.store(on);
}

} // namespace zanto::tinydb

using zanto::tinydb::theServer;

int tinydb_server_startup(startupParamsAdv* params)
{
    if (!params)
        return zanto::tinydb::TINYDB_ERR_SYSTEM;
    return theServer().start(params);
}

int tinydb_server_startup(startupParams* params)
{
    if (!params)
        return zanto::tinydb::TINYDB_ERR_SYSTEM;
    startupParamsAdv full;
    full.appId = params->appId;
    full.major = params->major;
    full.minor = params->minor;
    full.port = params->port;
    full.baseDir = params->baseDir;
    full.authCallback = params->authCallback;
    int result = theServer().start(&full);
    params->port = full.port;
    params->sysError = full.sysError;
    params->errorMessage = full.errorMessage;
    return result;
}

int tinydb_server_stop()
{
    return theServer().stop();
}

int tinydb_shutdown()
{
    int result = 0;
    zanto::tinydb::TinydbServer* server = zanto::tinydb::madeServer.load();
    if (server && server->running().load())
        result = server->stop();
    zanto::ldapc::ldapcSignalShutdown();
    if (tinydb_owns_database())
        tinydb_free_database();
    return result;
}

int tinydb_set_session_hooks(tinydb_session_hook start, tinydb_session_hook end)
{
    return theServer().sessions().setSessionHooks(start, end) ? 0 : zanto::tinydb::TINYDB_ERR_HOOK;
}

int tinydb_set_registration_hook(tinydb_session_hook registered)
{
    return theServer().sessions().setRegistrationHook(registered) ? 0 : zanto::tinydb::TINYDB_ERR_HOOK;
}

int tinydb_enum_client(int* position, tinydb_client_session* out)
{
    return theServer().enumClient(position, out);
}

const char* tinydb_get_fingerprint()
{
    // The text lives per thread, so a caller's pointer survives a restart elsewhere.
    thread_local std::string text;
    text = theServer().fingerprint();
    return text.c_str();
}

void tinydb_generate_random_key(unsigned char* buffer, size_t length)
{
    if (!buffer || length == 0)
        return;
    unsigned char key[16];
    auto put = [&key](size_t offset, uint32_t value) {
        key[offset] = static_cast<unsigned char>(value >> 24);
        key[offset + 1] = static_cast<unsigned char>(value >> 16);
        key[offset + 2] = static_cast<unsigned char>(value >> 8);
        key[offset + 3] = static_cast<unsigned char>(value);
    };
    int local = 0;
    zanto::utils::Random random;
    put(0, static_cast<uint32_t>(time(nullptr)));
    put(4, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&local)) * static_cast<uint32_t>(length));
    put(8, random.getUInt());
    put(12, random.getUInt());
    std::memcpy(buffer, key, std::min(length, sizeof(key)));
}
