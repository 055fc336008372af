// One client slot's thread, in the order a connection lives:
//   1. TLS accept, bounded with the login by the handshake time-out;
//   2. the login exchange (authenticate, plain login);
//   3. with a session: the slot index, the session start, then one request after another;
//   4. the end: close, the session's end, the slot queued for clean-up.
// Every failed login and protocol error pauses 2 s before the close; a stopping server cuts
// the pause short.
#include "tinydb/client_handler.h"

#include "tinydb/result_set.h"
#include "tinydb/result_writer.h"
#include "tinydb/sql_handler.h"
#include "tinydb/sql_log_text.h"
#include "tinydb/tinydb_codes.h"
#include "tinydb/tinydb_global.h"
#include "tinydb/tinydb_server_core.h"
#include "tinydb/wire_messages.h"
#include "utils/thread/zclock.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <new>
#include <openssl/crypto.h>
#include <pwd.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace zanto::tinydb {
namespace {

using wire::ByteSink;

// Login results.
constexpr int kLoginSession = 1;
// Returned when the chosen method asks for no session; the connection then ends after the login
// exchange.
constexpr int kLoginNoSession = 2;
// Codes from 64 up are failures, and handleRequest passes them to logFailure.
constexpr int kLoginRefused = 64;
constexpr int kLoginSocketFailed = 65;
constexpr int kLoginTimedOut = 66;
constexpr int kLoginProtocolError = 67;
constexpr int kLoginServerStopping = 68;

// Log categories passed as the first argument of tinydb_log and tinydb_logf.
constexpr int kLogProgress = 4;
constexpr int kLogQueryText = 8;
constexpr int kLogViolation = 32;
// How long closeAfterReply lingers after an over-long query text has been refused.
constexpr int kLingerAfterRefusalMs = 1000;

// An optional hook called with the slot index before the descriptor is opened. It is atomic
// because setBeforeDescriptorTakenHook may run on another thread.
std::atomic<void (*)(int)> beforeDescriptorTaken{nullptr};

// The login code of a socket result.
int authSockOp(TinydbServerSocket::Result result)
{
    switch (result) {
    case TinydbServerSocket::Done:
        // Success maps to 1, the value authFunc also uses for success, and equal to kLoginSession.
        return 1;
    case TinydbServerSocket::Stopping:
        return kLoginServerStopping;
    case TinydbServerSocket::DeadlinePassed:
        return kLoginTimedOut;
    default:
        return kLoginSocketFailed;
    }
}

// "a.b.c.d:port" of an address and port in network order.
std::string endpoint(uint32_t address, uint16_t port)
{
    // The address bytes are read in memory order; network order puts the first octet first. The
    // port is converted with ntohs, so port 0x1f90 prints as 8080.
    const auto* b = reinterpret_cast<const uint8_t*>(&address);
    return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
           std::to_string(b[3]) + ":" + std::to_string(ntohs(port));
}

// Reply bytes go to the slot's socket; the socket's own buffer decides the TLS records, so
// the codec's flush points cost nothing here and the reply leaves in one piece.
class SocketSink : public ByteSink {
public:
    explicit SocketSink(TinydbServerSocket& socket) : socket_(socket) {}
    // flush is not overridden, so the codec's flushes return true; the connection flushes the
    // socket itself.
    bool write(const void* data, size_t length) override { return socket_.write(data, length); }

private:
    TinydbServerSocket& socket_;
};

} // namespace

// The life of one connection on its slot's thread.
class ClientConnection {
public:
    // The connection holds references to the server and the slot, so it must not outlive either;
    // it lives on the slot's thread only.
    ClientConnection(TinydbServer& server, TinydbClientHandler& slot, int index)
        : server_(server), slot_(slot), socket_(slot.socket_), index_(index)
    {
    }

    void handleRequest(int fd);

private:
    int authenticate();
    int authFunc(uint32_t& rights);
    bool handleSqlQuery(const uint8_t (&headerBytes)[wire::kRequestHeaderSize]);
    void requestLoop();
    void logFailure(int code);

    // Each read is passed the server's running flag, so a stopping server can end a blocked read.
    TinydbServerSocket::Result read(void* buffer, size_t n) { return socket_.read(buffer, n, server_.running()); }
    bool writeByte(uint8_t value) { return socket_.write(&value, 1); }
    const char* user() const { return slot_.session_.userName; }
    std::string peer() const { return endpoint(slot_.session_.peerAddress, slot_.session_.peerPort); }
    std::string local() const { return endpoint(slot_.session_.localAddress, slot_.session_.localPort); }

    TinydbServer& server_;
    TinydbClientHandler& slot_;
    TinydbServerSocket& socket_;
    int index_;
};

void ClientConnection::handleRequest(int fd)
{
    const startupParamsAdv& params = server_.params();
    if (auto hook = beforeDescriptorTaken.load())
        hook(index_);
    const uint64_t start = zanto::tiny::getMs64();
    int code;
    // The socket is opened in two steps: first the descriptor with the I/O period, then the
    // handshake bounded from start. On failure the cause is picked in this order: a stopping
    // server, then elapsed time at or over a non-negative time-out, then a plain socket failure.
    if (!socket_.open(fd, server_.ioPeriodMs()) || !socket_.open(start, params.handshakeTimeout)) {
        if (!server_.running().load())
            code = kLoginServerStopping;
        else if (params.handshakeTimeout >= 0 &&
                 zanto::tiny::getMs64() - start >= static_cast<uint64_t>(params.handshakeTimeout))
            code = kLoginTimedOut;
        else
            code = kLoginSocketFailed;
    } else {
        // The same deadline now bounds the login exchange as well as the handshake.
        socket_.setDeadline(start, params.handshakeTimeout);
        sockaddr_in address{};
        if (socket_.localAddress(address)) {
            // Session fields are written under the slot mutex because sessionCopy() and
            // localAddress() read them from other threads.
            std::lock_guard<std::recursive_mutex> lock(slot_.mutex_);
            slot_.session_.localAddress = address.sin_addr.s_addr;
            slot_.session_.localPort = address.sin_port;
        }
        tinydb_logf(kLogProgress, "",
                    "New client connected from %s to %s. Session with ID %d established.\n", peer().c_str(),
                    local().c_str(), static_cast<int>(slot_.session_.sessionId));
        code = authenticate();
    }

    if (code == kLoginSession) {
        tinydb_logf(kLogProgress, user(),
                    "Client successfully authenticated: username=%s, rights=%04x, client description=%s, session ID=%u\n",
                    user(), slot_.session_.rights, slot_.session_.description, slot_.session_.sessionId);
        // The deadline is lifted before the index goes out, so requests are not bound by the
        // handshake time.
        socket_.clearDeadline();
        // The index goes out as a 4-byte big-endian word; slot 5, for example, is sent as 00 00 00
        // 05.
        uint8_t indexBytes[wire::kSlotIndexSize] = {0, 0, 0, static_cast<uint8_t>(index_)};
        if (!socket_.write(indexBytes, sizeof(indexBytes)) || !socket_.flush()) {
            tinydb_log(kLogProgress, user(), "Disconnecting client, failed to send session ID to client");
        } else {
            // The session starts only after the client has its index.
            server_.startSession(index_);
            requestLoop();
        }
    } else if (code == kLoginNoSession) {
        // A login without a session has its answers already written and only needs them pushed out
        // before the close.
        if (!socket_.flush())
            tinydb_logf(kLogProgress, user(), "Failed to flush data to SSL socket for client with session ID %d.\n",
                        static_cast<int>(slot_.session_.sessionId));
    } else {
        logFailure(code);
    }

    // Every path ends here: the deadline is cleared, the socket closed, the end logged, and
    // clientStop handed the slot.
    socket_.clearDeadline();
    socket_.doClose();
    tinydb_logf(kLogProgress, user(),
                "Client \"%s\" (description: \"%s\") with %x rights which was connected from %s to %s was disconnected. "
                "Session had ID %d .\n",
                user(), slot_.session_.description, slot_.session_.rights, peer().c_str(), local().c_str(),
                static_cast<int>(slot_.session_.sessionId));
    server_.clientStop(index_);
}

void ClientConnection::logFailure(int code)
{
    const unsigned id = slot_.session_.sessionId;
    // A time-out gets only its log line: no flush and no pause.
    if (code == kLoginTimedOut) {
        tinydb_logf(kLogViolation, user(),
                    "Authentication failed, because operation timeout expired! Peer was connected from %s to %s. "
                    "Session with ID %u not established.\n",
                    peer().c_str(), local().c_str(), id);
        return;
    }
    if (code == kLoginServerStopping) {
        tinydb_logf(kLogProgress, user(),
                    "Can't authenticate user \"%s\" (description: \"%s\") with %x rights which is connected from %s "
                    "to %s. Session ID: %u. The server was shut down before the operation finished.\n",
                    user(), slot_.session_.description, slot_.session_.rights, peer().c_str(), local().c_str(), id);
        return; // the pause would only delay the stop
    }
    if (code == kLoginSocketFailed || code == kLoginProtocolError) {
        // The user name is filled only once authFunc accepted a login, so a name shows when a
        // later step such as the description read failed.
        if (user()[0])
            tinydb_logf(kLogViolation, user(),
                        "Protocol violation: network error, client failure, wrong client or client doesn't trust us. "
                        "Peer with username \"%s\" and description \"%s\" was connected from %s to %s. Session with "
                        "ID %u not established.\n",
                        user(), slot_.session_.description, peer().c_str(), local().c_str(), id);
        else
            tinydb_logf(kLogViolation, user(),
                        "Protocol violation: network error, client failure, wrong client or client doesn't trust us. "
                        "Peer was connected from %s to %s. Session with ID %u not established.\n",
                        peer().c_str(), local().c_str(), id);
    }
    // Refused logins and protocol errors also reach this line and the pause below.
    tinydb_logf(kLogProgress, user(), "Cannot authenticate client: failed credentials (code %d)", code);
    socket_.flush();
    // The pause's result is not checked: a stop merely ends it early, and the close follows either
    // way.
    server_.pause(wire::kLoginFailurePauseMs);
}

int ClientConnection::authenticate()
{
    // Stays a protocol error until a login succeeds, so a description sent before any login
    // returns this.
    int loginResult = kLoginProtocolError;
    int steps = 0;
    for (;;) {
        uint8_t command = 0;
        auto got = read(&command, 1);
        if (got != TinydbServerSocket::Done)
            return authSockOp(got);
        switch (command) {
        // Only the plain method is offered, followed by the list-end marker.
        case wire::kCommandListMethods:
            writeByte(wire::kMethodPlain);
            writeByte(wire::kMethodListEnd);
            break;
        case wire::kCommandChooseMethod: {
            uint8_t method = 0;
            got = read(&method, 1);
            if (got != TinydbServerSocket::Done)
                return authSockOp(got);
            // A refused method does not end the exchange; the client may choose again within the
            // step limit.
            if (!wire::isPlainMethod(method)) {
                writeByte(wire::kAnswerRefused);
                break;
            }
            writeByte(wire::kAnswerAccepted);
            uint32_t rights = 0;
            int answer = authFunc(rights);
            if (answer == kLoginSocketFailed || answer == kLoginTimedOut || answer == kLoginServerStopping)
                return answer;
            // A refused or malformed login ends the exchange, but only after the 2 s pause.
            if (answer != 1) {
                // A refused login costs the client 2 s before it learns of it.
                socket_.flush();
                // pause returns false when the server stops during it.
                if (!server_.pause(wire::kLoginFailurePauseMs))
                    return kLoginServerStopping;
                writeByte(wire::kAnswerRefused);
                socket_.flush();
                return answer;
            }
            // Whether a session follows depends on the method byte the client chose.
            loginResult = wire::wantsSession(method) ? kLoginSession : kLoginNoSession;
            writeByte(wire::kAnswerAccepted);
            SocketSink sink(socket_);
            wire::LoginAnswer login;
            login.rights = rights;
            login.version = server_.getServerVersion();
            login.appId = server_.params().appId;
            login.major = server_.params().major;
            login.minor = server_.params().minor;
            // The login answer is not flushed here; it leaves with the flush after the description
            // or after the step limit.
            wire::writeLoginAnswer(sink, login);
            break;
        }
        case wire::kCommandNoOperation:
            writeByte(wire::kMethodListEnd);
            break;
        // A description always ends the exchange, whether or not a login happened before it.
        case wire::kCommandDescription: {
            uint8_t description[wire::kDescriptionSize];
            got = read(description, sizeof(description));
            if (got != TinydbServerSocket::Done)
                return authSockOp(got);
            std::string text = wire::decodeDescription(description);
            {
                std::lock_guard<std::recursive_mutex> lock(slot_.mutex_);
                // The field is zeroed first and at most its size - 1 bytes are copied, so the
                // description always ends with a NUL.
                std::memset(slot_.session_.description, 0, sizeof(slot_.session_.description));
                std::memcpy(slot_.session_.description, text.data(),
                            std::min(text.size(), sizeof(slot_.session_.description) - 1));
            }
            bool loggedIn = loginResult == kLoginSession || loginResult == kLoginNoSession;
            writeByte(loggedIn ? wire::kAnswerAccepted : wire::kAnswerRefused);
            if (!socket_.flush())
                return kLoginSocketFailed;
            return loginResult;
        }
        default:
            writeByte(wire::kAnswerRefused);
            return kLoginProtocolError;
        }
        // The limit stops a client from keeping the exchange alive forever with list, no-op or
        // refused choose commands.
        if (++steps >= wire::kMaxLoginCommandSteps) {
            socket_.flush();
            return kLoginProtocolError;
        }
    }
}

int ClientConnection::authFunc(uint32_t& rights)
{
    // Both counted texts: u32 n (at most 1023) and n bytes; the text ends at its first NUL.
    std::string texts[2];
    // One buffer serves both texts and is cleansed afterwards because it held the password.
    char buffer[wire::kMaxLoginTextLength];
    int result = 1;
    for (auto& text : texts) {
        uint8_t lengthBytes[4];
        auto got = read(lengthBytes, sizeof(lengthBytes));
        if (got != TinydbServerSocket::Done) {
            result = authSockOp(got);
            break;
        }
        uint32_t n = wire::loadU32(lengthBytes);
        // n is checked before the read, so at most kMaxLoginTextLength bytes reach buffer.
        if (n > wire::kMaxLoginTextLength) {
            result = kLoginProtocolError;
            break;
        }
        got = read(buffer, n);
        if (got != TinydbServerSocket::Done) {
            result = authSockOp(got);
            break;
        }
        // The text ends at its first NUL, or after all n bytes when none is present.
        text.assign(buffer, strnlen(buffer, n));
    }
    // Cleansed on every path, including the early breaks above.
    OPENSSL_cleanse(buffer, sizeof(buffer));
    std::string& password = texts[1];
    // The owner check and the auth callback judge the name the session will record (cut to
    // 63 characters), so what they approve is the identity the session then carries. Handed
    // the longer name, a callback could approve one user while the session records another:
    // the user named by its first 63 characters.
    std::string userName = texts[0].substr(0, wire::kMaxSessionUserLength);

    if (result == 1) {
        // A local peer speaks only for itself: its socket's owner must be root or the named user.
        int64_t uid = slot_.peerUid.load();
        // uid values not above 0, which include root's 0, skip the owner check.
        if (uid > 0) {
            passwd entry{};
            passwd* found = nullptr;
            std::vector<char> scratch(16384);
            // A failed lookup, an unknown name or a different owner uid all refuse the login.
            if (getpwnam_r(userName.c_str(), &entry, scratch.data(), scratch.size(), &found) != 0 || !found ||
                static_cast<int64_t>(found->pw_uid) != uid) {
                tinydb_logf(kLogProgress, "", "Login as \"%s\" refused: the peer's socket belongs to uid %lld",
                            userName.c_str(), static_cast<long long>(uid));
                result = kLoginRefused;
            }
        }
    }
    if (result == 1) {
        const auto& callback = server_.params().authCallback;
        if (callback) {
            sockaddr_in address{};
            // When the local address cannot be read, 0xFFFFFFFF is passed in its place.
            uint32_t localAddress = socket_.localAddress(address) ? address.sin_addr.s_addr : 0xFFFFFFFFu;
            if (!callback(slot_.peerAddress.load(), localAddress, userName.c_str(), password.c_str(), &rights))
                result = kLoginRefused;
        } else {
            // Without a callback every login is accepted with all rights bits set.
            rights = 0xFFFFFFFFu;
        }
    }
    if (result == 1) {
        std::lock_guard<std::recursive_mutex> lock(slot_.mutex_);
        // The field is zeroed first so that nothing of an earlier name remains after the copy.
        std::memset(slot_.session_.userName, 0, sizeof(slot_.session_.userName));
        std::memcpy(slot_.session_.userName, userName.data(), userName.size());
        slot_.session_.rights = rights;
    }
    OPENSSL_cleanse(password.data(), password.size());
    return result;
}

void ClientConnection::requestLoop()
{
    // A negative idle time-out waits for each request without a deadline.
    const int64_t idleTimeout = server_.params().idleTimeout;
    for (;;) {
        tinydb_log(kLogProgress, user(), "Waiting for request from client...");
        if (idleTimeout >= 0)
            socket_.setDeadline(zanto::tiny::getMs64(), idleTimeout);
        uint8_t header[wire::kRequestHeaderSize];
        auto got = read(header, sizeof(header));
        socket_.clearDeadline();
        if (got != TinydbServerSocket::Done) {
            tinydb_log(kLogProgress, user(), "Disconnecting client, failed to read request");
            return;
        }
        tinydb_logf(kLogProgress, user(), "Successfully read request: type=%d, flags=%04x, length=%u", header[0],
                    wire::loadU32(header + wire::kRequestFlagsOffset),
                    wire::loadU32(header + wire::kRequestLengthOffset));
        // Checked after the header arrives, so a stopping server starts no new query.
        if (!server_.running().load()) {
            tinydb_log(kLogProgress, user(), "Disconnecting client, server is shutting down (after reading request)");
            return;
        }
        if (!handleSqlQuery(header)) {
            tinydb_log(kLogProgress, user(), "Failed to process the request, disconnecting client");
            return;
        }
    }
}

bool ClientConnection::handleSqlQuery(const uint8_t (&headerBytes)[wire::kRequestHeaderSize])
{
    SocketSink sink(socket_);
    wire::RequestHeader header;
    switch (wire::decodeRequestHeader(headerBytes, header)) {
    case wire::RequestCheck::UnknownType:
        tinydb_logf(kLogProgress, user(), "Unknown request type (%d), disconnecting client", headerBytes[0]);
        return false;
    case wire::RequestCheck::TextTooLong:
        // Nothing is allocated for it; the refusal must reach the client before the close.
        tinydb_logf(kLogViolation, user(), "Query string too long (length=%u), disconnecting",
                    wire::loadU32(headerBytes + wire::kRequestLengthOffset));
        // The refusal carries EMSGSIZE as its detail code.
        wire::writeReplyHeader(sink, {header.type, 0, TINYDB_ERR_MEMORY, static_cast<uint32_t>(EMSGSIZE)});
        // The refusal reply gets up to kLingerAfterRefusalMs to leave before the close.
        socket_.closeAfterReply(kLingerAfterRefusalMs);
        return false;
    case wire::RequestCheck::EmptyText:
    case wire::RequestCheck::Ok:
        break;
    }

    const uint32_t n = header.textLength;
    // nothrow turns a failed allocation into the ENOMEM reply below instead of an exception; the
    // extra byte holds the NUL.
    std::unique_ptr<char[]> text(new (std::nothrow) char[n + 1]);
    if (!text) {
        // Keep the connection: skip the text and answer 100 with the errno.
        wire::writeReplyHeader(sink, {header.type, 0, TINYDB_ERR_MEMORY, static_cast<uint32_t>(ENOMEM)});
        char discard[4096];
        // All n text bytes are drained so the next read starts on a request header.
        for (uint32_t left = n; left > 0;) {
            uint32_t chunk = std::min<uint32_t>(left, sizeof(discard));
            if (read(discard, chunk) != TinydbServerSocket::Done)
                return false;
            left -= chunk;
        }
        return socket_.flush();
    }
    if (n > 0 && read(text.get(), n) != TinydbServerSocket::Done) {
        tinydb_logf(kLogProgress, user(), "Failed to read query string from client (length=%u), disconnecting", n);
        return false;
    }
    // The NUL lets the SQL handler and the log code treat the text as a C string.
    text[n] = 0;
    std::string logText = queryTextForLog(text.get());
    tinydb_logf(kLogProgress, user(), "Successfully read query string (length=%u): %s", n, logText.c_str());
    tinydb_log(kLogQueryText, user(), logText.c_str());

    // Without a database the status stays a system error and no result is produced.
    int status = TINYDB_ERR_SYSTEM;
    char kind = 0;
    tinydb_result* result = nullptr;
    if (TinydbDatabase* database = tinydb_get_database()) {
        try {
            TinydbSqlHandler handler(database, &slot_.session_);
            // processQuery sets kind and may allocate result; a bad_alloc anywhere in it becomes a
            // memory error.
            status = handler.processQuery(text.get(), kind, result);
        } catch (const std::bad_alloc&) {
            status = TINYDB_ERR_MEMORY;
        }
    }
    tinydb_log(kLogProgress, user(), "Query processed, starting to write the result");
    // Rows are sent only with status 0; an error reply carries the status alone.
    wire::writeReply(sink, header.type, status, 0, static_cast<uint8_t>(kind), status == 0 ? result : nullptr,
                     wire::PasswordCells::Send);
    // The result is freed whether or not it was sent.
    if (result)
        tinydb_result_free(result);
    // A reply that could not go out within the I/O period ends the connection: the client has
    // stalled mid-reply, and the TLS stream cannot resume a half-written record anyway.
    if (!socket_.flush()) {
        tinydb_log(kLogProgress, user(), "Failed to write the result to the client, disconnecting");
        return false;
    }
    return true;
}

// ---- slot bookkeeping ----

bool TinydbClientHandler::markAsUsed(int64_t now, uint32_t sessionId)
{
    // The lock makes the in-use check and the claim one step, so two callers cannot take the same
    // slot.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (inUse.load())
        return false;
    // reset() clears the previous connection's state before the new connect time and session ID
    // are set.
    reset();
    session_.connectTime = now;
    session_.sessionId = sessionId;
    inUse.store(true);
    return true;
}

void TinydbClientHandler::reset()
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    inUse.store(false);
    loopbackHolder.store(false);
    updatePort.store(0);
    ownerLookUpFailing.store(false);
    peerAddress.store(0);
    peerUid.store(kUnknownUid);
    // The session is reset to a value-initialised struct, so its names are empty until a login
    // fills them.
    session_ = tinydb_client_session{};
    // No stop can be meant for the next connection yet: the stop wakes the slots only once the
    // listen thread, which takes them, has ended.
    socket_.forgetInterrupt();
}

bool TinydbClientHandler::startHandler(TinydbServer& server, int index, int fd, const sockaddr_in& peer,
                                       int64_t uid)
{
    // Peer details go into both the session and the atomics; authFunc reads the atomics without
    // taking the lock.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    session_.peerAddress = peer.sin_addr.s_addr;
    session_.peerPort = peer.sin_port;
    session_.peerUid = uid;
    peerAddress.store(peer.sin_addr.s_addr);
    peerUid.store(uid);
    updatePort.store(0);
    try {
        // The thread captures this and server by reference, so the slot must stay alive until
        // waitForHandlerThread joins it. std::thread throws system_error when no thread can be
        // started.
        thread_ = std::thread([&server, this, index, fd] { handleRequestThread(server, index, fd); });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void TinydbClientHandler::handleRequestThread(TinydbServer& server, int index, int fd)
{
    ClientConnection connection(server, *this, index);
    connection.handleRequest(fd);
}

bool TinydbClientHandler::stopIfUsed()
{
    // A slot not in use has nothing to wake; otherwise interrupt() ends the socket's blocked reads
    // and writes.
    if (!inUse.load())
        return false;
    socket_.interrupt();
    return true;
}

bool TinydbClientHandler::waitForHandlerThread()
{
    std::thread thread;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        // The thread is taken under the lock but joined outside it, because the handler thread
        // locks mutex_ itself while it finishes.
        thread.swap(thread_);
    }
    // False when no thread was started or it has already been joined.
    if (!thread.joinable())
        return false;
    thread.join();
    return true;
}

void setBeforeDescriptorTakenHook(void (*hook)(int index))
{
    beforeDescriptorTaken.store(hook);
}

tinydb_client_session TinydbClientHandler::sessionCopy()
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // The copy is taken under the lock, so the caller gets fields from one consistent moment.
    return session_;
}

uint32_t TinydbClientHandler::localAddress()
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return session_.localAddress;
}

} // namespace zanto::tinydb
