#include "ssl/no_signal_bio.h"

#include <openssl/bio.h>

#include <cerrno>
#include <mutex>
#include <sys/socket.h>

namespace zanto::ssl {

namespace {

// What the socket BIO's write returns: the count sent, or -1 with errno set.
int sendWrite(BIO* bio, const char* data, int length)
{
    BIO_clear_retry_flags(bio);
    int fd = -1;
    BIO* socket = BIO_next(bio);
    if (socket == nullptr || BIO_get_fd(socket, &fd) < 0) return -1;
    ssize_t sent;
    do {
        sent = ::send(fd, data, static_cast<size_t>(length), MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    // The same retry rule as the socket BIO, so non-blocking callers see WANT_WRITE.
    if (sent < 0 && BIO_sock_non_fatal_error(errno)) BIO_set_retry_write(bio);
    return static_cast<int>(sent);
}

// The socket BIO's own read: the count, 0 at the end of the data, -1 on a failure.
int passRead(BIO* bio, char* data, int size)
{
    BIO_clear_retry_flags(bio);
    BIO* socket = BIO_next(bio);
    if (socket == nullptr) return -1;
    const int result = BIO_read(socket, data, size);
    BIO_copy_next_retry(bio);
    return result;
}

long passControl(BIO* bio, int command, long number, void* pointer)
{
    BIO* socket = BIO_next(bio);
    return socket == nullptr ? 0 : BIO_ctrl(socket, command, number, pointer);
}

int markReady(BIO* bio)
{
    BIO_set_init(bio, 1);
    return 1;
}

const BIO_METHOD* noSignalMethod()
{
    static BIO_METHOD* method = [] {
        BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_FILTER, "send without SIGPIPE");
        if (made != nullptr) {
            // The int-returning kind, as the socket BIO's: a read_ex or write_ex method answers
            // only 1 or 0, and its 0 turns a failure (-1) into the 0 of a clean end.
            BIO_meth_set_write(made, sendWrite);
            BIO_meth_set_read(made, passRead);
            BIO_meth_set_ctrl(made, passControl);
            BIO_meth_set_create(made, markReady);
        }
        return made;
    }();
    return method;
}

} // namespace

bool attachSocket(SSL* ssl, int fd)
{
    const BIO_METHOD* method = noSignalMethod();
    if (ssl == nullptr || method == nullptr) return false;
    BIO* filter = BIO_new(method);
    BIO* socket = BIO_new_socket(fd, BIO_NOCLOSE);
    if (filter == nullptr || socket == nullptr) {
        BIO_free(filter);
        BIO_free(socket);
        return false;
    }
    BIO_push(filter, socket);
    // One chain for both directions, as SSL_set_fd makes it (one reference handed over).
    SSL_set_bio(ssl, filter, filter);
    return true;
}

} // namespace zanto::ssl
