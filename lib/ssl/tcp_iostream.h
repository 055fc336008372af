// Standard-library streams over a TCP connection: tcpbuffer is the buffered socket
// std::streambuf; basic_tcpclientbuffer connects it in plain TCP; basic_sslbuffer adds an
// OpenSSL connection that can be started and stopped (STARTTLS); basic_sslclientbuffer
// connects it and starts TLS when asked; basic_tcpclientiostream is the std::iostream that
// owns one of the two client buffers. One thread uses a stream at a time.
//
// The TLS client verifies the server's chain against the system store and the expected host
// name (or, without one, the peer's address), with SNI, unless verification is turned off.
#pragma once

#include "utils/net/inet_socket_address.h"

#include <openssl/ssl.h>

#include <iostream>
#include <memory>
#include <streambuf>
#include <string>

namespace zanto::ssl {
class SSLContext;
}

namespace zanto::utils {

namespace helper {
// True when the socket becomes readable within the time.
bool waitOnSocketSet(const int& fd, int seconds, int microseconds);
} // namespace helper

class tcpbuffer : public std::streambuf {
public:
    tcpbuffer(const InetSocketAddress& remote, const InetSocketAddress& local, long receiveSize,
              long sendSize);
    ~tcpbuffer() override;
    tcpbuffer(const tcpbuffer&) = delete;
    tcpbuffer& operator=(const tcpbuffer&) = delete;

    // A bound IPv4 stream socket (any local address and port).
    bool init();
    // init() and then start(method); the object or null.
    tcpbuffer* create(const SSL_METHOD* method);
    // Sends what is buffered and closes the socket; null when none was held or closing failed.
    tcpbuffer* close();

    bool isConnected() const { return connected_; }
    int getSocket() const { return fd_; }
    int getSocketState() const { return socketState_; }
    void setTimeoutInSeconds(unsigned seconds) { timeoutSeconds_ = static_cast<int>(seconds); }
    void setTimeoutInuSeconds(unsigned microseconds)
    {
        timeoutMicroseconds_ = static_cast<int>(microseconds);
    }
    int getTimeout() const { return timeoutSeconds_ * 1000000 + timeoutMicroseconds_; }
    const InetSocketAddress& getPeerHost() const { return remote_; }

    // Received bytes (into the get area's memory, pointers unchanged), 0 on time-out.
    int receive();
    // 1 when the test fails, 2 when data can be read, 3 when none can.
    int isRecvReady();
    int writeAndCleanupBuffer() { return sendBuffered(); }

    virtual InetSocketAddress& getHost() { return local_; }
    virtual void startSSL() {}
    virtual void resetSSL() {}
    virtual tcpbuffer* start(const SSL_METHOD* method) = 0;
    virtual int sendData(void* data, int length);
    virtual int recvData(void* data, int size);

protected:
    std::streambuf* setbuf(char* buffer, std::streamsize length) override;
    int sync() override;
    int_type underflow() override;
    int_type overflow(int_type c) override;

    // Closes the held socket and returns to the state before init().
    void dropSocket();
    bool waitReadable();

    InetSocketAddress remote_;
    InetSocketAddress local_;
    bool connected_ = false;
    int timeoutSeconds_ = 30;
    int timeoutMicroseconds_ = 0;
    long receiveSize_;
    long sendSize_;
    std::unique_ptr<char[]> buffer_;
    bool socketOpen_ = false;
    int socketState_ = 0;
    int fd_ = -1;
    bool initialized_ = false;

private:
    int sendBuffered();
};

class basic_tcpclientbuffer : public tcpbuffer {
public:
    using tcpbuffer::tcpbuffer;
    tcpbuffer* start(const SSL_METHOD* method) override;
    InetSocketAddress& getHost() override;
};

} // namespace zanto::utils

namespace zanto::ssl {

class basic_sslbuffer : public zanto::utils::tcpbuffer {
public:
    basic_sslbuffer(const zanto::utils::InetSSLSocketAddress& remote,
                    const zanto::utils::InetSSLSocketAddress& local, long receiveSize, long sendSize,
                    bool tls);
    ~basic_sslbuffer() override;

    tcpbuffer* start(const SSL_METHOD* method) override;
    void startSSL() override;
    void resetSSL() override { tlsActive_ = false; }
    int sendData(void* data, int length) override;
    int recvData(void* data, int size) override;

    // The host name the server's certificate must name (also sent as SNI).
    void setExpectedHostName(const std::string& name) { expectedHost_ = name; }
    // Turns the chain and host check off; on by default.
    void setVerifyPeer(bool verify) { verifyPeer_ = verify; }
    bool isTlsActive() const { return tlsActive_; }

private:
    bool handshake(const SSL_METHOD* method);

    std::unique_ptr<SSLContext> context_;
    SSL* ssl_ = nullptr;
    bool tlsActive_;
    std::string expectedHost_;
    bool verifyPeer_ = true;
};

class basic_sslclientbuffer : public basic_sslbuffer {
public:
    using basic_sslbuffer::basic_sslbuffer;
    zanto::utils::tcpbuffer* start(const SSL_METHOD* method) override;
    zanto::utils::InetSocketAddress& getHost() override;
};

} // namespace zanto::ssl

namespace zanto::utils {

class basic_tcpclientiostream : public std::iostream {
public:
    basic_tcpclientiostream(const InetSocketAddress& remote, const InetSocketAddress& local, long receiveSize,
                            long sendSize);
    basic_tcpclientiostream(const InetSSLSocketAddress& remote, const InetSSLSocketAddress& local,
                            long receiveSize, long sendSize, bool tls);
    ~basic_tcpclientiostream() override;

    bool init();
    void create(const SSL_METHOD* method);
    void close();

    bool isConnected() const { return buffer_->isConnected(); }
    void setTimeoutInSeconds(unsigned seconds) { buffer_->setTimeoutInSeconds(seconds); }
    void setTimeoutInuSeconds(unsigned microseconds) { buffer_->setTimeoutInuSeconds(microseconds); }
    const InetSocketAddress& getPeerHost() const { return buffer_->getPeerHost(); }
    InetSocketAddress& getHost() { return buffer_->getHost(); }
    void startSSL() { buffer_->startSSL(); }
    void resetSSL() { buffer_->resetSSL(); }
    int getSocketState() const { return buffer_->getSocketState(); }
    // The TLS buffer, or null for a plain stream (host name and verification setters).
    zanto::ssl::basic_sslbuffer* tlsBuffer()
    {
        return dynamic_cast<zanto::ssl::basic_sslbuffer*>(buffer_.get());
    }

private:
    std::unique_ptr<tcpbuffer> buffer_;
    bool initialized_ = false;
};

} // namespace zanto::utils
