// OpenSSL's socket BIO writes with write(2), which raises SIGPIPE when the peer has gone, and
// Linux has no SO_NOSIGPIPE. attachSocket puts a small filter in front of the socket BIO whose
// writes use send(MSG_NOSIGNAL): a closed peer becomes a failed write (EPIPE), never a signal.
// Reads and controls pass to the socket BIO unchanged; both directions return what the socket
// BIO returns, -1 on a failure (a reset, a time-out), so SSL_read and SSL_write report it as one.
#pragma once

#include <openssl/ssl.h>

namespace zanto::ssl {

// SSL_set_fd for both directions with writes that never raise SIGPIPE. The descriptor stays
// the caller's (not closed with the SSL). False when OpenSSL could not make the BIOs.
bool attachSocket(SSL* ssl, int fd);

} // namespace zanto::ssl
