/*
 * Provides iostream access to a TCP client socket, with an optional TLS layer. tcpbuffer holds one
 * allocation: the first sendSize_ bytes are the put area and the rest is the get area. overflow
 * and sync flush the put area through sendData, and underflow refills the get area through
 * recvData. init creates and binds the socket, and create then calls start, which connects in the
 * client buffers. basic_sslbuffer overrides sendData and recvData to go through SSL once
 * tlsActive_ is set. basic_tcpclientiostream owns one buffer and turns its failures into badbit.
 */
#include "ssl/tcp_iostream.h"

#include "ssl/no_signal_bio.h"
#include "ssl/ssl_context.h"
#include "utils/crypto/ssl_err_handler.h"
#include "utils/sys/listen_helpers.h"
#include "utils/sys/zsocket.h"

#include <arpa/inet.h>
#include <openssl/x509v3.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace zanto::utils {

bool helper::waitOnSocketSet(const int& fd, int seconds, int microseconds)
{
    // 2 seconds and 500000 microseconds give 2500 ms; any part below a millisecond is dropped.
    return selectSock(fd, true, seconds * 1000 + microseconds / 1000) > 0;
}

tcpbuffer::tcpbuffer(const InetSocketAddress& remote, const InetSocketAddress& local, long receiveSize,
                     long sendSize)
    : remote_(remote), local_(local), receiveSize_(receiveSize), sendSize_(sendSize),
      buffer_(new char[static_cast<size_t>(sendSize + receiveSize)]())
{
    // With sendSize 4096 and receiveSize 8192, the put area is bytes 0 to 4095 and the get area
    // starts, empty, at byte 4096.
    setbuf(buffer_.get(), sendSize + receiveSize);
}

tcpbuffer::~tcpbuffer()
{
    // Pending output is flushed while connected; the socket is closed afterwards only if it is
    // still open.
    if (connected_) {
        initialized_ = false;
        connected_ = false;
        sync();
    }
    if (socketOpen_) ::close(fd_);
}

std::streambuf* tcpbuffer::setbuf(char* buffer, std::streamsize length)
{
    if (buffer && length > 0) {
        setp(buffer, buffer + sendSize_);
        char* get = buffer + sendSize_;
        // An empty get area makes the first read call underflow.
        setg(get, get, get);
    }
    return this;
}

bool tcpbuffer::init()
{
    if (initialized_) return true;
    // Each fresh init resets the put area, which discards unsent bytes.
    setp(buffer_.get(), buffer_.get() + sendSize_);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    // No SO_NOSIGPIPE on Linux: every send passes MSG_NOSIGNAL instead.
    socketOpen_ = true;
    // Binding to port 0 on any address lets the kernel choose both; getHost reads the real ones
    // later.
    local_ = InetSocketAddress::any();
    sockaddr_in any{};
    any.sin_family = AF_INET;
    // perror prints errno's text, and dropSocket closes the socket so the next init starts over.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
        std::perror("");
        dropSocket();
        return false;
    }
    initialized_ = true;
    return true;
}

void tcpbuffer::dropSocket()
{
    if (socketOpen_ && fd_ >= 0) ::close(fd_);
    socketOpen_ = false;
    fd_ = -1;
    initialized_ = false;
}

tcpbuffer* tcpbuffer::create(const SSL_METHOD* method)
{
    // init returns true at once when already initialised, so create may follow a separate init.
    if (!init()) return nullptr;
    return start(method);
}

tcpbuffer* tcpbuffer::close()
{
    // With initialized_ cleared, the next init creates a new socket; the result is nullptr when no
    // socket was open or close failed.
    initialized_ = false;
    if (connected_) {
        connected_ = false;
        sync();
    }
    if (!socketOpen_) return nullptr;
    const int result = ::close(fd_);
    socketOpen_ = false;
    fd_ = -1;
    return result == 0 ? this : nullptr;
}

int tcpbuffer::sendData(void* data, int length)
{
    // MSG_NOSIGNAL makes a send to a reset peer fail with EPIPE instead of raising SIGPIPE.
    return static_cast<int>(zanto::tiny::z_send(fd_, data, static_cast<size_t>(length), MSG_NOSIGNAL));
}

int tcpbuffer::recvData(void* data, int size)
{
    return static_cast<int>(zanto::tiny::z_recv(fd_, data, static_cast<size_t>(size), 0));
}

// Sends the put area; a flush with nothing to send counts as a failure.
int tcpbuffer::sendBuffered()
{
    if (fd_ == -1) return -1;
    char* begin = pbase();
    const long pending = pptr() - begin;
    if (pending <= 0) return -1;
    long sent = 0;
    while (sent < pending) {
        // Chunks are capped at INT_MAX because sendData takes an int length.
        const int chunk = static_cast<int>(std::min<long>(pending - sent, INT_MAX));
        const int result = sendData(begin + sent, chunk);
        if (result <= 0) {
            // Only a negative result marks socketState_; a 0 leaves it unchanged.
            if (result < 0) socketState_ = -1;
            // Keep what was not sent at the front of the put area.
            std::memmove(begin, begin + sent, static_cast<size_t>(pending - sent));
            setp(begin, epptr());
            // With 100 bytes pending and 60 sent, the last 40 move to the front and pptr ends at
            // begin+40, so the next flush sends them first.
            pbump(static_cast<int>(pending - sent));
            return -1;
        }
        sent += result;
    }
    // Once everything is sent, the put pointer returns to the start.
    setp(begin, epptr());
    return 0;
}

int tcpbuffer::sync()
{
    return sendBuffered();
}

tcpbuffer::int_type tcpbuffer::overflow(int_type c)
{
    if (sendBuffered() != 0) return traits_type::eof();
    // After the flush the put area has room for c; an eof argument only flushes.
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
        *pptr() = traits_type::to_char_type(c);
        pbump(1);
    }
    return traits_type::not_eof(c);
}

bool tcpbuffer::waitReadable()
{
    // A zero time-out skips the wait and goes straight to a blocking receive.
    if (timeoutSeconds_ == 0 && timeoutMicroseconds_ == 0) return true;
    return selectSock(fd_, true, timeoutSeconds_ * 1000 + timeoutMicroseconds_ / 1000) > 0;
}

tcpbuffer::int_type tcpbuffer::underflow()
{
    if (fd_ == -1) return traits_type::eof();
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    // Pending output is flushed first, so a request goes out before its answer is awaited.
    sync();
    // A time-out ends the read with eof but leaves socketState_ unchanged.
    if (!waitReadable()) return traits_type::eof();
    char* get = buffer_.get() + sendSize_;
    const int size = static_cast<int>(std::min<long>(receiveSize_, INT_MAX));
    const int result = recvData(get, size);
    // A closed peer (0) and an error (negative) both end the stream; only an error marks
    // socketState_.
    if (result <= 0) {
        if (result < 0) socketState_ = -1;
        return traits_type::eof();
    }
    setg(get, get, get + result);
    return traits_type::to_int_type(*gptr());
}

int tcpbuffer::receive()
{
    sync();
    // A time-out returns 0, like a closed peer; received bytes land at the start of the get area
    // without moving the get pointers.
    if (!waitReadable()) return 0;
    const int size = static_cast<int>(std::min<long>(receiveSize_, INT_MAX));
    const int result = recvData(buffer_.get() + sendSize_, size);
    if (result < 0) socketState_ = -1;
    return result;
}

int tcpbuffer::isRecvReady()
{
    // 1 means select failed, 2 data is readable, 3 nothing is ready; the zero time-out makes this
    // a poll.
    const int ready = selectSock(fd_, true, 0);
    if (ready < 0) return 1;
    return ready > 0 ? 2 : 3;
}

tcpbuffer* basic_tcpclientbuffer::start(const SSL_METHOD*)
{
    sockaddr_in* address = remote_.getSockAddr();
    // A missing address or a failed connect closes the socket, so the next create runs a full init
    // again.
    if (!address ||
        zanto::tiny::z_connect(fd_, reinterpret_cast<sockaddr*>(address), remote_.getSockAddrLength()) != 0) {
        dropSocket();
        return nullptr;
    }
    connected_ = true;
    return this;
}

namespace {

// The socket's actual local address, when it has one.
bool localAddress(int fd, InetSocketAddress& local)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    // A negative descriptor or a failed getsockname leaves local unchanged.
    if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return false;
    local.setAddress(Inet4Address(ntohl(address.sin_addr.s_addr)));
    local.setPort(ntohs(address.sin_port));
    return true;
}

} // namespace

InetSocketAddress& basic_tcpclientbuffer::getHost()
{
    localAddress(fd_, local_);
    return local_;
}

} // namespace zanto::utils

namespace zanto::ssl {

using zanto::utils::InetSocketAddress;
using zanto::utils::tcpbuffer;

basic_sslbuffer::basic_sslbuffer(const zanto::utils::InetSSLSocketAddress& remote,
                                 const zanto::utils::InetSSLSocketAddress& local, long receiveSize,
                                 long sendSize, bool tls)
    : tcpbuffer(remote, local, receiveSize, sendSize), context_(std::make_unique<SSLContext>()),
      tlsActive_(tls)
{
    // Every buffer gets its own context, with the default cipher list and all bug workarounds when
    // the context exists.
    if (SSL_CTX* ctx = context_->context()) {
        SSL_CTX_set_cipher_list(ctx, defaultSslCipherList);
        SSL_CTX_set_options(ctx, SSL_OP_ALL);
    }
}

basic_sslbuffer::~basic_sslbuffer()
{
    // Send what is buffered while TLS still carries it; the base would send it in plain.
    if (connected_ && pptr() > pbase()) sync();
    if (ssl_) {
        // The close notification is sent only once TLS has started; the SSL object is freed either
        // way.
        if (tlsActive_) SSL_shutdown(ssl_);
        SSL_free(ssl_);
    }
}

bool basic_sslbuffer::handshake(const SSL_METHOD* method)
{
    SSL_CTX* ctx = context_->context();
    if (!ctx) return false;
    // A repeated handshake frees the previous SSL object before building a new one.
    if (ssl_) SSL_free(ssl_);
    ssl_ = SSL_new(ctx);
    // After an attach failure ssl_ stays allocated; the destructor or the next handshake frees it.
    if (!ssl_ || !attachSocket(ssl_, fd_)) return false;
    if (method) SSL_set_ssl_method(ssl_, method);
    SSL_set_connect_state(ssl_);
    if (verifyPeer_) {
        SSL_CTX_set_default_verify_paths(ctx);
        SSL_set_verify(ssl_, SSL_VERIFY_PEER, nullptr);
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
        // The probe holds 16 bytes, enough for either an IPv4 or an IPv6 result.
        unsigned char probe[sizeof(in6_addr)];
        const bool literal =
            !expectedHost_.empty() && (inet_pton(AF_INET, expectedHost_.c_str(), probe) == 1 ||
                                       inet_pton(AF_INET6, expectedHost_.c_str(), probe) == 1);
        // With no expected host, the certificate must match the connected IPv4 address as text; a
        // literal address is checked as an IP, and any other name is checked as a host name and
        // also sent as SNI.
        if (expectedHost_.empty()) {
            in_addr peer{remote_.getAddress().getAddressNet()};
            char dotted[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &peer, dotted, sizeof dotted);
            X509_VERIFY_PARAM_set1_ip_asc(param, dotted);
        } else if (literal) {
            X509_VERIFY_PARAM_set1_ip_asc(param, expectedHost_.c_str());
        } else {
            X509_VERIFY_PARAM_set1_host(param, expectedHost_.c_str(), 0);
            SSL_set_tlsext_host_name(ssl_, expectedHost_.c_str());
        }
    }
    SslErrHandler::emptyErrorQueue();
    // Only success or failure is returned; the errors stay in the queue for the caller.
    return SSL_connect(ssl_) == 1;
}

tcpbuffer* basic_sslbuffer::start(const SSL_METHOD* method)
{
    if (!handshake(method)) return nullptr;
    // tlsActive_ is set only after the handshake succeeds, so sendData and recvData stay in plain
    // text until then.
    tlsActive_ = true;
    return this;
}

void basic_sslbuffer::startSSL()
{
    // This upgrades an existing plain connection; if the handshake fails, the connection stays
    // plain.
    if (handshake(nullptr)) tlsActive_ = true;
}

int basic_sslbuffer::sendData(void* data, int length)
{
    if (!tlsActive_ || !ssl_) return tcpbuffer::sendData(data, length);
    SslErrHandler::emptyErrorQueue();
    return SSL_write(ssl_, data, length);
}

int basic_sslbuffer::recvData(void* data, int size)
{
    if (!tlsActive_ || !ssl_) return tcpbuffer::recvData(data, size);
    SslErrHandler::emptyErrorQueue();
    return SSL_read(ssl_, data, size);
}

tcpbuffer* basic_sslclientbuffer::start(const SSL_METHOD* method)
{
    sockaddr_in* address = remote_.getSockAddr();
    if (!address ||
        zanto::tiny::z_connect(fd_, reinterpret_cast<sockaddr*>(address), remote_.getSockAddrLength()) != 0) {
        dropSocket();
        return nullptr;
    }
    sockaddr_in local{};
    socklen_t length = sizeof local;
    // A failure here returns nullptr with the socket still open and connected_ false.
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length) != 0) return nullptr;
    connected_ = true;
    // A buffer built with tls true does the handshake right after connecting; otherwise it stays
    // plain until startSSL.
    if (isTlsActive()) return basic_sslbuffer::start(method);
    return this;
}

InetSocketAddress& basic_sslclientbuffer::getHost()
{
    zanto::utils::localAddress(fd_, local_);
    return local_;
}

} // namespace zanto::ssl

namespace zanto::utils {

basic_tcpclientiostream::basic_tcpclientiostream(const InetSocketAddress& remote,
                                                 const InetSocketAddress& local, long receiveSize,
                                                 long sendSize)
    : std::iostream(nullptr),
      buffer_(std::make_unique<basic_tcpclientbuffer>(remote, local, receiveSize, sendSize))
{
    // The buffer is attached after construction because the iostream base is built before the
    // buffer_ member.
    rdbuf(buffer_.get());
}

basic_tcpclientiostream::basic_tcpclientiostream(const InetSSLSocketAddress& remote,
                                                 const InetSSLSocketAddress& local, long receiveSize,
                                                 long sendSize, bool tls)
    : std::iostream(nullptr),
      buffer_(std::make_unique<zanto::ssl::basic_sslclientbuffer>(remote, local, receiveSize, sendSize, tls))
{
    rdbuf(buffer_.get());
}

basic_tcpclientiostream::~basic_tcpclientiostream() = default;

bool basic_tcpclientiostream::init()
{
    // initialized_ is set before the buffer's result is known; create still works because the
    // buffer's create re-runs its own init.
    if (initialized_) return true;
    initialized_ = true;
    return buffer_->init();
}

void basic_tcpclientiostream::create(const SSL_METHOD* method)
{
    // Flags from an earlier failure are cleared before the new attempt.
    clear();
    if (!initialized_) {
        initialized_ = true;
        if (!buffer_->init()) {
            setstate(std::ios::badbit);
            return;
        }
    }
    if (!buffer_->create(method)) setstate(std::ios::badbit);
}

void basic_tcpclientiostream::close()
{
    initialized_ = false;
    // initialized_ is cleared so the next create initialises the buffer again; a buffer with no
    // open socket or a failed close sets badbit.
    if (!buffer_->close()) setstate(std::ios::badbit);
}

} // namespace zanto::utils
