// A ZSock whose bytes pass through an OpenSSL connection, for either end. It uses its own
// context (loaded from certificate and key files) or one shared by its owner. Every TLS call
// may be timed by the owner's PeriodGuard, and kill() ends a connection from another thread
// while a call is blocked in it.
#pragma once

#include "ssl/ssl_context.h"
#include "utils/stream/zsock.h"

#include <openssl/ssl.h>

#include <atomic>
#include <ctime>
#include <string>

namespace zanto::tiny {
class PeriodGuard;
}

namespace zanto::ssl {

class ZSslSocket : public zanto::utils::ZSock {
public:
    enum SslSocketModes { SSL_SOCKET_PLAIN = 0, SSL_SOCKET_AUTO_RETRY = 1 };

    explicit ZSslSocket(zanto::tiny::PeriodGuard* guard = nullptr);
    ~ZSslSocket() override;

    bool init(const std::string& certificateFile, const std::string& keyFile);
    // Uses a context configured by the owner, which must outlive the socket.
    bool init(SSLContext* shared);

    bool isReadEof() override;
    int i_read(char* buf, unsigned size) override;
    int i_write(const char* buf, unsigned len) override;
    bool open(int fd) override;
    bool close() override;

    virtual bool open(int fd, SslSocketModes mode);
    virtual bool accept();
    virtual bool accept(unsigned long long timeoutMs);
    virtual bool accept(unsigned long long startMs, unsigned long long timeoutMs);
    virtual bool connect();
    // Ends the connection without the close notification; safe from another thread.
    virtual void kill();

    int pending();
    bool setMethod(const SSL_METHOD* method);

    SSL* getSSL() const { return ssl_; }
    bool isOpened() const { return opened_.load(); }

private:
    // Marks the socket busy around one OpenSSL call; the killer waits until it is idle.
    class BusyScope;

    SSL* ssl_ = nullptr;
    SSLContext ownContext_;
    SSLContext* context_ = nullptr;
    bool contextSet_ = false;
    std::atomic<bool> opened_{false};
    std::atomic<time_t> busySince_{0};
    zanto::tiny::PeriodGuard* guard_;
};

} // namespace zanto::ssl
