// Applies a configured TLS policy to an OpenSSL context created elsewhere: refused protocol
// versions, option bits, cipher list (server preference on a server), DH parameters for a
// server and the ECDH curve. Built, used once (init) and dropped by one thread; every
// decision is logged through the host's CallbackLogging.
#pragma once

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <openssl/ssl.h>

#include <cstdint>
#include <string>

namespace zanto::utils {
class CallbackLogging;
}

namespace zanto::ssl {

class SSLContextAdv {
public:
    using TmpRsaCallback = RSA* (*)(SSL*, int, int);

    static const std::string DEFAULT_CLIENT_CIPHER_LIST;
    static const std::string DEFAULT_SERVER_CIPHER_LIST;
    static const char* const DEFAULT_DISABLED_PROTOCOLS;
    static const char* const DEFAULT_ELLIPTIC_CURVE;

    SSLContextAdv(boost::shared_ptr<zanto::utils::CallbackLogging>& logger, bool server,
                  const std::string& disabledProtocols, const std::string& ellipticCurve,
                  const std::string& cipherList, long dhParamsLength, TmpRsaCallback tmpRsaCallback,
                  boost::function<void(long&)> optionsHook);

    // Comma-separated names ("SSLv3", "TLSv1", "TLSv1_1", "TLSv1_2"; exact case) to refuse.
    void setDisabledProtocols(const std::string& list);
    // True only when the cipher list and the curve were both set.
    bool init(SSL_CTX* ctx);

    void configureOptions(SSL_CTX* ctx);
    bool configureDHParams(SSL_CTX* ctx);
    bool configureCipherList(SSL_CTX* ctx, bool addRsaCiphers);
    bool configureEllipticCurves(SSL_CTX* ctx);

    int64_t disabledProtocolBits() const { return disabledProtocolBits_; }

private:
    int64_t disabledProtocolBits_ = 0;
    uint32_t dhParamsLength_;
    std::string ellipticCurve_;
    std::string cipherList_;
    std::string disabledProtocols_;
    boost::shared_ptr<zanto::utils::CallbackLogging> logger_;
    bool server_;
    TmpRsaCallback tmpRsaCallback_; // kept for callers; OpenSSL 3 has no temporary RSA keys
    boost::function<void(long&)> optionsHook_;
};

} // namespace zanto::ssl
