/*
 * Opens a TLS client session to a tinydb server and carries its login, queries and update
 * datagrams. tinydb_open resolves and connects through tinydb_connect, refuses a loopback server
 * whose socket root does not own, runs the TLS handshake through tinydb_initsession, then pins the
 * server certificate's fingerprint in the known-hosts file, asking the trust callback about new or
 * changed ones. The handle is a heap tinydb_cl that the caller owns until tinydb_close.
 * tinydb_authenticate must come next; it may open a UDP update socket that only takes the server's
 * datagrams. After that come tinydb_send_query, tinydb_getupdatedata and
 * tinydb_repeat_registration. lastError keeps the errno or the server's error code for
 * tinydb_get_error.
 */
#include "tinydb/tinydb_client.h"

#include "ssl/certificate.h"
#include "ssl/ssl_context.h"
#include "ssl/ssl_init.h"
#include "ssl/ssl_socket.h"
#include "tinydb/byte_sink.h"
#include "tinydb/known_hosts.h"
#include "tinydb/reply_decoder.h"
#include "tinydb/tinydb_codes.h"
#include "tinydb/tinydb_global.h"
#include "tinydb/wire_messages.h"
#include "utils/sys/datagram_filter.h"
#include "utils/sys/socket_owner.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

using namespace zanto::tinydb;

namespace {

// Compared as text in decideTrust: on these two ports the callback gets a product name and port 0
// instead of the port number.
constexpr char kTarvelPort[] = "44333";
constexpr char kMerrowPort[] = "44337";

// The client end of the TLS connection.
class TinydbClientSocket : public zanto::ssl::ZSslSocket {
public:
    using zanto::ssl::ZSslSocket::open;

    // TLS on the descriptor, time-outs when nonzero, then the client handshake.
    bool open(int fd, uint32_t timeoutSeconds)
    {
        // Timeouts are in milliseconds, so 30 seconds becomes 30000; a timeout of 0 keeps the
        // socket's defaults.
        if (!ZSslSocket::open(fd, SSL_SOCKET_AUTO_RETRY)) return false;
        if (timeoutSeconds != 0) {
            setReadTimeout(static_cast<int>(timeoutSeconds * 1000));
            setWriteTimeout(static_cast<int>(timeoutSeconds * 1000));
        }
        return connect();
    }

    // A ByteSink over the stream, for the wire encoders.
    class Sink : public wire::ByteSink {
    public:
        explicit Sink(TinydbClientSocket& socket) : socket_(socket) {}
        bool write(const void* data, size_t length) override
        {
            // A zero-length write succeeds without touching the stream; any other write must take
            // every byte, or the encoder sees a failure.
            return length == 0 || socket_.write(static_cast<const char*>(data), length) == length;
        }
        bool flush() override { return socket_.flush() == 0; }

    private:
        TinydbClientSocket& socket_;
    };

    // Loops because a read can return fewer bytes than asked for. A 0 return counts as end of
    // stream or error; errno is set to ECONNRESET when it is still 0, so recordErrno never records
    // 0 for a failed read.
    bool readExact(void* buffer, size_t length)
    {
        char* at = static_cast<char*>(buffer);
        while (length > 0) {
            const unsigned long got = read(at, length);
            if (got == 0) {
                if (errno == 0) errno = ECONNRESET;
                return false;
            }
            at += got;
            length -= got;
        }
        return true;
    }

    bool readByte(uint8_t& value) { return readExact(&value, 1); }

    // Whether the descriptor was handed over (a TLS open that failed half-way keeps it here).
    bool holdsDescriptor() const { return fd_ != -1; }
    // Closes through the plain socket layer, for a descriptor the TLS socket took but never
    // opened.
    void closeDescriptor() { zanto::utils::ZSock::close(); }
};

} // namespace

// The connection behind a handle.
struct tinydb_cl {
    // An errno value or the server's sysError from the last failure, read by tinydb_get_error;
    // successful calls do not reset it.
    uint32_t lastError = 0;
    // -1 until tinydb_authenticate opens the update socket; tinydb_getupdatedata and
    // tinydb_repeat_registration do nothing while it is -1.
    int updateSocket = -1;
    // Where registrations go and the only sender whose datagrams the update socket takes.
    sockaddr_in updateSource{};
    // An update datagram was read: the server holds the registration, no resend is needed.
    std::atomic<bool> updateSeen{false};
    // The first byte every update datagram must carry; tinydb_getupdatedata drops others and
    // strips this byte from accepted ones.
    uint8_t versionByte = wire::kProtocolVersion;
    // Set from the login reply when a session was asked for; sendRegistration puts it into each
    // registration datagram.
    uint32_t slotIndex = 0;
    zanto::ssl::SSLContext context; // outlives the socket that uses it
    TinydbClientSocket socket;
    int fd = -1; // the TCP socket; the TLS socket closes it once it holds it

    // Options and the cipher list are applied only when set_mode succeeds and a context exists;
    // otherwise loadContext fails later and tinydb_initsession answers TINYDB_ERR_OPENSSL.
    tinydb_cl()
    {
        if (context.set_mode(13) == 0 && context.context() != nullptr) {
            SSL_CTX_set_options(context.context(), SSL_OP_ALL);
            SSL_CTX_set_cipher_list(context.context(), zanto::ssl::defaultSslCipherList);
        }
    }

    // Deleting a handle, on close or on a failed open, closes the connection gracefully and also
    // closes the update socket.
    ~tinydb_cl() { closeAll(true); }

    // Gives the socket the context when the context holds one.
    bool loadContext() { return context.context() != nullptr && socket.init(&context); }

    // False when the peer gives no certificate or no fingerprint; otherwise the fingerprint is
    // colon-separated text.
    bool getPeersCrtFingerprint(std::string& out)
    {
        zanto::crypto::Certificate certificate;
        return certificate.getFromPeer(socket) && certificate.getFingerprint(out, ":");
    }

    // Gracefully with the TLS close notification, or at once (a peer that cannot be trusted to
    // read it).
    void closeConnection(bool graceful = false)
    {
        // The checks go from most to least wrapped: an open TLS stream, then a descriptor the TLS
        // socket took, then the bare TCP socket. fd is -1 afterwards, so a second call finds
        // nothing to close.
        if (socket.isOpened()) {
            if (graceful)
                socket.close();
            else
                socket.kill();
        } else if (socket.holdsDescriptor()) {
            socket.closeDescriptor();
        } else if (fd >= 0) {
            ::shutdown(fd, SHUT_RDWR);
            ::close(fd);
        }
        fd = -1;
    }

    void closeAll(bool graceful)
    {
        closeConnection(graceful);
        if (updateSocket >= 0) ::close(updateSocket);
        updateSocket = -1;
    }

    void recordErrno() { lastError = static_cast<uint32_t>(errno); }
};

namespace {

tinydb_cl* connectionOf(void* handle)
{
    return static_cast<tinydb_cl*>(handle);
}

bool isLoopbackHost(const char* host, const std::string& addressText)
{
    return ::strcasecmp(host, "localhost") == 0 || addressText.rfind("127.", 0) == 0;
}

// 0 when the server's end of the connection belongs to root, else the errno to report.
int checkServerOwnedByRoot(int fd)
{
    // Both ends of the connection are needed for the owner lookup; owner uid 0 (root) is the only
    // one accepted, any other gives EPERM.
    sockaddr_in local{};
    sockaddr_in server{};
    socklen_t localLength = sizeof local;
    socklen_t serverLength = sizeof server;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&server), &serverLength) != 0)
        return errno;
    uid_t owner = 0;
    const int error = zanto::utils::tcpSocketOwner(server, local, &owner);
    if (error != 0) return error;
    return owner == 0 ? 0 : EPERM;
}

std::string serverText(const char* host, const std::string& addressText)
{
    if (addressText == host) return addressText;
    return std::string(host) + " (" + addressText + ")";
}

// The fingerprint decision for a certificate that is new or differs from the stored one.
int decideTrust(const char* host, const char* portText, const std::string& addressText, const std::string& stored,
                const std::string& presented, const tinydb_trust_callback& trustCallback)
{
    // With no callback, any new or changed certificate is refused, including the first one for a
    // host.
    if (!trustCallback) return TINYDB_ERR_SERVER_MITM;
    // Accepted without asking, since tinydb_open has already checked that root owns the loopback
    // server's socket; a log line is written only when a stored fingerprint is replaced.
    if (isLoopbackHost(host, addressText)) {
        // Root owns the server's socket: a new certificate is root's service's own.
        if (!stored.empty())
            tinydb_logf(4, nullptr, "Certificate of %s:%s changed from %s to %s; the new one is pinned.", host,
                        portText, stored.c_str(), presented.c_str());
        return TINYDB_OK;
    }
    // Either a product name with port 0, or an empty name with the numeric port (0 when portText
    // is not a number).
    std::string product;
    uint16_t port = 0;
    if (std::strcmp(portText, kTarvelPort) == 0) {
        product = "Zanto Tarvel";
    } else if (std::strcmp(portText, kMerrowPort) == 0) {
        product = "Zanto Merrow";
    } else {
        port = static_cast<uint16_t>(std::atoi(portText));
    }
    return trustCallback(stored, presented, serverText(host, addressText), port, product) ? TINYDB_OK
                                                                                          : TINYDB_ERR_SERVER_MITM;
}

int pinnedFingerprint(tinydb_cl& connection, const char* host, const char* portText, const std::string& addressText,
                      const tinydb_trust_callback& trustCallback, std::string* fingerprintOut)
{
    // Runs KnownHostsFile::linkAdminToadmin only when a callback is present, and stops on a
    // nonzero result.
    if (trustCallback) {
        const int migrated = KnownHostsFile::linkAdminToadmin();
        if (migrated != 0) return migrated;
    }
    std::string presented;
    if (!connection.getPeersCrtFingerprint(presented)) return TINYDB_ERR_SERVER_MITM;
    std::string stored;
    // true reads the pinned fingerprint and false stores one. An accepted fingerprint is stored
    // under both the host name and the address text, so a later connection by either will match;
    // those writes' results are ignored.
    const int lookedUp = KnownHostsFile::getSetFingerprint(true, host, portText, stored);
    if (lookedUp != 0) return lookedUp;
    if (stored != presented) {
        const int decided = decideTrust(host, portText, addressText, stored, presented, trustCallback);
        if (decided != 0) return decided;
        KnownHostsFile::getSetFingerprint(false, host, portText, presented);
        KnownHostsFile::getSetFingerprint(false, addressText.c_str(), portText, presented);
    }
    if (fingerprintOut != nullptr) *fingerprintOut = presented;
    return TINYDB_OK;
}

// Sends the slot's registration on the update socket without waiting: 0, or the send's errno.
int sendRegistration(const tinydb_cl& connection)
{
    // Fire-and-forget: MSG_DONTWAIT keeps it from blocking and MSG_NOSIGNAL keeps a failure from
    // raising SIGPIPE. Delivery is confirmed only when an update datagram arrives.
    wire::BufferSink registration;
    wire::writeUdpRegistration(registration, connection.slotIndex);
    const auto& bytes = registration.bytes();
    const ssize_t sent = ::sendto(connection.updateSocket, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&connection.updateSource),
                                  sizeof connection.updateSource);
    if (sent < 0) return errno;
    // A partial send is reported as EMSGSIZE.
    return static_cast<size_t>(sent) == bytes.size() ? 0 : EMSGSIZE;
}

} // namespace

// IPv4 only: a literal address is used as it is, otherwise the first getaddrinfo result.
// addressText receives the dotted address that was used.
int tinydb_connect(const char* host, const char* portText, int* socketOut, int* sysError, std::string* addressText)
{
    // Every failure answers TINYDB_ERR_NETWORK; the cause goes only to *sysError.
    auto fail = [&](int error) {
        if (sysError != nullptr) *sysError = error;
        return TINYDB_ERR_NETWORK;
    };
    if (host == nullptr || portText == nullptr || socketOut == nullptr) return fail(EINVAL);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // atoi gives 0 for a port text that is not a number.
    address.sin_port = htons(static_cast<uint16_t>(std::atoi(portText)));
    if (::inet_pton(AF_INET, host, &address.sin_addr) != 1) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        const int resolved = ::getaddrinfo(host, nullptr, &hints, &found);
        // The resolver's own errno is passed on only for EAI_SYSTEM; any other failure to resolve
        // becomes EHOSTUNREACH.
        if (resolved != 0 || found == nullptr) return fail(resolved == EAI_SYSTEM ? errno : EHOSTUNREACH);
        address.sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
        ::freeaddrinfo(found);
    }
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    if (addressText != nullptr) *addressText = text;

    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(errno);
    // errno is saved before close, which may overwrite it.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        ::close(fd);
        return fail(error);
    }
    *socketOut = fd;
    return TINYDB_OK;
}

// The connection takes the socket at once, so every failure path closes it when the unique_ptr is
// destroyed. *handle stays null unless the call returns TINYDB_OK.
int tinydb_initsession(void** handle, int socket, void*, uint32_t timeoutSeconds)
{
    *handle = nullptr;
    auto connection = std::make_unique<tinydb_cl>();
    connection->fd = socket;
    zanto::ssl::InitSSL* init = zanto::ssl::SSLContext::ssl_library_init();
    if (init == nullptr || !init->isInitialized() || !connection->loadContext()) {
        errno = EPROTO;
        return TINYDB_ERR_OPENSSL;
    }
    // Keepalive and no-delay are best effort; their results are ignored.
    const int on = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // errno is saved around reset because the destructor's close calls can change it; callers read
    // errno as the cause.
    if (!connection->socket.open(socket, timeoutSeconds)) {
        const int error = errno;
        connection.reset();
        errno = error;
        return TINYDB_ERR_OPENSSL;
    }
    *handle = connection.release();
    return TINYDB_OK;
}

int tinydb_open(void** handle, const char* host, const char* portText, int* sysError,
                const tinydb_trust_callback& trustCallback, std::string* fingerprintOut, uint32_t timeoutSeconds)
{
    if (handle == nullptr) return TINYDB_ERR_NETWORK;
    *handle = nullptr;
    int fd = -1;
    std::string addressText;
    const int connected = tinydb_connect(host, portText, &fd, sysError, &addressText);
    if (connected != 0) return connected;

    // The root-owner check needs the plain TCP socket and runs before any TLS bytes are exchanged;
    // a refusal answers TINYDB_ERR_SERVER_MITM with EPERM or the lookup error in *sysError.
    if (isLoopbackHost(host, addressText)) {
        const int ownerError = checkServerOwnedByRoot(fd);
        if (ownerError != 0) {
            ::shutdown(fd, SHUT_RDWR);
            ::close(fd);
            if (sysError != nullptr) *sysError = ownerError;
            return TINYDB_ERR_SERVER_MITM;
        }
    }

    void* opened = nullptr;
    int result = tinydb_initsession(&opened, fd, nullptr, timeoutSeconds);
    if (result != 0) {
        if (sysError != nullptr) *sysError = errno;
        return result;
    }
    // On a pinning failure the session is deleted and *handle stays null; *sysError is not set on
    // this path.
    result = pinnedFingerprint(*connectionOf(opened), host, portText, addressText, trustCallback, fingerprintOut);
    if (result != 0) {
        delete connectionOf(opened);
        return result;
    }
    *handle = opened;
    return TINYDB_OK;
}

// Steps in order: list the server's methods up to the end marker and require plain; choose it;
// send the counted user and password; read the login answer; send the description. With rights, a
// slot index follows; with registerUdp as well, the update socket is set up.
int tinydb_authenticate(void* handle, const char* user, const char* password, uint32_t* rights, int* version,
                        int* appId, int* major, int* minor, const char* description, int registerUdp)
{
    tinydb_cl* connection = connectionOf(handle);
    if (connection == nullptr) return TINYDB_ERR_NETWORK;
    TinydbClientSocket& socket = connection->socket;
    TinydbClientSocket::Sink sink(socket);
    auto failWith = [&](int code) {
        connection->recordErrno();
        return code;
    };

    if (!sink.putU8(wire::kCommandListMethods) || !sink.flush()) return failWith(TINYDB_ERR_CLIENT_AUTH);
    bool plainOffered = false;
    for (;;) {
        uint8_t method = 0;
        if (!socket.readByte(method)) return failWith(TINYDB_ERR_CLIENT_AUTH);
        if (method == wire::kMethodListEnd) break;
        if (method == wire::kMethodPlain) plainOffered = true;
    }
    if (!plainOffered) return failWith(TINYDB_ERR_CLIENT_AUTH);

    // The session bit is set only when rights are wanted; without it no slot index follows, and
    // the function returns right after the description is accepted.
    const uint8_t method = rights != nullptr ? (wire::kMethodPlain | wire::kMethodSessionBit) : wire::kMethodPlain;
    uint8_t answer = 0;
    if (!sink.putU8(wire::kCommandChooseMethod) || !sink.putU8(method) || !sink.flush())
        return failWith(TINYDB_ERR_NETWORK);
    if (!socket.readByte(answer) || answer != wire::kAnswerAccepted) return failWith(TINYDB_ERR_NETWORK);

    const std::string userText = user != nullptr ? user : "";
    // Copied into a writable string so the sent password can be zero-filled in memory.
    std::string passwordText = password != nullptr ? password : "";
    const bool sent = sink.putCountedText(userText) && sink.putCountedText(passwordText) && sink.flush();
    std::fill(passwordText.begin(), passwordText.end(), '\0');
    if (!sent) return failWith(TINYDB_ERR_NETWORK);
    if (!socket.readByte(answer) || answer != wire::kAnswerAccepted) return failWith(TINYDB_ERR_CLIENT_AUTH);

    uint8_t loginBytes[wire::kLoginAnswerSize];
    if (!socket.readExact(loginBytes, sizeof loginBytes)) return failWith(TINYDB_ERR_CLIENT_AUTH);
    wire::LoginAnswer login;
    const int decoded = wire::decodeLoginAnswer(loginBytes, login);
    // rights is filled even when the login answer fails to decode.
    if (rights != nullptr) *rights = login.rights;
    if (decoded != 0) return failWith(decoded);
    if (version != nullptr) *version = login.version;
    if (appId != nullptr) *appId = login.appId;
    if (major != nullptr) *major = login.major;
    if (minor != nullptr) *minor = login.minor;

    if (!wire::writeDescription(sink, description != nullptr ? description : "") || !sink.flush())
        return failWith(TINYDB_ERR_CLIENT_AUTH);
    if (!socket.readByte(answer) || answer != wire::kAnswerAccepted) return failWith(TINYDB_ERR_CLIENT_AUTH);
    if (rights == nullptr) return TINYDB_OK;

    uint8_t slotBytes[wire::kSlotIndexSize];
    if (!socket.readExact(slotBytes, sizeof slotBytes)) return failWith(TINYDB_ERR_NETWORK);
    connection->slotIndex = wire::loadU32(slotBytes);
    if (registerUdp == 0) return TINYDB_OK;

    connection->updateSocket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (connection->updateSocket < 0) {
        connection->updateSocket = -1;
        return failWith(TINYDB_ERR_NETWORK);
    }
    // Zero address and port 0: the kernel chooses the port on every local address.
    sockaddr_in any{};
    any.sin_family = AF_INET;
    socklen_t serverLength = sizeof connection->updateSource;
    // Bound to 0.0.0.0 and never connected (a connect would narrow it to one address), the socket
    // holds its port on every address, which is what proves a registration to the server. The
    // kernel takes only the server's datagrams for it, so nobody else's reach the program or fill
    // its queue: the filter comes before the bind, as it does not act on datagrams already queued.
    if (::getpeername(connection->fd, reinterpret_cast<sockaddr*>(&connection->updateSource), &serverLength) != 0)
        return failWith(TINYDB_ERR_NETWORK);
    if (const int error = zanto::utils::acceptDatagramsOnlyFrom(connection->updateSocket, connection->updateSource);
        error != 0) {
        errno = error;
        return failWith(TINYDB_ERR_NETWORK);
    }
    if (::bind(connection->updateSocket, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0)
        return failWith(TINYDB_ERR_NETWORK);
    // A lost or failed first registration is sent again by tinydb_repeat_registration.
    static_cast<void>(sendRegistration(*connection));
    return TINYDB_OK;
}

// Answers OK with nothing sent when there is no handle, no update socket, or an update datagram
// has already arrived.
int tinydb_repeat_registration(void* handle, int* sysError)
{
    const tinydb_cl* connection = connectionOf(handle);
    if (connection == nullptr || connection->updateSocket < 0 || connection->updateSeen.load()) return TINYDB_OK;
    const int error = sendRegistration(*connection);
    if (error == 0) return TINYDB_OK;
    if (sysError != nullptr) *sysError = error;
    return TINYDB_ERR_NETWORK;
}

// out is cleared first, so on any error the caller holds an empty result.
int tinydb_send_query(void* handle, const char* query, tinydb_query_result* out)
{
    if (out == nullptr) return TINYDB_ERR_SYSTEM;
    wire::clearQueryResult(*out);
    tinydb_cl* connection = connectionOf(handle);
    if (connection == nullptr || query == nullptr) return TINYDB_ERR_NETWORK;
    TinydbClientSocket& socket = connection->socket;

    wire::BufferSink request;
    const int encoded = wire::writeRequest(request, query);
    if (encoded != 0) return encoded;
    TinydbClientSocket::Sink sink(socket);
    uint8_t headerBytes[wire::kReplyHeaderSize];
    if (!sink.write(request.bytes().data(), request.bytes().size()) || !sink.flush() ||
        !socket.readExact(headerBytes, sizeof headerBytes)) {
        connection->recordErrno();
        return TINYDB_ERR_NETWORK;
    }
    wire::ReplyHeader header;
    const int checked = wire::decodeReplyHeader(headerBytes, header);
    // A nonzero server status wins over the header check: it is returned as the call's result, and
    // the server's sysError becomes lastError.
    if (header.status != 0) {
        connection->lastError = header.sysError;
        return static_cast<int>(header.status);
    }
    if (checked != 0) {
        // A body over the cap is never read: the stream cannot be resynchronised.
        if (header.bodyLength > wire::kMaxReplyBodyLength) {
            connection->lastError = EMSGSIZE;
            // Later queries then fail instead of reading the unread body as a reply header.
            connection->closeConnection();
        }
        return checked;
    }
    std::vector<uint8_t> body;
    try {
        body.resize(header.bodyLength);
    } catch (const std::bad_alloc&) {
        connection->lastError = ENOMEM;
        return TINYDB_ERR_MEMORY;
    }
    if (!socket.readExact(body.data(), body.size())) {
        connection->recordErrno();
        return TINYDB_ERR_NETWORK;
    }
    // The body is moved into the decoder; a decode failure records EPROTO.
    const int decoded = wire::decodeReplyBody(std::move(body), *out);
    if (decoded != 0) connection->lastError = EPROTO;
    return decoded;
}

// *length is the capacity on entry and the payload size on return; it is 0 on every path that
// delivers nothing. Each call reads at most one datagram and never blocks.
int tinydb_getupdatedata(void* handle, void* buffer, int* length)
{
    if (length == nullptr) return TINYDB_OK;
    const int capacity = *length;
    *length = 0;
    tinydb_cl* connection = connectionOf(handle);
    if (connection == nullptr || connection->updateSocket < 0 || buffer == nullptr) return TINYDB_OK;
    uint8_t datagram[wire::kMaxDatagramRead];
    const ssize_t got = ::recv(connection->updateSocket, datagram, sizeof datagram, MSG_DONTWAIT);
    // Empty datagrams and those with a different first byte are dropped without marking
    // updateSeen.
    if (got < 1 || datagram[0] != connection->versionByte) return TINYDB_OK;
    // Set before the size check: a datagram too large for the buffer still stops further
    // registration resends.
    connection->updateSeen.store(true);
    // The version byte is not copied: a payload of capacity bytes fits.
    if (capacity < got - 1) return TINYDB_OK;
    // For example, a 101-byte datagram delivers 100 bytes into a capacity of 100; a larger payload
    // is dropped and *length stays 0.
    std::memcpy(buffer, datagram + 1, static_cast<size_t>(got - 1));
    *length = static_cast<int>(got - 1);
    return TINYDB_OK;
}

int tinydb_get_error(void* handle)
{
    tinydb_cl* connection = connectionOf(handle);
    // 1 when there is no handle.
    return connection == nullptr ? 1 : static_cast<int>(connection->lastError);
}

void* cl_get(void* handle)
{
    // Returns the handle unchanged.
    return handle;
}

int tinydb_close(void* handle)
{
    // Deleting a null handle does nothing; otherwise the TLS stream is closed gracefully and the
    // update socket is closed.
    delete connectionOf(handle);
    return TINYDB_OK;
}

namespace zanto::tinydb {

int getLastError()
{
    // The calling thread's errno, which the failure paths of tinydb_initsession set to the cause.
    return errno;
}

} // namespace zanto::tinydb
