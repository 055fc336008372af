/*
 * Runs a ZSock's bytes through an OpenSSL SSL object built from either the socket's own context or
 * one the owner shares. init chooses the context, open creates the SSL object on the descriptor,
 * accept or connect performs the handshake, and i_read and i_write then move data. kill works with
 * BusyScope through opened_ and busySince_: it clears opened_, shuts the descriptor down to wake a
 * blocked call, and waits for busySince_ to return to 0 before it frees the SSL object. Each
 * OpenSSL call starts with an empty error queue, so SslErrHandler records only that call's errors.
 */
#include "ssl/ssl_socket.h"

#include "ssl/no_signal_bio.h"

#include "utils/crypto/ssl_err_handler.h"
#include "utils/sys/zsocket.h"
#include "utils/thread/period_guard.h"
#include "utils/thread/singleton.h"
#include "utils/thread/zclock.h"

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

namespace zanto::ssl {

using zanto::utils::DestroyAtExit;
using zanto::utils::SingletonFactory;

namespace {

constexpr int kPem = 1;
constexpr unsigned long long kNoTimeout = 0xFFFFFFFFull;
constexpr int kHandshakeRetryMs = 10;
constexpr int kKillPollMs = 20;

SslErrHandler* errors()
{
    return SingletonFactory<SslErrHandler, DestroyAtExit>::getInstance();
}

} // namespace

// Sets the busy marker before the caller looks at the opened flag, and clears it after the
// call; with the killer clearing the flag before it reads the marker (both sequentially
// consistent), a call either sees the socket closed or is seen busy.
class ZSslSocket::BusyScope {
public:
    explicit BusyScope(ZSslSocket& socket) : socket_(socket)
    {
        // A nonzero busySince_ (seconds since the epoch) marks the socket busy; the guard, when
        // one was given, times the same span.
        socket_.busySince_.store(std::time(nullptr));
        if (socket_.guard_) socket_.guard_->start();
    }
    ~BusyScope()
    {
        socket_.busySince_.store(0);
        if (socket_.guard_) socket_.guard_->stop();
    }

private:
    ZSslSocket& socket_;
};

ZSslSocket::ZSslSocket(zanto::tiny::PeriodGuard* guard) : guard_(guard) {}

ZSslSocket::~ZSslSocket()
{
    // Only an opened socket with a context is closed, which sends the close notification before
    // freeing.
    if (contextSet_ && opened_.load()) close();
}

bool ZSslSocket::init(const std::string& certificateFile, const std::string& keyFile)
{
    if (opened_.load()) return false;
    // A context loaded from earlier files is closed and marked unset before it is rebuilt; a
    // shared context is never closed here.
    if (contextSet_ && context_ == &ownContext_) {
        ownContext_.close();
        contextSet_ = false;
    }
    // If any step fails, false is returned and contextSet_ stays false when ownContext_ was in
    // use, so open() refuses until a later init succeeds.
    if (ownContext_.set_mode(9) == -1) return false;
    SSL_CTX* ctx = ownContext_.context();
    if (SSL_CTX_set_cipher_list(ctx, defaultSslCipherList) != 1) return false;
    SSL_CTX_set_options(ctx, SSL_OP_ALL);
    if (ownContext_.certificate(certificateFile.c_str(), kPem) != 0) return false;
    if (ownContext_.private_key(keyFile.c_str(), kPem) != 0) return false;
    context_ = &ownContext_;
    contextSet_ = true;
    return true;
}

bool ZSslSocket::init(SSLContext* shared)
{
    if (opened_.load()) return false;
    // contextSet_ is not cleared because it is set again just below.
    if (contextSet_ && context_ == &ownContext_) ownContext_.close();
    context_ = shared;
    contextSet_ = true;
    return true;
}

bool ZSslSocket::open(int fd)
{
    return open(fd, SSL_SOCKET_PLAIN);
}

bool ZSslSocket::open(int fd, SslSocketModes mode)
{
    // Returning before ZSock::open leaves the descriptor untouched when there is no context.
    if (!contextSet_ || !context_) return false;
    ZSock::open(fd);
    SSL_CTX* ctx = context_->context();
    ssl_ = ctx ? SSL_new(ctx) : nullptr;
    if (!ssl_) {
        errors()->checkForError();
        return false;
    }
    if (mode == SSL_SOCKET_AUTO_RETRY) SSL_set_mode(ssl_, SSL_MODE_AUTO_RETRY);
    // On failure the SSL object is freed and ssl_ reset; opened_ stays false, so reads and writes
    // return -1.
    if (!attachSocket(ssl_, fd)) {
        errors()->checkForError();
        SSL_free(ssl_);
        ssl_ = nullptr;
        return false;
    }
    opened_.store(true);
    return true;
}

bool ZSslSocket::accept()
{
    if (!opened_.load()) return false;
    // The queue is emptied first, so checkForError sees only this handshake's errors.
    SslErrHandler::emptyErrorQueue();
    const int result = SSL_accept(ssl_);
    if (result == 1) return true;
    errors()->checkForError(*this, result);
    return false;
}

bool ZSslSocket::accept(unsigned long long timeoutMs)
{
    return accept(zanto::tiny::getMs64(), timeoutMs);
}

bool ZSslSocket::accept(unsigned long long startMs, unsigned long long timeoutMs)
{
    if (!opened_.load()) return false;
    // Only the low 32 bits are compared: 0xFFFFFFFF and 0x1FFFFFFFF both select the blocking
    // accept().
    if ((timeoutMs & 0xFFFFFFFFull) == kNoTimeout) return accept();
    // Non-blocking mode makes SSL_accept return WANT_READ instead of blocking; blocking mode is
    // restored after the loop on each exit path.
    zanto::tiny::sockBlockMode(fd_, 0);
    // With startMs 1000 and timeoutMs 150 the deadline is 1150; attempts run about every 10 ms
    // until then.
    const unsigned long long deadline = startMs + timeoutMs;
    bool accepted = false;
    for (;;) {
        SslErrHandler::emptyErrorQueue();
        const int result = SSL_accept(ssl_);
        if (result == 1) {
            accepted = true;
            break;
        }
        errors()->checkForError(*this, result);
        std::string discarded;
        const uint64_t code = errors()->getLastError(discarded);
        zanto::tiny::msleep(kHandshakeRetryMs, false);
        const bool again =
            code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE || code == SSL_ERROR_WANT_ACCEPT;
        // An error other than WANT_READ, WANT_WRITE or WANT_ACCEPT ends the loop at once, after
        // one 10 ms sleep.
        if (!again || zanto::tiny::getMs64() >= deadline) break;
    }
    zanto::tiny::sockBlockMode(fd_, 1);
    return accepted;
}

bool ZSslSocket::connect()
{
    if (!opened_.load()) return false;
    SslErrHandler::emptyErrorQueue();
    const int result = SSL_connect(ssl_);
    if (result == 1) return true;
    errors()->checkForError(*this, result);
    return false;
}

int ZSslSocket::i_read(char* buf, unsigned size)
{
    SslErrHandler::emptyErrorQueue();
    // The busy mark is set before opened_ is read, so a kill that clears opened_ afterwards waits
    // for this call before freeing ssl_.
    BusyScope busy(*this);
    if (!opened_.load()) return -1;
    for (;;) {
        const int result = SSL_read(ssl_, buf, static_cast<int>(size));
        if (result >= 1) return result;
        // errno is saved before checkForError, which may change it.
        const int savedErrno = errno;
        const uint64_t code = errors()->checkForError(*this, result);
        // WANT_READ without EAGAIN is retried; with EAGAIN (a receive time-out) the -1 goes back
        // so callers do not read it as the end of the data. A SYSCALL error from EINTR is retried
        // as well.
        if (code == SSL_ERROR_WANT_READ && savedErrno != EAGAIN) continue;
        if (code == SSL_ERROR_SYSCALL && savedErrno == EINTR) continue;
        return result;
    }
}

int ZSslSocket::i_write(const char* buf, unsigned len)
{
    SslErrHandler::emptyErrorQueue();
    BusyScope busy(*this);
    if (!opened_.load()) return -1;
    const int result = SSL_write(ssl_, buf, static_cast<int>(len));
    if (result < 1) errors()->checkForError(*this, result);
    return result;
}

int ZSslSocket::pending()
{
    BusyScope busy(*this);
    if (!opened_.load()) return -1;
    return SSL_pending(ssl_);
}

bool ZSslSocket::isReadEof()
{
    if (!ZSock::isReadEof()) return false;
    // A ZSock end of file counts only once the SSL object holds no decrypted bytes; after a kill
    // it counts at once.
    return !ssl_ || !opened_.load() || SSL_pending(ssl_) == 0;
}

bool ZSslSocket::setMethod(const SSL_METHOD* method)
{
    return ssl_ && SSL_set_ssl_method(ssl_, method) == 1;
}

bool ZSslSocket::close()
{
    if (!contextSet_ || !opened_.load()) return true;
    // Buffered output is flushed ahead of the close notification, then kill releases the
    // descriptor and SSL object.
    flush();
    SSL_shutdown(ssl_);
    kill();
    return true;
}

void ZSslSocket::kill()
{
    if (!contextSet_ || !opened_.load()) return;
    // Clearing opened_ first makes calls that start from now on return at once.
    opened_.store(false);
    // On Linux closing a descriptor does not wake a thread blocked in it: shut it down first.
    if (fd_ >= 0) {
        ::shutdown(fd_, SHUT_RDWR);
        // Calls woken by the shutdown finish before the descriptor is closed, so it is not closed
        // under one of them.
        while (busySince_.load() != 0)
            zanto::tiny::msleep(kKillPollMs, false);
        ::close(fd_);
        fd_ = -1;
    }
    // This wait also covers a socket whose descriptor was already negative.
    while (busySince_.load() != 0)
        zanto::tiny::msleep(kKillPollMs, false);
    if (ssl_) {
        // The close notification is marked as sent without sending one, as the descriptor is
        // already closed.
        SSL_set_shutdown(ssl_, SSL_SENT_SHUTDOWN);
        SSL_free(ssl_);
        ssl_ = nullptr;
    }
    resetBuffers();
}

} // namespace zanto::ssl
