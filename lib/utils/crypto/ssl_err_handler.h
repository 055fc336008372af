// Per-thread collector of OpenSSL failures. Failing library code moves the calling thread's
// queued OpenSSL error codes (or an SSL_get_error value) here and returns its ordinary failure
// value; whoever reports the failure later reads the texts back on the same thread. A thread
// keeps its newest 64 codes; older ones are forgotten.
// One process-wide instance, obtained through
// zanto::utils::SingletonFactory<SslErrHandler, zanto::utils::DestroyAtExit>.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <string>

namespace zanto::ssl {

class SslErrHandler {
public:
    SslErrHandler();
    ~SslErrHandler();
    SslErrHandler(const SslErrHandler&) = delete;
    SslErrHandler& operator=(const SslErrHandler&) = delete;

    // Discards every error pending in the calling thread's OpenSSL queue; records nothing.
    // Called before an OpenSSL operation so that a later check sees only its errors.
    static void emptyErrorQueue();

    // Moves every pending error of the calling thread's OpenSSL queue, in queue order, into
    // the thread's list.
    void checkForError();

    // Records SSL_get_error() for a TLS call on the socket that returned `result` and returns
    // it (sign-extended); the OpenSSL queue is not read. Socket must offer `SSL* getSSL()`.
    template <class Socket> uint64_t checkForError(Socket& socket, int result)
    {
        const auto code = static_cast<uint64_t>(static_cast<int64_t>(SSL_get_error(socket.getSSL(), result)));
        record(code);
        return code;
    }

    // Appends one line per recorded code (OpenSSL's text, then "\n") to `text`, forgets the
    // thread's list and returns its last code. With nothing recorded, `text` is emptied and
    // the result is 0.
    uint64_t getLastError(std::string& text);

private:
    void record(uint64_t code);

    // Identifies this instance, so that lists left by an earlier instance are not read back.
    uint64_t generation_;
};

// Kept for callers that hand a deleter to a smart pointer: the instance belongs to its factory.
void sslErrHandlerDeleter(SslErrHandler* handler);

} // namespace zanto::ssl
