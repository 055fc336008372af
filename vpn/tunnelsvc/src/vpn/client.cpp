// The connection sequence of vpn::Client: 1. servers, TCP and TLS, 2. the server certificate,
// 3. the protocol version, 4. login, 5. IP configuration and the first key, 6. the tunnel and
// its cipher in the engine, 7. the UDP secret, 8. the adapter address, 9. the implicit route,
// then the main loop (client_loop.cpp). Every failure from step 2 on closes the connection
// before it is reported.
#include "tunnelsvc/src/vpn/client.h"

#include "core/cmn/clock.h"
#include "core/cmn/ip_addr.h"
#include "core/engine/engine_locks.h"
#include "ssl/no_signal_bio.h"
#include "tunnelsvc/src/common/callbacks.h"
#include "tunnelsvc/src/common/cert_vector.h"
#include "tunnelsvc/src/common/host_resolver.h"
#include "tunnelsvc/src/common/result_codes.h"
#include "tunnelsvc/src/common/ssl_helper_vpn.h"
#include "tunnelsvc/src/common/status_texts.h"
#include "tunnelsvc/src/vpn/engine_api.h"
#include "tunnelsvc/src/vpn/ip_text.h"
#include "tunnelsvc/src/vpn/lib_vpn.h"
#include "utils/sys/os_info.h"
#include "utils/thread/singleton.h"
#include "utils/thread/zthread.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <vector>

namespace vpn {

namespace {

using vpncore::ReadGuard;
using vpncore::WriteGuard;

// The Callbacks singleton that receives every log line, status change and certificate question
// sent from this file.
Callbacks& hub()
{
    return *Callbacks::getInstance();
}

// How long checkServerCertificate waits for an answer to a pending certificate question, counted
// in the seconds of now().
constexpr std::int64_t kCertificateWaitSeconds = 1800;

// Strips spaces, CR, LF and tabs from both ends. An empty or all-blank string becomes empty
// because find_first_not_of returns npos.
std::string trim(const std::string& text)
{
    const char* blanks = " \r\n\t";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// The items of a server list "host[:port], host[:port]; ...", trimmed, empty ones left out.
std::vector<std::string> serverItems(const std::string& servers)
{
    std::vector<std::string> items;
    std::size_t start = 0;
    // start can equal size after a trailing separator, so one more empty item is taken and then
    // dropped by trim. Example: "a, b;" yields "a" and "b".
    while (start <= servers.size()) {
        const std::size_t end = servers.find_first_of(",;", start);
        // For the last item end is npos, and substr with npos takes the rest of the string.
        std::string item = trim(servers.substr(start, end == std::string::npos ? end : end - start));
        if (!item.empty()) items.push_back(std::move(item));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return items;
}

// 127.0.0.1 from the server stands for the first address of the VPN network.
std::uint32_t replaceLoopback(std::uint32_t address, std::uint32_t client, std::uint32_t mask)
{
    if (address == htonl(INADDR_LOOPBACK)) return (client & mask) | htonl(1);
    return address;
}

} // namespace

// ---- Life ----

Client::Client(std::uint16_t cipherExchangePeriod)
    : CommunicationObject(kConnectWaitCount, false), CommunicationObjectOut(kConnectWaitCount, false),
      cipherExchangePeriod_(cipherExchangePeriod)
{
}

// Returns null with kNotInitialised before LibVpn is initialised, or with the TLS helper's init
// code. The unique_ptr deletes the half-made client on that path. On success error is 0 and the
// caller owns the returned pointer. error must point to writable storage on every path.
Client* Client::create(int* error, std::uint16_t cipherExchangePeriod)
{
    if (!LibVpn::isInitialized()) {
        *error = result::kNotInitialised;
        return nullptr;
    }
    auto client = std::unique_ptr<Client>(new Client(cipherExchangePeriod));
    auto* tls = zanto::utils::SingletonFactory<SslHelperClient, zanto::utils::DestroyAtExit>::getInstance();
    if (int rc = tls->init(true); rc != 0) {
        *error = rc;
        return nullptr;
    }
    *error = 0;
    return client.release();
}

Client::~Client()
{
    // disconnect stops and joins the connection thread first, so the transport close and the wipes
    // below run after the thread has ended.
    disconnect();
    // The thread is gone: nothing else touches the connection now.
    closeTransport();
    // The password bytes are overwritten before the string is destroyed.
    OPENSSL_cleanse(password_.data(), password_.size());
    ipConfig_.clear();
}

std::int64_t Client::now() const
{
    // Whole seconds from a millisecond counter. The keepalive, engine check, key exchange and
    // certificate wait times are all kept in these seconds.
    return static_cast<std::int64_t>(cmn::getMs64() / 1000);
}

void Client::report(int code)
{
    hub().vpnClientStatusChange(this, code);
}

void Client::doLogDbg(const char* text)
{
    hub().logVpnClientDbg("VPNClient[%04d] - %s", clientNumber_, text);
}

// The first argument is ignored. systemCode goes to the hub as the error code.
void Client::doLogErr(int, int systemCode, const char* text)
{
    hub().logVpnClientErr(static_cast<std::uint32_t>(systemCode), "VPNClient[%04d] - %s", clientNumber_,
                          text);
}

// Formats into a 512-byte buffer, and vsnprintf truncates longer text. Unlike doLogDbg it adds no
// client prefix, so callers write their own.
void Client::logClientDbg(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    char text[512];
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    hub().logVpnClientDbg("%s", text);
}

void Client::logClientErr(int code, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    char text[512];
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    hub().logVpnClientErr(static_cast<std::uint32_t>(code), "%s", text);
}

// Starts one connection attempt on a new thread and returns at once. The outcome arrives later
// through report. While running_ is set a second call returns kAlreadyConnected.
int Client::connectToServer(const std::string& servers, const std::string& user, const std::string& password,
                            std::uint16_t clientNumber, void* context)
{
    hub().logVpnClientDbg("VPNClient[%04d] - connecting to %s, username %s", clientNumber, servers.c_str(),
                          user.c_str());
    pthread_t finished{};
    {
        WriteGuard guard(lock_);
        if (running_) {
            hub().logVpnClientDbg("VPNClient[%04d] - unable to connect, tunnel already established",
                                  clientNumber);
            return result::kAlreadyConnected;
        }
        // A finished but unjoined thread is taken out under the lock and joined below, outside it,
        // because that thread takes lock_ as its last act in threadMain.
        finished = thread_;
        thread_ = pthread_t{};
    }
    // A previous thread has cleared its running flag and is at its end: join, never leak it.
    if (finished != pthread_t{}) zanto::tiny::waitForThreadClose(finished);

    // The lock is held through the whole setup and the thread creation. The new thread reads
    // servers_ under lock_, so it sees every field set.
    WriteGuard guard(lock_);
    running_ = true;
    stop_.clear(); // the last thread is joined: nobody waits on it
    adapterWaitAbort_ = false;
    context_ = context;
    servers_ = servers;
    // The status shows this attempt's server from now on, never the last attempt's.
    const std::vector<std::string> items = serverItems(servers);
    host_.clear();
    serverPort_ = 0;
    if (!items.empty()) {
        // serverPort_ is kept in network byte order throughout this file, because it goes straight
        // into sockaddr_in and the engine calls.
        std::uint16_t port = kDefaultServerPort;
        parseServerPort(items.front().c_str(), kDefaultServerPort, host_, port, true);
        serverPort_ = htons(port);
    }
    user_ = user;
    OPENSSL_cleanse(password_.data(), password_.size());
    password_ = password;
    clientNumber_ = clientNumber;
    // The connect-phase wait count and period apply until connectionSequence switches to
    // kConnectedWaitCount before the main loop.
    waitCount_ = connectWaitCount_;
    waitPeriodMs_ = connectWaitPeriodMs_;
    if (!zanto::tiny::createThread(&Client::threadMain, this, &thread_,
                                   zanto::tiny::threadNameAttr("vpn::Client"))) {
        // The flag is cleared on failure so that a later connectToServer is not refused as already
        // connected.
        running_ = false;
        hub().logVpnClientDbg("VPNClient[%04d] - unable to create connection thread", clientNumber);
        return result::kThreadNotStarted;
    }
    return result::kSuccess;
}

// Runs the whole sequence and main loop, then clears running_. thread_ stays set, so the next
// connectToServer or disconnect joins this thread.
void Client::threadMain(void* self)
{
    auto* client = static_cast<Client*>(self);
    client->connectionSequence();
    WriteGuard guard(client->lock_);
    client->running_ = false;
}

// Asks a running thread to stop, and through adapterWaitAbort_ to abandon the engine's IP step,
// then joins it. A thread that has already ended is still joined. With no thread stored, the call
// returns at once.
void Client::disconnect()
{
    pthread_t thread{};
    {
        WriteGuard guard(lock_);
        if (running_) {
            stop_.request();
            adapterWaitAbort_ = true;
        }
        // Also a thread that already cleared its running flag: it is joined, not left behind.
        thread = thread_;
        thread_ = pthread_t{};
    }
    if (thread == pthread_t{}) return;
    // A thread cannot join itself, so when called on the client's own thread it detaches instead.
    if (pthread_equal(thread, pthread_self()))
        zanto::tiny::threadDetach(thread); // called from a callback on the client's own thread
    else
        zanto::tiny::waitForThreadClose(thread);
}

// Stores the hub's answer that checkServerCertificate polls. A deny also sets the stop, so the
// poll's sleep ends early.
void Client::checkServerCertificateResult(int status)
{
    {
        WriteGuard guard(decisionLock_);
        decision_ = status;
    }
    if (status == ServerCertificateDeny) setStop(true);
}

void Client::getServerPort(std::string& host, std::uint16_t& port)
{
    ReadGuard guard(lock_);
    host = host_;
    port = serverPort_;
}

// ---- The sequence ----

void Client::connectionSequence()
{
    // servers_ is copied under the read lock because connectToServer writes it under the write
    // lock.
    int rc = connectServers([this] {
        ReadGuard guard(lock_);
        return servers_;
    }());
    // Each step runs only if every earlier one succeeded. checkServerCertificate, loginUser and
    // ipConfig close the connection on their own failures. negotiateVersion, udpConnect, the
    // engine IP step and addImplicitRoute are closed here.
    if (rc == result::kSuccess) rc = checkServerCertificate();
    if (rc == result::kSuccess) {
        rc = negotiateVersion();
        if (rc != result::kSuccess) connectionClose();
    }
    if (rc == result::kSuccess) rc = loginUser();
    if (rc == result::kSuccess) rc = ipConfig();
    if (rc == result::kSuccess) {
        std::uint32_t server;
        std::uint16_t port;
        {
            ReadGuard guard(lock_);
            server = serverAddress_;
            port = serverPort_;
        }
        rc = udpConnect(server, port, nullptr);
        if (rc != result::kSuccess) connectionClose();
    }
    // adapterWaitAbort_ is passed by address, so disconnect can set it while this engine call
    // runs.
    if (rc == result::kSuccess) {
        const int status = engineApi().connectionLocalIpUp(connectionId_, serverAddress_, serverPort_,
                                                           ipConfig_.secret, &adapterWaitAbort_);
        if (status != 0) {
            connectionClose();
            logClientErr(
                status,
                "VPNClient[%04d] - unable to add connection in driver, unable to set IP on VPN adapter",
                clientNumber_);
            rc = result::kRegisterFailed;
        }
    }
    if (rc == result::kSuccess) {
        rc = addImplicitRoute();
        if (rc != result::kSuccess) connectionClose();
    }
    if (rc != result::kSuccess) {
        report(rc);
        return;
    }
    // Only now do the keepalive and engine-check timers start, counted from the moment of
    // connection, and the wait count switches to the connected value.
    report(result::kConnected);
    {
        WriteGuard guard(lock_);
        nextKeepalive_ = now() + kKeepaliveInterval;
        nextEngineCheck_ = now() + kEngineCheckInterval;
        waitCount_ = kConnectedWaitCount;
    }
    mainLoop();
}

// A stop ends the walk at the item it finds: no later item is resolved or connected.
int Client::connectServers(const std::string& servers)
{
    int rc = result::kResolveFailed; // also for a list without items
    // Items are tried in order and the first success wins. Each failure overwrites rc, so the
    // failure of the last item tried is the one reported.
    for (const std::string& item : serverItems(servers)) {
        if (stopRequested()) return result::kAborted;
        rc = connectOne(item);
        if (rc == result::kSuccess) return rc;
    }
    // A stop during the last item's attempt is reported as kAborted rather than as that item's own
    // failure.
    return stopRequested() ? result::kAborted : rc;
}

// Publishes host and port before resolving, so getServerPort shows the item being tried.
// kDefaultServerPort is passed as the fallback port.
int Client::connectOne(const std::string& item)
{
    std::string host;
    std::uint16_t port = kDefaultServerPort;
    parseServerPort(item.c_str(), kDefaultServerPort, host, port, true);
    {
        WriteGuard guard(lock_);
        host_ = host;
        serverPort_ = htons(port);
    }
    std::uint32_t address = 0;
    // resolveIPv4 gets this deadline, stop_ and the read wait period. Its kAborted passes through
    // unchanged, and every other failure becomes kResolveFailed.
    const auto deadline = std::chrono::steady_clock::now() + resolveLimit_;
    const int resolved =
        resolveIPv4(host, deadline, stop_, std::chrono::milliseconds(readWaitPeriodMs()), address);
    if (resolved == result::kAborted) return resolved;
    if (resolved != result::kSuccess) {
        hub().logVpnClientDbg("VPNClient[%04d] - unable to resolve server name", clientNumber_);
        return result::kResolveFailed;
    }
    {
        WriteGuard guard(lock_);
        serverAddress_ = address;
    }
    hub().logVpnClientDbg("VPNClient[%04d] - server name resolved - %s", clientNumber_,
                          dotted(address).c_str());
    if (int rc = tcpConnect(); rc != result::kSuccess) return rc;
    setTcpAddressLocalPeer();
    return tlsHandshake();
}

// Non-blocking connect. An immediate success returns at once; EINPROGRESS waits for writability,
// and SO_ERROR then gives the outcome, mapped to not responding, refused or failed. Every failure
// after the socket exists closes the connection.
int Client::tcpConnect()
{
    if (stopRequested()) return result::kAborted;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        hub().logVpnClientDbg("VPNClient[%04d] - unable to establish connection - call to socket() failed",
                              clientNumber_);
        return result::kSocketFailed;
    }
    // The descriptor is stored before the stop check, so the connectionClose on that path covers
    // it.
    socket_ = fd;
    if (stopRequested()) {
        connectionClose();
        return result::kAborted;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    {
        ReadGuard guard(lock_);
        peer.sin_addr.s_addr = serverAddress_;
        peer.sin_port = serverPort_;
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0) return result::kSuccess;
    if (errno != EINPROGRESS) {
        connectionClose();
        hub().logVpnClientDbg("VPNClient[%04d] - unable to establish connection - call to connect() failed",
                              clientNumber_);
        return result::kConnectFailed;
    }
    int rc = waitForWrite();
    if (rc == result::kSuccess) {
        int error = 0;
        socklen_t size = sizeof error;
        // If getsockopt itself fails, its errno counts as the connection error.
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
        if (error == ETIMEDOUT)
            rc = result::kServerNotResponding;
        else if (error == ECONNREFUSED)
            rc = result::kConnectionRefused;
        else if (error != 0)
            rc = result::kConnectFailed;
    }
    if (rc != result::kSuccess) connectionClose();
    return rc;
}

// Repeats SSL_connect on the non-blocking socket, waiting for readability or writability as
// OpenSSL asks, all under one deadline. A clean close, or an EOF with an empty error queue, gives
// kClosedByPeer; any other error gives kSslError.
int Client::tlsHandshake()
{
    auto* helper =
        zanto::utils::SingletonFactory<SslHelperClient, zanto::utils::DestroyAtExit>::getInstance();
    SSL* tls = helper->newSSL();
    if (tls == nullptr) {
        connectionClose();
        return result::kSslError;
    }
    tls_ = tls;
    if (!zanto::ssl::attachSocket(tls, socket_)) {
        connectionClose();
        return result::kSslError;
    }
    // The whole handshake has the wait time: a server that trickles its records cannot renew it.
    const std::uint64_t deadline = stepDeadline();
    for (;;) {
        // Empties the thread's OpenSSL error queue, so ERR_peek_error below sees only this call's
        // errors.
        ERR_clear_error();
        const int rc = SSL_connect(tls);
        if (rc == 1) {
            hub().logVpnClientDbg("VPNClient[%04d] - SSL connection successfully established", clientNumber_);
            return result::kSuccess;
        }
        const int error = SSL_get_error(tls, rc);
        int wait;
        if (error == SSL_ERROR_WANT_READ) {
            wait = waitForReadUntil(deadline);
        } else if (error == SSL_ERROR_WANT_WRITE) {
            wait = waitForWriteUntil(deadline);
        } else if (error == SSL_ERROR_ZERO_RETURN || (error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)) {
            connectionClose();
            hub().logVpnClientDbg(
                "VPNClient[%04d] - unable to establish SSL connection - connection closed by peer",
                clientNumber_);
            return result::kClosedByPeer;
        } else {
            connectionClose();
            hub().logVpnClientDbg("VPNClient[%04d] - unable to establish SSL connection - SSL error %d/%d",
                                  clientNumber_, rc, error);
            return result::kSslError;
        }
        // Any wait failure, such as the deadline passing, closes the connection and is returned as
        // the wait gave it.
        if (wait != result::kSuccess) {
            connectionClose();
            return wait;
        }
    }
}

// Gives the peer chain to the hub, then polls decision_ every 250 ms. The poll ends on accept,
// deny, any other value, a stop, or after 1800 s. While pending it sends keepalives; the first
// keepalive failure is remembered and reported only once the certificate is accepted.
int Client::checkServerCertificate()
{
    STACK_OF(X509)* peerChain = tls_ ? SSL_get_peer_cert_chain(tls_) : nullptr;
    if (peerChain == nullptr || sk_X509_num(peerChain) == 0) {
        connectionClose();
        return result::kNoServerCertificate;
    }
    // The converted chain is freed right after the hub call returns, so it is valid only during
    // that call.
    CertVector* chain = certVectorFromStack(peerChain);
    if (chain == nullptr) {
        connectionClose();
        return result::kOutOfMemory;
    }
    {
        // The hub call and the stored answer are one hold of the decision lock.
        WriteGuard guard(decisionLock_);
        decision_ = hub().clientCheckServerCertificate(this, chain);
    }
    certVectorFree(chain);

    const auto decision = [this] {
        ReadGuard guard(decisionLock_);
        return decision_;
    };
    int keepaliveFailure = result::kSuccess;
    const std::int64_t waitEnd = now() + kCertificateWaitSeconds;
    // A pending answer restarts the keepalive timer from now, and the keepalives in the loop run
    // against that timer.
    if (decision() == ServerCertificatePending) {
        WriteGuard guard(lock_);
        nextKeepalive_ = now() + kKeepaliveInterval;
    }
    for (;;) {
        const int current = decision();
        // A stop that came with a deny is reported as a denial, because
        // checkServerCertificateResult sets both. Any other stop gives kAborted.
        if (stopRequested()) {
            connectionClose();
            return current == ServerCertificateDeny ? result::kCertificateDenied : result::kAborted;
        }
        if (current == ServerCertificateAccept) {
            if (keepaliveFailure != result::kSuccess) {
                connectionClose();
                return keepaliveFailure;
            }
            return result::kSuccess;
        }
        if (current == ServerCertificateDeny) {
            connectionClose();
            return result::kCertificateDenied;
        }
        // Any value other than accept, deny or pending ends the attempt with kUnknownError.
        if (current != ServerCertificatePending) {
            connectionClose();
            return result::kUnknownError;
        }
        if (now() >= waitEnd) {
            connectionClose();
            return result::kTimeout;
        }
        // A pass (250 ms), or until a stop (a deny sets it too).
        sleepUnlessStopped(stop_, certificatePass_);
        if (keepaliveFailure == result::kSuccess) {
            const int rc = keepalive(true);
            // kKeepaliveSent counts as success. After the first failure no more keepalives are
            // sent, but the loop keeps waiting for the answer.
            if (rc != result::kSuccess && rc != kKeepaliveSent) keepaliveFailure = rc;
        }
    }
}

// Sizes the buffer to kMaxFrameLength, and receiveMessage sets length to what it read. Callers
// read the message type at index 3 and the payload from kFrameHeaderSize.
int Client::receiveFrame(std::vector<std::uint8_t>& frame, std::size_t& length)
{
    frame.resize(kMaxFrameLength);
    length = frame.size();
    return receiveMessage(frame.data(), length);
}

// Offers kProtoVersionOffered and accepts the server's version when it lies between LibVpn's
// minimum and kProtoVersionMax, both included. Failures here do not close the connection:
// connectionSequence does.
int Client::negotiateVersion()
{
    if (int rc = sendMessageVersion(kProtoVersionOffered); rc != result::kSuccess) return rc;
    std::vector<std::uint8_t> frame;
    std::size_t length = 0;
    if (int rc = receiveFrame(frame, length); rc != result::kSuccess) return rc;
    if (frame[3] != VPNMESSAGE_VERSION) return result::kResponseNotOk;
    if (stopRequested()) return result::kAborted;
    // The version byte at index 4 is read only after this exact-length check.
    if (length != kMinFrameLength) {
        logDbg("received VERSION message of incorrect length (%d)", static_cast<int>(length));
        return result::kBadMessageLength;
    }
    const std::uint8_t version = frame[4];
    const std::uint8_t minimum = LibVpn::getMinProtoVersion();
    if (version < minimum) {
        logErr(result::kClientVersionTooLow, 0,
               "unable to establish VPN tunnel. Server's protocol version (%d) is too low. At least %d "
               "required.",
               version, minimum);
        return result::kClientVersionTooLow;
    }
    if (version > kProtoVersionMax) {
        logErr(result::kServerVersionTooLow, 0,
               "unable to establish SSL tunnel. Server's protocol version (%d) is too high. This client "
               "supports only %d.",
               version, kProtoVersionMax);
        return result::kServerVersionTooLow;
    }
    if (!setProtoVersion(version)) {
        logErr(result::kVersionNegotiationFailed, 0, "unable to set VPN protocol version to %d", version);
        return result::kVersionNegotiationFailed;
    }
    logDbg("received VERSION message, version = %d", version);
    return result::kSuccess;
}

// Sends the user, expects OK, sends the password, then reads OK or ERR, and ERR means
// kAuthenticationFailed. Both strings go with their terminating zero (size + 1). Every failure
// closes the connection.
int Client::loginUser()
{
    const auto fail = [this](int rc) {
        connectionClose();
        return rc;
    };
    std::string user, password;
    {
        ReadGuard guard(lock_);
        user = user_;
        password = password_;
    }
    // The local copies of user and password are cleansed right after each send, whatever its
    // result.
    int rc = sendMessage(VPNMESSAGE_USER, user.c_str(), user.size() + 1);
    OPENSSL_cleanse(user.data(), user.size());
    if (rc != result::kSuccess) return fail(rc);
    if (stopRequested()) return fail(result::kAborted);
    std::vector<std::uint8_t> frame;
    std::size_t length = 0;
    if ((rc = receiveFrame(frame, length)) != result::kSuccess) return fail(rc);
    if (frame[3] != VPNMESSAGE_OK) return fail(result::kResponseNotOk);
    if (stopRequested()) return fail(result::kAborted);
    rc = sendMessage(VPNMESSAGE_PASSWORD, password.c_str(), password.size() + 1);
    OPENSSL_cleanse(password.data(), password.size());
    if (rc != result::kSuccess) return fail(rc);
    if (stopRequested()) return fail(result::kAborted);
    if ((rc = receiveFrame(frame, length)) != result::kSuccess) return fail(rc);
    {
        // OTP state from an earlier login is cleared before the answer is examined, so a bare OK
        // leaves it off.
        WriteGuard guard(lock_);
        otpRequired_ = false;
        otpUrl_.clear();
    }
    if (frame[3] == VPNMESSAGE_OK) {
        // Only an OK longer than the bare frame carries flags. parseOkFlags reports whether an OTP
        // is needed and gives its URL.
        if (length > kMinFrameLength) {
            std::string url;
            const bool found = parseOkFlags(frame.data() + kFrameHeaderSize, length - kFrameHeaderSize, url);
            WriteGuard guard(lock_);
            otpRequired_ = found;
            otpUrl_ = url;
        }
    } else if (frame[3] == VPNMESSAGE_ERR) {
        return fail(result::kAuthenticationFailed);
    } else {
        return fail(result::kResponseNotOk);
    }
    if (stopRequested()) return fail(result::kAborted);
    return result::kSuccess;
}

// Flips slotToggle_ between 0 and 1 and replaces the cipher with a new one in the new slot,
// holding a fresh random key. Example: a toggle of 1 gives a new cipher in slot 0. A toggle above
// 1 is refused with kBadOldCipherOrder. The old cipher is destroyed before the new one is made.
int Client::cipherConfigureRnd()
{
    WriteGuard guard(lock_);
    if (slotToggle_ > 1) return result::kBadOldCipherOrder;
    slotToggle_ = slotToggle_ == 1 ? 0 : 1;
    cipher_.reset();
    cipher_ = std::make_unique<CipherAES>(slotToggle_);
    return cipher_->generateConfig();
}

// Flips the slot the same way without making a cipher.
int Client::nextCipherOrder()
{
    WriteGuard guard(lock_);
    if (slotToggle_ > 1) return result::kBadOldCipherOrder;
    slotToggle_ = slotToggle_ == 1 ? 0 : 1;
    return result::kSuccess;
}

// Builds the IP configuration query for the negotiated protocol version from the exchange period,
// the current cipher's slot and block, the application version and the OS name. Shared fields are
// copied under the read lock, and the hub and OS calls run outside it. The payload and the key
// block copy are cleansed after sending, whatever the result.
int Client::sendMessageQIpConfig()
{
    IpConfigQuery query;
    std::uint8_t proto;
    {
        ReadGuard guard(lock_);
        if (!cipher_) return result::kNoCipher;
        query.period = cipherExchangePeriod_;
        query.slot = cipher_->slot();
        query.cipherBlock = cipher_->configBlock();
        proto = protoVersion_;
    }
    // configBlock returns an empty vector on failure, and that is reported here as out of memory.
    if (query.cipherBlock.empty()) return result::kOutOfMemory;
    hub().getAppVersion(query.version.major, query.version.minor, query.version.revision,
                        query.version.build);
    query.osName = zanto::utils::SingletonFactory<zanto::utils::OSInfo>::getInstance()->getName();
    std::vector<std::uint8_t> payload = buildIpConfigQuery(proto, query);
    const int rc = sendMessage(VPNMESSAGE_Q_IPCONFIG, payload.data(), payload.size());
    OPENSSL_cleanse(payload.data(), payload.size());
    OPENSSL_cleanse(query.cipherBlock.data(), query.cipherBlock.size());
    return rc;
}

int Client::processMessageRIpConfig(const std::uint8_t* payload, std::size_t length)
{
    IpConfig config;
    if (parseIpConfigAnswer(protoVersion(), payload, length, config) != result::kSuccess) {
        hub().logVpnClientDbg("VPNClient[%04d] - received R_IPCONFIG message of incorrect length.",
                              clientNumber_);
        return result::kBadMessageLength;
    }
    const int version = ipConfigAnswerVersion(protoVersion());
    WriteGuard guard(lock_);
    // Both the stored configuration and the local copy are cleared around the copy, because they
    // carry the secret.
    ipConfig_.clear();
    ipConfig_ = config;
    config.clear();
    IpConfig& c = ipConfig_;
    cipherExchangePeriod_ = c.period;
    // WINS bytes are logged as received, before their loopback replacement.
    const std::uint32_t wins1 = c.wins1;
    const std::uint32_t wins2 = c.wins2;
    c.dns1 = replaceLoopback(c.dns1, c.clientAddress, c.mask);
    c.dns2 = replaceLoopback(c.dns2, c.clientAddress, c.mask);
    if (version == 1) {
        hub().logVpnClientDbg("VPNClient[%04d] - received R_IPCONFIG message, IP = %s/%s, CEP = %d s.",
                              clientNumber_, dotted(c.clientAddress).c_str(), dotted(c.mask).c_str(),
                              c.period);
    } else {
        c.wins1 = replaceLoopback(c.wins1, c.clientAddress, c.mask);
        c.wins2 = replaceLoopback(c.wins2, c.clientAddress, c.mask);
        if (version == 2) {
            hub().logVpnClientDbg("VPNClient[%04d] - received R_IPCONFIG V2 message, IP = %s/%s, DNS = %s, "
                                  "%s '%s', WINS = %s, %s, CEP = %d s.",
                                  clientNumber_, dotted(c.clientAddress).c_str(), dotted(c.mask).c_str(),
                                  dotted(c.dns1).c_str(), dotted(c.dns2).c_str(), c.dnsSuffix,
                                  dotted(wins1).c_str(), dotted(wins2).c_str(), c.period);
        } else {
            hub().logVpnClientDbg("VPNClient[%04d] - received R_IPCONFIG V3 message, IP = %s/%s, DNS = %s, "
                                  "%s '%s', WINS = %s, %s, flags = %02x, CEP = %d s.",
                                  clientNumber_, dotted(c.clientAddress).c_str(), dotted(c.mask).c_str(),
                                  dotted(c.dns1).c_str(), dotted(c.dns2).c_str(), c.dnsSuffix,
                                  dotted(wins1).c_str(), dotted(wins2).c_str(), c.serverFlags, c.period);
        }
    }
    // The next exchange counts from the receipt of this answer.
    setNextExchange(now());
    return result::kSuccess;
}

// The next key exchange comes at half the server's period, but never sooner than
// kMinExchangeDelay. Example: period 3600 received at time 1000 gives 2800, as long as
// kMinExchangeDelay is below 1800.
void Client::setNextExchange(std::int64_t from)
{
    // A server period of 0 or 1 must not rekey on every pass.
    nextExchange_ = from + std::max<std::int64_t>(cipherExchangePeriod_ / 2, kMinExchangeDelay);
}

// Makes the first key, sends the query and reads the answer. It then registers the connection, and
// after it the new cipher as primary, with the engine. Every failure closes the connection.
int Client::ipConfig()
{
    const auto fail = [this](int rc) {
        connectionClose();
        return rc;
    };
    int rc = cipherConfigureRnd();
    if (rc != result::kSuccess) return fail(rc);
    if ((rc = sendMessageQIpConfig()) != result::kSuccess) return fail(rc);
    if (stopRequested()) return fail(result::kAborted);
    std::vector<std::uint8_t> frame;
    std::size_t length = 0;
    if ((rc = receiveFrame(frame, length)) != result::kSuccess) return fail(rc);
    if (frame[3] == VPNMESSAGE_ERR) {
        // The last byte of an ERR frame is a server code. Two known codes are passed on as they
        // are, and any other becomes kServerRefusedOther.
        const std::uint8_t code = frame[length - 1];
        if (code == result::kServerRefused154 || code == result::kServerRefused155) return fail(code);
        return fail(result::kServerRefusedOther);
    }
    if (frame[3] != VPNMESSAGE_R_IPCONFIG) return fail(result::kResponseNotOk);
    if (stopRequested()) return fail(result::kAborted);
    rc = processMessageRIpConfig(frame.data() + kFrameHeaderSize, length - kFrameHeaderSize);
    // The frame holds the answer with its secret, so it is wiped once parsed, whether or not
    // parsing succeeded.
    OPENSSL_cleanse(frame.data(), length);
    if (rc != result::kSuccess) return fail(rc);
    if ((rc = drvConnectionAdd()) != result::kSuccess) return fail(rc);
    if ((rc = drvCipherAdd(true)) != result::kSuccess) return fail(rc);
    return result::kSuccess;
}

// Passes true to setVifnetAdapterBindingOrder only for preference 0. A failure is logged and
// returned as kUnknownError.
int Client::setDnsServerPreference(int preference)
{
    if (!setVifnetAdapterBindingOrder(preference == 0)) {
        logDbg("Unable to change adapter binding order. DNS resolution will not work in the required order.");
        return result::kUnknownError;
    }
    return result::kSuccess;
}

// Takes a new connection identifier and registers the connection with the engine. It uses
// ipConfig_, the server endpoint, the local TCP address and the protocol version.
int Client::drvConnectionAdd()
{
    int status;
    std::uint8_t proto;
    std::uint8_t flags;
    {
        ReadGuard guard(lock_);
        connectionId_ = g_vpnConnectionSeqId().id();
        const IpConfig& c = ipConfig_;
        proto = protoVersion_;
        flags = c.serverFlags;
        status = engineApi().connectionAdd(connectionId_, c.clientAddress, c.mask, serverAddress_,
                                           serverPort_, clientNumber_, c.dns1, c.dns2, localTcpAddress_,
                                           proto, c.secret, c.dnsSuffix, c.wins1, c.wins2);
    }
    // The flag is true below protocol version 4, or when the server sets kServerFlagPreferVpnDns.
    // A failure is only logged and does not stop the connection.
    if (!setVifnetAdapterBindingOrder(proto < 4 || (flags & kServerFlagPreferVpnDns)))
        logDbg("Unable to change adapter binding order. DNS resolution will not work in the required order.");
    if (status != 0) {
        logClientErr(status, "VPNClient[%04d] - unable to add connection in driver, error %d.", clientNumber_,
                     status);
        return result::kRegisterFailed;
    }
    {
        WriteGuard guard(lock_);
        // Records that the engine now holds this connection.
        connectionRegistered_ = true;
    }
    hub().logVpnClientDbg("VPNClient[%04d] - connection added in driver.", clientNumber_);
    return result::kSuccess;
}

// Writes the current cipher's block with the two-call pattern (size query, then write) and hands
// it to the engine with slot, type and role. The block is cleansed after the engine call. An
// engine refusal becomes kCipherNotAccepted.
int Client::drvCipherAdd(bool primary)
{
    const char* role = primary ? "primary" : "secondary";
    int status;
    {
        ReadGuard guard(lock_);
        if (!cipher_) {
            hub().logVpnClientDbg("VPNClient[%04d]: unable to add cipher (%s) - cipher does not exist",
                                  clientNumber_, role);
            return result::kNoCipher;
        }
        std::size_t size = 0;
        // The 194 returned by the size query is expected, and only the size it sets is used.
        cipher_->generateConfigMessage(nullptr, size);
        std::vector<std::uint8_t> block(size);
        if (int rc = cipher_->generateConfigMessage(block.data(), size); rc != result::kSuccess) {
            hub().logVpnClientDbg("VPNClient[%04d]: unable to add cipher (%s) - unable to generate cipher "
                                  "configuration, error %d",
                                  clientNumber_, role, rc);
            return rc;
        }
        status = engineApi().cipherAdd(serverAddress_, serverPort_, cipher_->slot(),
                                       static_cast<std::uint8_t>(cipher_->getType()), primary, block.data(),
                                       static_cast<std::uint16_t>(size));
        OPENSSL_cleanse(block.data(), block.size());
    }
    if (status != 0) {
        logClientErr(status, "Unable to add cipher (%s) in driver", role);
        return result::kCipherNotAccepted;
    }
    hub().logVpnClientDbg("VPNClient[%04d]: %s cipher added in driver", clientNumber_, role);
    return result::kSuccess;
}

int Client::addImplicitRoute()
{
    std::uint32_t network, mask;
    {
        ReadGuard guard(lock_);
        network = ipConfig_.clientAddress & ipConfig_.mask;
        mask = ipConfig_.mask;
        routeList_.setRouteParameters(serverAddress_, serverPort_, network | htonl(1));
    }
    routeList_.setLogPrefix("VPNClient[%04d]", clientNumber_);
    routeList_.maintenanceStart();
    if (int rc = routeList_.touch(network, mask, true, false); rc != result::kSuccess) return rc;
    routeList_.maintenanceDone();
    return result::kSuccess;
}

// Adds a host route (mask 0xFFFFFFFF) to the server through the gateway and interface the system
// now uses for it. The gateway and interface are recorded for routeToServerDelete. Nothing is
// added after an earlier add, when such a route already exists, or when the gateway is 0.
int Client::routeToServerAdd()
{
    WriteGuard guard(lock_);
    if (routeToServerAdded_) return result::kHostRoutePresent;
    const std::uint32_t host = 0xFFFFFFFFu;
    if (engineApi().exactRouteExists(serverAddress_, host)) {
        logDbg("route to server will not be added - route to %s/32 already exists",
               dotted(serverAddress_).c_str());
        return result::kHostRoutePresent;
    }
    std::uint32_t gateway = 0, index = 0;
    if (int status = engineApi().getRoute(serverAddress_, &gateway, nullptr, &index); status != 0) {
        logDbg("unable to add route to server - unable to get route, error %d", status);
        return result::kHostRouteFailed;
    }
    if (gateway == 0) {
        logDbg("NOT adding route to server - gateway is zero");
        return result::kHostRouteFailed;
    }
    if (int status = engineApi().sysRouteAdd(serverAddress_, host, gateway, index); status != 0) {
        logDbg("unable to add route to server - unable to add route, error %d", status);
        return result::kHostRouteFailedAlt;
    }
    routeToServerAdded_ = true;
    serverRouteGateway_ = gateway;
    serverRouteIndex_ = index;
    logDbg("route to server added, gw = %s (adapter 0x%X)", dotted(gateway).c_str(), index);
    return result::kSuccess;
}

int Client::routeToServerDelete()
{
    WriteGuard guard(lock_);
    if (routeToServerAdded_) {
        if (int status = engineApi().sysRouteDelete(serverAddress_, 0xFFFFFFFFu, serverRouteGateway_,
                                                    serverRouteIndex_);
            status != 0)
            logDbg("unable to delete route to server - unable to delete route, error %d", status);
    }
    // The flag is cleared even when deletion fails, so a later routeToServerAdd tries again
    // instead of returning kHostRoutePresent.
    routeToServerAdded_ = false;
    return result::kSuccess;
}

// ---- Reads for the engine and tests ----

bool Client::otpRequired()
{
    ReadGuard guard(lock_);
    return otpRequired_;
}

std::string Client::otpUrl()
{
    ReadGuard guard(lock_);
    return otpUrl_;
}

bool Client::running()
{
    ReadGuard guard(lock_);
    return running_;
}

bool Client::safeLan()
{
    ReadGuard guard(lock_);
    return safeLan_;
}

int Client::exchangeState()
{
    ReadGuard guard(lock_);
    return exchangeState_;
}

IpConfig Client::ipConfigSnapshot()
{
    ReadGuard guard(lock_);
    return ipConfig_;
}

std::uint32_t Client::serverAddress()
{
    ReadGuard guard(lock_);
    return serverAddress_;
}

std::uint8_t Client::currentSlot()
{
    ReadGuard guard(lock_);
    // 0xFF means no cipher, since cipherConfigureRnd only makes slots 0 and 1.
    return cipher_ ? cipher_->slot() : 0xFF;
}

std::vector<std::uint8_t> Client::currentCipherBlock()
{
    ReadGuard guard(lock_);
    return cipher_ ? cipher_->configBlock() : std::vector<std::uint8_t>{};
}

// Sets the connection fields directly, without connecting. serverPort is stored as given, so tests
// pass it in network byte order like serverPort_ elsewhere.
void Client::setConnectionForTest(std::uint32_t serverAddress, std::uint16_t serverPort,
                                  const IpConfig& config, std::uint8_t protoVersion, void* context)
{
    WriteGuard guard(lock_);
    serverAddress_ = serverAddress;
    serverPort_ = serverPort;
    ipConfig_ = config;
    protoVersion_ = protoVersion;
    context_ = context;
}

// The three times are in the seconds of now(), so a test can make any of them due at once.
void Client::setTimersForTest(std::int64_t nextExchange, std::int64_t nextKeepalive,
                              std::int64_t nextEngineCheck)
{
    WriteGuard guard(lock_);
    nextExchange_ = nextExchange;
    nextKeepalive_ = nextKeepalive;
    nextEngineCheck_ = nextEngineCheck;
}

} // namespace vpn
