// The temporary-RSA cache keeps OpenSSL's RSA objects, which OpenSSL 3 marks deprecated.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "ssl_helper_vpn.h"

#include "callbacks.h"
#include "result_codes.h"
#include "ssl/ssl_init.h"
#include "utils/base/hex.h"
#include "utils/thread/singleton.h"

#include <boost/make_shared.hpp>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <memory>
#include <mutex>

namespace vpn {

namespace {

using WriteGuard = zanto::tiny::ZCommonGuard<zanto::tiny::ZRwMutex>;

// The length of an MD5 digest. md5Digest rejects any digest of another length.
constexpr unsigned kMd5Size = 16;

// The two cached temporary RSA keys, filled on first use by whichever handshake asks.
struct TmpRsaCache {
    std::mutex lock;
    RSA* key512 = nullptr;
    RSA* key1024 = nullptr;
};

// Built on first use and never destroyed. Only the keys it points to are freed, by the destructor.
TmpRsaCache& tmpRsaCache()
{
    static TmpRsaCache cache;
    return cache;
}

// EVP_PKEY_get1_RSA returns an RSA with its own reference, so freeing the EVP_PKEY here leaves the
// returned key alive. The result is null when generation fails.
RSA* generateRsa(int bits)
{
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(EVP_RSA_gen(static_cast<unsigned>(bits)), &EVP_PKEY_free);
    return key ? EVP_PKEY_get1_RSA(key.get()) : nullptr;
}

// size is reset first, so a failed digest never leaves an old value. The result is true only for a
// non-null certificate whose digest succeeds and is exactly 16 bytes; callers turn false into
// kOutOfMemory.
bool md5Digest(X509* certificate, unsigned char (&digest)[EVP_MAX_MD_SIZE], unsigned& size)
{
    size = 0;
    return certificate && X509_digest(certificate, EVP_md5(), digest, &size) == 1 && size == kMd5Size;
}

} // namespace

// The InitSSL singleton is requested so OpenSSL set-up exists before any context is made.
SslHelperVpn::SslHelperVpn() : SSLHelper(boost::make_shared<zanto::utils::CallbackLogging>(), false)
{
    zanto::utils::SingletonFactory<zanto::ssl::InitSSL, zanto::utils::DestroyAtExit>::getInstance();
}

SslHelperVpn::~SslHelperVpn() = default;

// Level 3 and any other level are discarded.
void SslHelperVpn::vlog(int level, int code, const char* fmt, va_list args)
{
    if (level == 1 || level == 2)
        Callbacks::getInstance()->vlogSSLErr(static_cast<uint32_t>(code), fmt, args);
    else if (level == 4)
        Callbacks::getInstance()->vlogSSLDbg(fmt, args);
}

// Runs under the instance lock. Once initialised, later calls succeed without touching the
// context. A failed createCtx leaves initialised_ false, so the next call tries again.
int SslHelperVpn::init(bool createContext)
{
    WriteGuard guard(instanceLock());
    if (initialised_) return result::kSuccess;
    if (createContext && !createCtx()) {
        log(1, 0, "Unable to initialize SSL. Please check VPN certificate and private key.");
        return result::kSslContextFailed;
    }
    initialised_ = true;
    return result::kSuccess;
}

bool SslHelperVpn::initialised()
{
    WriteGuard guard(instanceLock());
    return initialised_;
}

bool SslHelperVpn::createCtx()
{
    // certLoaded_ is set only after the context exists.
    if (!SSLHelper::createCtx("Reverse Proxy")) return false;
    WriteGuard guard(certLock_);
    certLoaded_ = true;
    return true;
}

int SslHelperVpn::getCertFingerprint(X509* certificate, std::string& text)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    if (!md5Digest(certificate, digest, size)) return result::kOutOfMemory;
    // 3 × 16 = 48 bytes: 47 characters for 16 pairs and 15 colons, plus the terminator.
    char hex[3 * kMd5Size];
    zanto::utils::strhex(hex, sizeof hex, ':', digest, size);
    std::string formatted(hex);
    for (char& c : formatted)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    text = formatted;
    return result::kSuccess;
}

int SslHelperVpn::getCertFingerprint(X509* certificate, unsigned char* buffer, unsigned& length)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    if (!md5Digest(certificate, digest, size)) return result::kOutOfMemory;
    // A null buffer is treated like a short one, so a caller can ask for the size by passing null.
    if (length < size || !buffer) {
        length = size;
        return result::kBufferTooSmall;
    }
    std::copy(digest, digest + size, buffer);
    length = size;
    return result::kSuccess;
}

int SslHelperVpn::loadCertFingerprint(const char* certificateFile)
{
    std::unique_ptr<FILE, int (*)(FILE*)> file(certificateFile ? fopen(certificateFile, "rb") : nullptr, &fclose);
    if (!file) return result::kCertFileUnreadable;
    std::unique_ptr<X509, void (*)(X509*)> certificate(PEM_read_X509(file.get(), nullptr, nullptr, nullptr),
                                                       &X509_free);
    // Clears the errors a failed PEM read leaves in the queue, so they do not show up later as
    // low-level errors.
    ERR_clear_error();
    if (!certificate) return result::kCertFileWithoutCert;
    // fingerprint_ holds 16 bytes, so this call fails only when the digest fails.
    unsigned length = sizeof fingerprint_;
    return getCertFingerprint(certificate.get(), fingerprint_, length);
}

bool SslHelperVpn::loadCertificate(const char* certificateFile, const char* keyFile)
{
    // The context is created before the lock is taken. It is checked again under the lock, and if
    // the fingerprint fails it is freed so no context is left behind.
    if (!createContext(certificateFile, keyFile)) return false;
    WriteGuard guard(instanceLock());
    if (!contextLocked()) return false;
    const int rc = loadCertFingerprint(certificateFile);
    if (rc != result::kSuccess) {
        freeContextLocked();
        log(1, 0, "Unable to get certificate fingerprint: %d\n", rc);
        return false;
    }
    char text[3 * sizeof fingerprint_];
    // Logged in strhex's own case, without the uppercasing getCertFingerprint applies to its text.
    zanto::utils::strhex(text, sizeof text, ':', fingerprint_, sizeof fingerprint_);
    Callbacks::getInstance()->logSSLDbg("SSL certificate loaded, fingerprint = %s", text);
    WriteGuard certGuard(certLock_);
    certLoaded_ = true;
    return true;
}

int SslHelperVpn::certUnload()
{
    WriteGuard guard(certLock_);
    certLoaded_ = false;
    return result::kSuccess;
}

bool SslHelperVpn::certificateLoaded()
{
    WriteGuard guard(certLock_);
    return certLoaded_;
}

// Frees both cached keys and nulls them, so a later callback generates new ones instead of
// returning freed keys.
SslHelperClient::~SslHelperClient()
{
    WriteGuard guard(instanceLock());
    TmpRsaCache& cache = tmpRsaCache();
    std::lock_guard<std::mutex> cacheGuard(cache.lock);
    RSA_free(cache.key512);
    RSA_free(cache.key1024);
    cache.key512 = cache.key1024 = nullptr;
}

const SSL_METHOD* SslHelperClient::method()
{
    return TLS_method();
}

SslHelperClient::TmpRsaCallback SslHelperClient::rsaCallback()
{
    return &SslHelperClient::tmp_rsa_callback;
}

// The first two arguments are ignored. A 512 or 1024 request generates its key once under the
// lock; any other length gets whichever key is cached, preferring 1024, and null when neither
// exists yet.
RSA* SslHelperClient::tmp_rsa_callback(SSL*, int, int keyLength)
{
    TmpRsaCache& cache = tmpRsaCache();
    std::lock_guard<std::mutex> guard(cache.lock);
    if (keyLength == 1024) {
        if (!cache.key1024) cache.key1024 = generateRsa(1024);
        return cache.key1024;
    }
    if (keyLength == 512) {
        if (!cache.key512) cache.key512 = generateRsa(512);
        return cache.key512;
    }
    return cache.key1024 ? cache.key1024 : cache.key512;
}

} // namespace vpn
