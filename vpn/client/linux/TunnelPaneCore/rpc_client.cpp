/*
 * Carries out each controller operation as a select statement over the database client library,
 * sharing one lock across the process, and turns the rows back into codes, statuses, texts or
 * certificate chains. tinydbConnect opens the socket, authenticates and checks the API version,
 * then starts the notify thread. That thread polls update datagrams every 200 ms and sends a
 * keepalive every fifth poll. A failed statement marks the connection Lost and starts the
 * reconnect thread, which retries under the lock once a second until it succeeds or
 * tinydbDisconnect clears reconnectWanted. tinydbDisconnect joins the reconnect thread first, then
 * the notify thread.
 */
#include "client/linux/TunnelPaneCore/rpc_client.h"

#include "tinydb/tinydb_client.h"
#include "tunnelsvc/src/common/string_helpers.h"
#include "tunnelsvc/src/logs/logs.h"
#include "utils/base/str_format.h"
#include "utils/thread/zthread.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdarg>
#include <cstring>
#include <exception>
#include <memory>

namespace vpncrpc {

namespace {

// The first argument of every logdbg call in this file, so all of its debug lines share one event.
constexpr unsigned kRpcEvent = 3; // the debug log's "vpnRpc" event
constexpr const char* kModule = "RpcClient";
constexpr int kApiMajor = 0;
constexpr int kApiMinor = 8;
constexpr uint32_t kSocketTimeoutSeconds = 10;
constexpr size_t kStatementSize = 1024;
constexpr int kUpdateBufferSize = 512;
// With kPollsPerKeepalive of 5, the notify thread sends a keepalive about once a second (5 × 200
// ms plus the time of each read).
constexpr int kPollMs = 200;
constexpr int kPollsPerKeepalive = 5;
constexpr int kReconnectPauseMs = 1000;
// A certificate chain in PEM is a few kilobytes; anything past this is not one.
constexpr size_t kMaxChainBytes = 256 * 1024;

// Type bytes in the first byte of an update datagram; handleUpdate drops any other value.
constexpr uint8_t kEventNotification = 253;
constexpr uint8_t kEventStatus = 254;
// One type byte followed by a 16-bit big-endian payload length.
constexpr size_t kEventHeader = 3;

// Releases a decoded reply whatever path a call leaves by.
struct ResultGuard {
    // Filled by remoteCall; freed only when sent is true, so a call that never got an answer frees
    // nothing.
    tinydb_query_result result;
    bool sent = false;
    ~ResultGuard()
    {
        if (sent) tinydb_free_result(&result);
    }
};

// Clears every field before setting the engine status, so a failed read never passes on stale
// server, user or cipher text.
void zeroStatus(vpncmgr::IVpnClientCtrl::Status* status, vpncmgr::IVpnClientCtrl::Status::EngineStatus value)
{
    std::memset(status, 0, sizeof *status);
    status->status = value;
}

} // namespace

// A function-local static, so every RpcClient in the process takes the same lock for its
// statements and reconnects.
RVMutex& RpcClient::getMutex()
{
    static RVMutex mutex;
    return mutex;
}

RpcClient::RpcClient(uint16_t port, vpncmgr::Logs* logs, int32_t applicationId, const std::string& address)
    : applicationId(applicationId), address(address), logs(logs)
{
    // The port arrives in network byte order and is written as decimal host-order text for
    // tinydb_open; eight bytes hold the five digits of 65535 plus the terminator.
    zanto::utils::snprintfx(portText, sizeof portText, "%u", static_cast<unsigned>(ntohs(port)));
    logs->logdbg(kRpcEvent, "TinyDB RPC Client started.");
}

RpcClient::~RpcClient()
{
    // The threads must not outlive the client, even when its owner forgot deleteVCC.
    deleteVCC();
    logs->logdbg(kRpcEvent, "TinyDB RPC Client stopped.");
}

// ---------------------------------------------------------------------------------------------
// Connection

void RpcClient::connectFirst(const std::string& userName, bool ownerEligible)
{
    // The first connection attempt is made under the statement lock, like every later reconnect.
    zanto::tiny::ZCommonGuard<RVMutex> guard(getMutex());
    if (!tinydbConnect(userName, ownerEligible)) startReconnectThread();
}

void RpcClient::deleteVCC()
{
    // Without a controller there is nothing to tear down, so a later call from the destructor
    // after an explicit deleteVCC does nothing.
    if (!controller) return;
    tinydbDisconnect();
    delete controller;
    controller = nullptr;
}

bool RpcClient::tinydbConnect(const std::string& userName, bool ownerEligible)
{
    // When reconnecting over an old client, the notify thread is stopped before the socket closes
    // so it never polls a closed client. The flag is then set back so that the new thread started
    // below runs.
    if (dbClient) {
        notifyRunning = false;
        joinNotifyThread();
        notifyRunning = true;
        closeConnection();
    }
    state = Connecting;

    // The service on this machine is root's and identified by that (the library checks it);
    // a remote service (svc.ip) is pinned at first sight and a changed certificate refused.
    auto trust = [](const std::string& stored, const std::string&, const std::string&, uint16_t,
                    const std::string&) { return stored.empty(); };
    int sysError = 0;
    // A nonzero result leaves dbClient undefined, so it is reset before anything else can use it.
    const int opened = tinydb_open(&dbClient, address.c_str(), portText, &sysError, trust, nullptr,
                                   kSocketTimeoutSeconds);
    if (opened != 0) {
        logs->logdbg(kRpcEvent, "TinyDB RPC Client connection failed: %d.", opened);
        dbClient = nullptr;
        state = Lost;
        return false;
    }
    // Both failures after a successful open close the socket, so a Lost client never keeps a
    // half-set-up connection.
    if (!tinydbSendInit(userName, ownerEligible)) {
        closeConnection();
        state = Lost;
        return false;
    }
    if (!startNotifyThread()) {
        logs->logerr(kModule, "Cannot create notify thread.");
        closeConnection();
        state = Lost;
        return false;
    }
    state = Connected;
    return true;
}

bool RpcClient::tinydbSendInit(const std::string& userName, bool ownerEligible)
{
    uint32_t rights = 0;
    int version = 0, appId = 0, major = 0, minor = 0;
    // The last argument marks a request that the service treat this user as eligible to own the
    // connection; an empty string asks for nothing.
    const int result = tinydb_authenticate(dbClient, userName.c_str(), "", &rights, &version, &appId, &major, &minor,
                                           ownerEligible ? "ownerEligible" : "", 1);
    if (result != 0) {
        logs->logerr(kModule, "Authenticate failed.");
        return false;
    }
    // The service must report the same application id and exactly API 0.8; any difference refuses
    // the connection rather than risking misread rows.
    if (appId != applicationId || major != kApiMajor || minor != kApiMinor) {
        logs->logerr(kModule,
                     "Mismatch in server's and client's RPC api versions (server(%d) v%d.%d / client(%d) v%d.%d)",
                     appId, major, minor, applicationId, kApiMajor, kApiMinor);
        return false;
    }
    logs->logdbg(kRpcEvent, "TinyDB RPC Client v%d.%d connected.", kApiMajor, kApiMinor);
    return true;
}

void RpcClient::tinydbDisconnect()
{
    logs->logdbg(kRpcEvent, "TinyDB RPC Client disconnecting.");
    {
        // Under the lock: a statement failing at this moment (it holds the lock) would
        // otherwise ask for reconnecting again after this, and the reconnect thread never ends.
        zanto::tiny::ZCommonGuard<RVMutex> guard(getMutex());
        reconnectWanted = false;
        state = Closing;
    }
    // This first wake releases a reconnect thread sleeping between attempts, so the join below
    // returns within one attempt rather than one pause.
    wakePauses();
    // The reconnect thread is joined before the notify thread stops, because a reconnect still in
    // progress would restart the notify thread inside tinydbConnect.
    if (reconnectThread) {
        zanto::tiny::waitForThreadClose(reconnectThread);
        reconnectThread = pthread_t{};
    }
    notifyRunning = false;
    // The second wake releases the notify thread's 200 ms pause now that notifyRunning is false.
    wakePauses();
    joinNotifyThread();
    closeConnection();
    state = Idle;
    logs->logdbg(kRpcEvent, "TinyDB RPC Client disconnected.");
}

void RpcClient::closeConnection()
{
    if (dbClient) tinydb_close(dbClient);
    dbClient = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Threads

bool RpcClient::startReconnectThread()
{
    // Never two at once: a running one goes on trying; a finished one is joined first.
    if (reconnectActive) return true;
    // Only a thread that has already cleared reconnectActive reaches this join, so it returns
    // without waiting on a live retry loop.
    if (reconnectThread) {
        zanto::tiny::waitForThreadClose(reconnectThread);
        reconnectThread = pthread_t{};
    }
    reconnectWanted = true;
    // Set before the thread starts so a second failing statement in between sees it active and
    // starts no other.
    reconnectActive = true;
    if (!zanto::tiny::createThread(&RpcClient::reconnectThreadMain, this, &reconnectThread,
                                   zanto::tiny::threadNameAttr("vpnrpc::reconnect"))) {
        reconnectActive = false;
        reconnectThread = pthread_t{};
        return false;
    }
    return true;
}

bool RpcClient::startNotifyThread()
{
    if (!zanto::tiny::createThread(&RpcClient::notifyThreadMain, this, &notifyThread,
                                   zanto::tiny::threadNameAttr("vpnrpc::notify"))) {
        notifyThread = pthread_t{};
        return false;
    }
    return true;
}

void RpcClient::joinNotifyThread()
{
    if (!notifyThread) return;
    zanto::tiny::waitForThreadClose(notifyThread);
    notifyThread = pthread_t{};
}

void RpcClient::notifyThreadMain(void* self)
{
    static_cast<RpcClient*>(self)->notify_thread();
}

void RpcClient::reconnectThreadMain(void* self)
{
    static_cast<RpcClient*>(self)->reconnect_thread();
}

void RpcClient::wakePauses()
{
    // The lock, taken after the flag changed, waits for a pause that has just found the flag
    // unchanged to be asleep, so the notification cannot fall between its check and its sleep.
    { std::lock_guard<std::mutex> lock(wakeMutex); }
    wake.notify_all();
}

bool RpcClient::pause(int ms, const std::atomic<bool>& running)
{
    std::unique_lock<std::mutex> lock(wakeMutex);
    // Returns early as soon as the watched flag turns false; the result tells the loop whether to
    // go on.
    wake.wait_for(lock, std::chrono::milliseconds(ms), [&] { return !running.load(); });
    return running.load();
}

void RpcClient::notify_thread()
{
    int polls = 0;
    bool resendFailing = false;
    while (notifyRunning) {
        uint8_t buffer[kUpdateBufferSize];
        // In and out: the buffer's capacity going in, and the datagram's length coming out, with 0
        // when nothing was waiting.
        int length = sizeof buffer;
        if (tinydb_getupdatedata(dbClient, buffer, &length) != 0) {
            logs->logerr(kModule, "Failed to read update data.");
        } else if (length > 0) {
            try {
                handleUpdate(buffer, static_cast<size_t>(length));
            } catch (const std::exception& e) {
                logs->logdbg(kRpcEvent, "TinyDB RPC Client notify: %s.", e.what());
            }
        }
        if (!pause(kPollMs, notifyRunning)) break;
        if (++polls == kPollsPerKeepalive) {
            polls = 0;
            // A reconnect holds the lock while it waits for this thread: never wait for it here.
            if (getMutex().tryLock()) {
                bool answered = false;
                if (notifyRunning) {
                    ResultGuard call;
                    call.sent = answered = remoteCall("select keepalive()", &call.result);
                }
                getMutex().unlock();
                // The first registration may have been dropped (a flood of the service's update
                // port): sent again until an update shows it arrived. Only right after an answer:
                // one sent after the session ended could be read for the slot's next session.
                if (answered) {
                    int sysError = 0;
                    const bool resent = tinydb_repeat_registration(dbClient, &sysError) == 0;
                    // resendFailing keeps a run of failed resends to one log line until a resend
                    // succeeds again.
                    if (!resent && !resendFailing)
                        logs->logdbg(kRpcEvent,
                                     "TinyDB RPC Client cannot send its update registration again (%s); retrying.",
                                     std::strerror(sysError));
                    resendFailing = !resent;
                }
            }
        }
    }
}

void RpcClient::handleUpdate(const uint8_t* data, size_t length)
{
    if (length < kEventHeader) {
        logs->logdbg(kRpcEvent, "TinyDB RPC Client update packet with bad length(%d).", static_cast<int>(length));
        return;
    }
    switch (data[0]) {
    case kEventNotification: {
        // The text ends at the payload's end (or an earlier zero byte).
        const char* text = reinterpret_cast<const char*>(data + kEventHeader);
        // strnlen stops at the payload's end, so a text without a terminator is still read within
        // the datagram.
        const std::string notification(text, strnlen(text, length - kEventHeader));
        logs->logdbg(kRpcEvent, "TinyDB RPC Client received notification packet (%s).", notification.c_str());
        if (controller) controller->notification(notification.c_str());
        return;
    }
    case kEventStatus: {
        // The two header bytes form the payload length, for example 0x01 0x20 giving 288.
        const size_t declared = (static_cast<size_t>(data[1]) << 8) | data[2];
        using Decoder = vpncmgr::IVpnClientCtrl::StatusDecoder;
        // The declared length must match the decoder's fixed size, and the datagram must hold that
        // many bytes after the header.
        if (declared != Decoder::StatusSafe::size || length < kEventHeader + declared) {
            logs->logdbg(kRpcEvent, "TinyDB RPC Client received update packet with bad status length (%d).",
                         static_cast<int>(declared));
            return;
        }
        Decoder::StatusSafe safe;
        std::memcpy(safe.bytes, data + kEventHeader, sizeof safe.bytes);
        Status status;
        Decoder::fromNetwork(&status, &safe);
        logs->logdbg(kRpcEvent, "TinyDB RPC Client received status packet (%s, err: %d).",
                     vpncmgr::IVpnClientCtrl::decodeStatus(status.status), static_cast<int>(status.errorCode));
        if (controller) controller->statusChanged(&status);
        return;
    }
    default:
        logs->logdbg(kRpcEvent, "TinyDB RPC Client received bad update packet.");
        return;
    }
}

void RpcClient::reconnect_thread()
{
    Status lost;
    // The controller first hears of the loss as an RPC error status before any retry.
    zeroStatus(&lost, Status::ES_RpcError);
    if (controller) controller->statusChanged(&lost);

    for (;;) {
        {
            zanto::tiny::ZCommonGuard<RVMutex> guard(getMutex());
            if (!reconnectWanted) break;
            // Each attempt uses the controller's current user name and owner eligibility. Without
            // a controller, the loop only waits until reconnectWanted is cleared.
            if (controller && tinydbConnect(controller->getUserName(), controller->isOwnerEligible())) {
                Status fresh;
                // A status read proves the new connection answers; the status is also what the
                // controller is given in place of the error.
                const int result = getStatus(&fresh, nullptr);
                if (result == 0) {
                    controller->statusChanged(&fresh);
                    break;
                }
                // The connection failed again at once: keep trying.
            }
        }
        if (!pause(kReconnectPauseMs, reconnectWanted)) break;
    }
    // Cleared last so that startReconnectThread can join this finished thread and start another.
    reconnectActive = false;
}

// ---------------------------------------------------------------------------------------------
// Statements

bool RpcClient::remoteCall(const char* statement, tinydb_query_result* result)
{
    zanto::tiny::ZCommonGuard<RVMutex> guard(getMutex());
    // A Lost, Connecting or Closing client refuses statements at once rather than touching a
    // socket that is being replaced.
    if (state != Connected) return false;
    if (tinydb_send_query(dbClient, statement, result) == 0) return true;

    logs->logdbg(kRpcEvent, "TinyDB RPC Client connection lost.");
    state = Lost;
    reconnectWanted = true;
    if (!startReconnectThread()) {
        logs->logerr(kModule, "Cannot create reconnect thread.");
        // With no thread to restore the connection, the state goes back to Connected so later
        // statements try the socket again rather than being refused forever.
        state = Connected;
    }
    return false;
}

int RpcClient::queryCall(const char* format, ...)
{
    char statement[kStatementSize];
    va_list args;
    va_start(args, format);
    const int length = zanto::utils::vsnprintfx(statement, sizeof statement, format, args);
    va_end(args);
    // A formatted length of 1023 or more is refused, so a statement is sent only with at least one
    // byte of the 1024 to spare.
    if (length >= static_cast<int>(kStatementSize) - 1) {
        logs->logdbg(kRpcEvent, "TinyDB RPC Client: Query is too long (queryCall_v)");
        return 1;
    }
    ResultGuard call;
    call.sent = remoteCall(statement, &call.result);
    // 2 stands for no answer or an unreadable one; 1 for a statement too long; any other value is
    // the service's first integer.
    if (!call.sent) return 2;
    int32_t value = 0;
    if (call.result.rowCount == 0 || !readInt(&call.result, 0, 0, value)) return 2;
    return value;
}

bool RpcClient::readInt(tinydb_query_result* result, int row, int column, int32_t& value)
{
    int length = sizeof value;
    // The column must hold exactly a 32-bit value; any other length counts as failure.
    if (tinydb_read_result(result, row, column, &value, &length) != 0 || length != sizeof value) {
        logs->logdbg(kRpcEvent, "TinyDB RPC Client read int result failed.");
        return false;
    }
    return true;
}

bool RpcClient::readText(tinydb_query_result* result, int row, int column, char* buffer, int size)
{
    int length = size;
    if (tinydb_read_result(result, row, column, buffer, &length) != 0) {
        logs->logdbg(kRpcEvent, "TinyDB RPC Client read char * result failed.");
        return false;
    }
    // The terminator goes right after the text, or on the last byte when the text fills the
    // buffer. For example, size 32 and length 5 put it at buffer[5].
    buffer[length < size ? length : size - 1] = '\0';
    return true;
}

bool RpcClient::getCertFromResult(vpn::CertVector** chain, tinydb_query_result* result, int firstRow)
{
    *chain = nullptr;
    // Row 0 holds the result code, so at least two rows are needed for any certificate line.
    if (result->rowCount <= 1) {
        logs->logdbg(kRpcEvent, "TinyDB RPC Client read cert result failed. Certificate in result not found");
        return false;
    }
    std::unique_ptr<BIO, decltype(&BIO_free)> pem(BIO_new(BIO_s_mem()), &BIO_free);
    size_t total = 0;
    // Each row is one PEM line: column 0 its length, column 1 its text with a terminator. Hence
    // length must equal stated + 1, and only stated bytes go to the memory BIO.
    for (int row = firstRow; row < static_cast<int>(result->rowCount); ++row) {
        const char* failure = nullptr;
        int32_t stated = 0;
        char line[128];
        int length = sizeof line;
        if (!readInt(result, row, 0, stated))
            failure = " Read of dataLength failed";
        else if (tinydb_read_result(result, row, 1, line, &length) != 0)
            failure = " Read of data failed";
        else if (stated < 0 || length != stated + 1 || total + static_cast<size_t>(stated) > kMaxChainBytes)
            failure = " Data length mismatch";
        else if (!pem || BIO_write(pem.get(), line, stated) != stated)
            failure = " BIO write failed";
        if (failure) {
            logs->logdbg(kRpcEvent, "TinyDB RPC Client read cert result failed at position %d.%s", row, failure);
            return false;
        }
        // The total counts only the bytes written, so the 256 KiB cap applies to the whole chain,
        // not to one line.
        total += static_cast<size_t>(stated);
    }

    auto certificates = std::make_unique<vpn::CertVector>();
    // Reads certificates until the BIO holds no further one, so a chain keeps the order in which
    // the service sent it.
    while (X509* certificate = PEM_read_bio_X509(pem.get(), nullptr, nullptr, nullptr))
        certificates->push_back(certificate);
    if (certificates->empty()) {
        logs->logdbg(kRpcEvent, "TinyDB RPC Client read cert result failed. PEM read failed");
        return false;
    }
    *chain = certificates.release();
    return true;
}

// ---------------------------------------------------------------------------------------------
// Worker operations

int RpcClient::notifyVCC(const char* text, bool broadcast)
{
    logs->logdbg(kRpcEvent, "TinyDB RPC Client: NotifyVCC called.");
    std::string safe;
    // A null text is sent as an empty one, and the text is escaped because it goes inside double
    // quotes.
    makeSafeString(safe, text ? text : "");
    return queryCall("select notifyVCC(\"%s\", %d)", safe.c_str(), broadcast ? 1 : 0);
}

int RpcClient::reloadConfig()
{
    logs->logdbg(kRpcEvent, "TinyDB RPC Client: ReloadConfig called.");
    return queryCall("select reloadConfig()");
}

int RpcClient::getServerCertificate(vpn::CertVector** chain, uint32_t vpnId, const vpncmgr::VpnClientCtrl*)
{
    logs->logdbg(kRpcEvent, "TinyDB RPC Client: GetServerCertificate called.");
    *chain = nullptr;
    char statement[kStatementSize];
    // The id is formatted here rather than through queryCall because the reply carries certificate
    // rows after the code.
    zanto::utils::snprintfx(statement, sizeof statement, "select getServerCertificate(%d)", static_cast<int>(vpnId));
    ResultGuard call;
    call.sent = remoteCall(statement, &call.result);
    if (!call.sent) return 2;
    int32_t code = 0;
    if (call.result.rowCount == 0 || !readInt(&call.result, 0, 0, code)) return 2;
    // A nonzero service code is passed through as it is, and no chain is read.
    if (code != 0) return code;
    return getCertFromResult(chain, &call.result, 1) ? 0 : 2;
}

int RpcClient::acceptCertificate(uint32_t vpnId, CertAction action, const vpncmgr::VpnClientCtrl*)
{
    logs->logdbg(kRpcEvent, "TinyDB RPC Client: AcceptCertificate called.");
    // Any action other than CA_ALLOW is sent as 0.
    return queryCall("select acceptCertificate(%d, %d)", static_cast<int>(vpnId), action == vpncmgr::IVpnClientCtrl::CA_ALLOW ? 1 : 0);
}

int RpcClient::getStatus(Status* status, const vpncmgr::VpnClientCtrl*)
{
    logs->logdbg(kRpcEvent, "TinyDB RPC Client: GetStatus called.");
    Status read;
    std::memset(&read, 0, sizeof read);
    // Rows 0 to 10 hold integers in column 0, with row 0 the result code; rows 0 to 2 also hold
    // server, user and cipher in column 1.
    int32_t values[11] = {};
    bool ok = false;
    {
        ResultGuard call;
        call.sent = remoteCall("select getStatus()", &call.result);
        ok = call.sent;
        for (int row = 0; ok && row < 11; ++row)
            ok = readInt(&call.result, row, 0, values[row]);
        ok = ok && readText(&call.result, 0, 1, read.server, sizeof read.server) &&
             readText(&call.result, 1, 1, read.user, sizeof read.user) &&
             readText(&call.result, 2, 1, read.cipher, sizeof read.cipher);
    }
    if (!ok) {
        // On any failure the caller gets a zeroed status marked ES_RpcError, never a partly filled
        // one.
        zeroStatus(status, Status::ES_RpcError);
        return 2;
    }
    read.vpnId = static_cast<uint32_t>(values[1]);
    read.status = static_cast<Status::EngineStatus>(values[2]);
    read.errorCode = static_cast<uint32_t>(values[3]);
    // The service sends the port as a plain integer; the status keeps it in network byte order.
    read.port = htons(static_cast<uint16_t>(values[4]));
    read.isOwner = values[5] != 0;
    read.persistent = values[6] != 0;
    read.sameUserAsOwner = values[7] != 0;
    read.safeLan = values[8] != 0;
    read.connectedSince = static_cast<uint32_t>(values[9]);
    read.totpRequired = values[10] != 0;
    *status = read;
    // The fields are copied out only after every read succeeded, and the service's own code is
    // returned.
    return values[0];
}

int RpcClient::disconnect(uint32_t vpnId, bool persistent)
{
    logs->logdbg(kRpcEvent, "TinyDB RPC Client: Disconnect called.");
    return queryCall("select disconnect(%d, %d)", static_cast<int>(vpnId), persistent ? 1 : 0);
}

int RpcClient::connect(uint32_t* vpnId, const std::string& server, const std::string& user,
                       const std::string& password, bool persistent, const vpncmgr::VpnClientCtrl*)
{
    logs->logdbg(kRpcEvent, "TinyDB RPC Client: Connect called.");
    std::string safeServer, safeUser, safePassword;
    makeSafeString(safeServer, server);
    makeSafeString(safeUser, user);
    makeSafeString(safePassword, password);
    char statement[kStatementSize];
    const int length = zanto::utils::snprintfx(statement, sizeof statement, "select connect(\"%s\", \"%s\", \"%s\", %d)",
                                               safeServer.c_str(), safeUser.c_str(), safePassword.c_str(),
                                               persistent ? 1 : 0);
    // The escaped password copy is wiped right after formatting, and the statement after sending
    // or on refusal.
    explicit_bzero(safePassword.data(), safePassword.size());
    if (length >= static_cast<int>(kStatementSize) - 1) {
        explicit_bzero(statement, sizeof statement);
        logs->logdbg(kRpcEvent, "TinyDB RPC Client: Query is too long (connect)");
        return 1;
    }
    ResultGuard call;
    call.sent = remoteCall(statement, &call.result);
    explicit_bzero(statement, sizeof statement);
    if (!call.sent) return 2;
    int32_t code = 0, id = 0;
    // Row 0 holds the service's code in column 0 and the new connection's id in column 1.
    if (call.result.rowCount == 0 || !readInt(&call.result, 0, 0, code) || !readInt(&call.result, 0, 1, id)) return 2;
    if (vpnId) *vpnId = static_cast<uint32_t>(id);
    return code;
}

int RpcClient::detectRemoteCertificate(vpncmgr::DetectionPtr& detection, const std::string& host, uint16_t port,
                                       const vpncmgr::VpnClientCtrl*)
{
    logs->logdbg(kRpcEvent, "TinyDB RPC Client: DetectRemoteCertificate called.");
    // Each call replaces any earlier detection context with a fresh one for this host and port.
    detection.reset(new vpncmgr::DetectCertificateContext(host, port));
    // The host goes quoted and escaped: the service strips the quotes.
    std::string safeHost;
    makeSafeString(safeHost, host);
    return queryCall("select detectRemoteCertificate(\"%s\", %u)", safeHost.c_str(),
                     static_cast<unsigned>(ntohs(port)));
}

int RpcClient::getDetectedRemoteCertificate(vpncmgr::DetectCertificateContext::Status& status,
                                            vpn::CertVector** chain, const vpncmgr::DetectionPtr& detection)
{
    logs->logdbg(kRpcEvent, "TinyDB RPC Client: GetDetectedRemoteCertificate called.");
    *chain = nullptr;
    // A local context whose state is already nonzero answers from its own status and chain without
    // asking the service.
    if (detection) {
        status = detection->getStatus();
        detection->getCert(chain);
        if (status.state != 0) return 0;
    }
    ResultGuard call;
    call.sent = remoteCall("select getDetectedRemoteCertificate()", &call.result);
    if (!call.sent) return 2;
    int32_t code = 0, state = 0, error = 0;
    if (call.result.rowCount == 0 || !readInt(&call.result, 0, 0, code)) return 2;
    if (code != 0) return code;
    // Rows 1 and 2 hold the detection state and error; certificate lines follow from row 3, read
    // only when the state is 1.
    if (!readInt(&call.result, 1, 0, state) || !readInt(&call.result, 2, 0, error)) return 2;
    status.state = static_cast<uint32_t>(state);
    status.error = error;
    if (state == 0) return code;

    vpn::CertVector* loaded = nullptr;
    if (state == 1) {
        if (!getCertFromResult(&loaded, &call.result, 3)) return 2;
    }
    if (detection) {
        // The chain handed back to the caller comes from the context, not from loaded, which is
        // freed just below.
        detection->setCert(loaded, error);
        detection->getCert(chain);
    }
    vpn::certVectorFree(loaded);
    return code;
}

int RpcClient::getVersion(std::string& driver, std::string& product)
{
    logs->logdbg(kRpcEvent, "TinyDB RPC Client: GetVersion called.");
    ResultGuard call;
    call.sent = remoteCall("select getVersion()", &call.result);
    if (!call.sent) return 2;
    int32_t code = 0;
    char adapter[32], version[32];
    // Row 0 gives the code and the driver text in column 1; row 1 column 1 gives the product
    // version. Both are cut to 31 characters.
    if (!readInt(&call.result, 0, 0, code) || !readText(&call.result, 0, 1, adapter, sizeof adapter) ||
        !readText(&call.result, 1, 1, version, sizeof version))
        return 2;
    driver = adapter;
    product = version;
    return code;
}

int RpcClient::getTotpVerifyUrl(std::string& url)
{
    logs->logdbg(kRpcEvent, "TinyDB RPC Client: GetTotpVerifyUrl called.");
    ResultGuard call;
    call.sent = remoteCall("select getTotpVerifyUrl()", &call.result);
    if (!call.sent) return 2;
    int32_t code = 0;
    char text[256];
    // The address text is cut to 255 characters by readText.
    if (!readInt(&call.result, 0, 0, code) || !readText(&call.result, 0, 1, text, sizeof text)) return 2;
    url = text;
    return code;
}

} // namespace vpncrpc
