// The TLS context of the VPN client and the certificate fetcher (vpn::SslHelperClient, one per
// process), and the MD5 fingerprints by which the engine and the user programs recognise a
// server certificate.
#pragma once

#include "common/rv_mutex.h"
#include "ssl_helper.h"

#include <cstdint>
#include <string>

namespace vpn {

class SslHelperVpn : public SSLHelper {
public:
    SslHelperVpn();
    ~SslHelperVpn() override;

    // Levels 1 and 2 go to the hub's TLS error log under code, 4 to its TLS debug log.
    void vlog(int level, int code, const char* fmt, va_list args) override __attribute__((format(printf, 4, 0)));
    using SSLHelper::createCtx;
    // A server context from files whose fingerprint is kept; not used by the client program.
    virtual bool loadCertificate(const char* certificateFile, const char* keyFile);
    // The context named "Reverse Proxy".
    virtual bool createCtx();

    // Once per object: creates the context when asked; 0, or 121 when it cannot be made.
    int init(bool createContext);

    // MD5 of the DER form as 16 uppercase hex pairs joined by ':'; 0, or 215 (text unchanged).
    static int getCertFingerprint(X509* certificate, std::string& text);
    // The 16 digest bytes; 194 with length set to 16 when the buffer is shorter; 215 on failure.
    static int getCertFingerprint(X509* certificate, unsigned char* buffer, unsigned& length);

    // Stores the fingerprint of the first PEM certificate of the file: 0, 122 (unreadable),
    // 123 (no certificate), 194 or 215.
    int loadCertFingerprint(const char* certificateFile);
    int certUnload();
    bool certificateLoaded();
    bool initialised();

private:
    unsigned char fingerprint_[16] = {};
    bool initialised_ = false; // guarded by the base's instance lock
    bool certLoaded_ = false;  // guarded by certLock_
    RVRwMutex certLock_;
};

// The version-flexible client context, used through
// SingletonFactory<SslHelperClient, DestroyAtExit>.
class SslHelperClient : public SslHelperVpn {
public:
    SslHelperClient() = default;
    ~SslHelperClient() override;

    const SSL_METHOD* method() override;
    TmpRsaCallback rsaCallback() override;

    // Temporary RSA keys of 512 or 1024 bits, made once and cached. OpenSSL 3 never calls it.
    static RSA* tmp_rsa_callback(SSL* tls, int isExport, int keyLength);
};

} // namespace vpn
