// SSLHelper owns one OpenSSL context and hands out connections made from it. Every context it
// creates gets the process-wide TLS settings (refused protocols, cipher list, curve, DH length)
// through zanto::ssl::SSLContextAdv. It can also give a server context a certificate from
// files, from a key pair in memory or a temporary self-signed one. Subclasses choose the TLS
// method and the logging (vpn::SslHelperVpn, vpn::SslHelperClient).
#pragma once

#include "common/rv_mutex.h"
#include "ssl/ssl_context_adv.h"
#include "utils/base/callback_logging.h"

#include <boost/shared_ptr.hpp>
#include <boost/signals2/connection.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdarg>
#include <cstdint>
#include <ctime>
#include <list>
#include <string>

class SSLHelper {
public:
    using TmpRsaCallback = zanto::ssl::SSLContextAdv::TmpRsaCallback;

    // A certificate and its private key, both owned.
    class Keys {
    public:
        Keys() = default;
        Keys(X509* certificate, EVP_PKEY* key) : certificate(certificate), key(key) {}
        virtual ~Keys();
        Keys(const Keys&) = delete;
        Keys& operator=(const Keys&) = delete;

        X509* certificate = nullptr;
        EVP_PKEY* key = nullptr;
    };

    // What a generated certificate says; commonName is required.
    struct CertificateEntries {
        const char* commonName = nullptr;
        const char* organizationalUnit = nullptr;
        const char* organization = nullptr;
        const char* locality = nullptr;
        const char* stateOrProvince = nullptr;
        const char* country = nullptr;
        std::list<std::string> altNames; // further DNS names
        time_t notBefore = 0;
        time_t notAfter = 0;
        int serial = 0;
    };

    static const char* const DEFAULT_CERT_COUNTRY; // "US"
    static const long DEFAULT_CERT_VALID_TIME;     // 365 days in seconds

    SSLHelper(const boost::shared_ptr<zanto::utils::CallbackLogging>& logger, bool server);
    // A new helper without a context that shares the key pair and the sink.
    SSLHelper(const SSLHelper& other);
    SSLHelper& operator=(const SSLHelper&) = delete;
    virtual ~SSLHelper();

    virtual const SSL_METHOD* method();
    virtual void vlog(int level, int code, const char* fmt, va_list args) __attribute__((format(printf, 4, 0)));
    virtual void customOptions(long& options);
    virtual TmpRsaCallback rsaCallback();
    // A context from method(), configured and stored; false (logged) when OpenSSL refuses.
    virtual bool createCtx(const char* name);

    // Process-wide settings; they apply to contexts configured afterwards.
    static void getCustomTlsCfg(std::string& cipherList, std::string& ellipticCurve, std::string& disabledProtocols,
                                unsigned& dhLength);
    static void setDisabledProtocols(const std::string& protocols);
    static void setCipherList(const std::string& cipherList);
    static void setDHParamsLength(unsigned bits);
    static void setEllipticCurve(const std::string& curve);

    void log(int level, int code, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
    // Logs "message: <most recent OpenSSL error>" at level 1 and empties the error queue.
    void handleError(const char* message);

    // A server context with the certificate chain and key from files, or the key pair's when null.
    bool createContext(const char* certificateFile, const char* keyFile);
    // Configures ctx, then replaces the current context with it (the helper owns it).
    void setContext(SSL_CTX* ctx);
    bool useCertificate(const boost::shared_ptr<Keys>& keys);
    // A server context with a new self-signed certificate; false when a key pair exists.
    bool loadTempCertificate();
    // A new connection from the context (the caller owns it), or null without a context.
    SSL* newSSL();
    // Hands the certificate to the context's extra chain (the context takes ownership).
    bool addExtraChainCrt(X509* certificate);
    void configureContext(SSL_CTX* ctx);
    // Reapplies the settings when DH parameters of the configured length became available.
    void dhParamsGeneratedCb();

    static bool generateSelfSign(const CertificateEntries& entries, bool ca, EVP_PKEY** key, X509** certificate,
                                 std::string& error);
    static bool generateRequest(const CertificateEntries& entries, EVP_PKEY** key, X509_REQ** request,
                                std::string& error);
    static bool generateCert(X509_NAME* issuer, X509_NAME* subject, STACK_OF(X509_EXTENSION) * extensions,
                             int serial, time_t notBefore, time_t notAfter, EVP_PKEY* signingKey,
                             EVP_PKEY* publicKey, bool ca, X509** certificate, std::string& error);
    static bool addExtensions(X509* certificate, STACK_OF(X509_EXTENSION) * extensions);
    static void freeX509Extensions(STACK_OF(X509_EXTENSION) * extensions);
    static bool addSubjEntry(const char* field, const char* value, X509_NAME* name, std::string& error);
    // Puts the next OpenSSL error text into error; always false.
    static bool setError(std::string& error);
    static std::string randomIssuer();
    // Registers the IKE intermediate key usage object (1.3.6.1.5.5.8.2.2).
    static void objCreate();
    static void objDestroy();
    // The texts of every queued OpenSSL error, each followed by a blank; empties the queue.
    static std::string getSslLowLevelError();

protected:
    boost::shared_ptr<zanto::utils::CallbackLogging> logger() const { return logger_; }
    RVRwMutex& instanceLock() { return lock_; }
    // The context; callers hold instanceLock().
    SSL_CTX* contextLocked() const { return ctx_; }
    void freeContextLocked();

private:
    static RVMutex& configMutex();
    static std::string& disabledProtocolList();
    static std::string& cipherList();
    static std::string& ellipticCurve();
    static uint32_t& dhParamsLength();

    zanto::ssl::SSLContextAdv makeContextSetup();
    bool finishServerContext(SSL_CTX* ctx, bool fromFiles, const char* certificateFile, const char* keyFile,
                             const char* certificateMessage, const char* keyMessage);

    RVRwMutex lock_;
    SSL_CTX* ctx_ = nullptr;
    boost::shared_ptr<Keys> keys_;
    bool server_;
    boost::shared_ptr<zanto::utils::CallbackLogging> logger_;
    uint32_t appliedDhLength_ = 0;
    boost::signals2::connection dhConnection_;
};
