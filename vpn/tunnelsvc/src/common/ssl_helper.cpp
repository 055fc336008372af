// boost::signals2 trips gcc 12's -Wmaybe-uninitialized inside its own headers.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "ssl_helper.h"

#include "read_guard.h"
#include "ssl/dh_params.h"
#include "utils/crypto/uuid.h"
#include "utils/thread/singleton.h"

#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

namespace {

using WriteGuard = zanto::tiny::ZCommonGuard<zanto::tiny::ZRwMutex>;
using ConfigGuard = zanto::tiny::ZCommonGuard<zanto::tiny::ZMutex>;
using vpn::ReadGuard;

// Levels handed to vlog: failures are logged at 1, progress notes at 4.
constexpr int kLevelError = 1;
constexpr int kLevelDebug = 4;
// ERR_error_string_n writes at most size minus one characters plus the terminator, so 128 leaves
// room for 127.
constexpr size_t kErrorTextSize = 128; // error texts keep at most 127 characters
constexpr int kRequestKeyBits = 2048;

// Fills a zeroed buffer, lets OpenSSL write a terminated text into it, then cuts the string at the
// first NUL; for example size 128 and a 40-character text give a 40-character string.
std::string errorText(unsigned long code, size_t size)
{
    std::string buffer(size, '\0');
    ERR_error_string_n(code, buffer.data(), buffer.size());
    buffer.resize(std::char_traits<char>::length(buffer.c_str()));
    return buffer;
}

// Every helper shares the one DhParams instance the factory returns; its generatedSignal is what
// triggers dhParamsGeneratedCb.
zanto::ssl::DhParams* dhParams()
{
    return zanto::utils::SingletonFactory<zanto::ssl::DhParams, zanto::utils::NoDestroy>::getInstance();
}

} // namespace

const char* const SSLHelper::DEFAULT_CERT_COUNTRY = "US";
// 365 days times 86400 seconds gives 31536000.
const long SSLHelper::DEFAULT_CERT_VALID_TIME = 31536000;

// Both pointers may be null; EVP_PKEY_free and X509_free ignore null.
SSLHelper::Keys::~Keys()
{
    EVP_PKEY_free(key);
    X509_free(certificate);
}

// --- process-wide settings --------------------------------------------------------------

RVMutex& SSLHelper::configMutex()
{
    // Function-local statics are built on first use, which C++11 makes thread-safe, so no setting
    // depends on the order in which translation units initialise.
    static RVMutex lock;
    return lock;
}

std::string& SSLHelper::disabledProtocolList()
{
    // Until setDisabledProtocols runs, SSLv2 and SSLv3 are refused; a new list replaces this one
    // entirely, so it must name them again to keep them refused.
    static std::string value = "SSLv2,SSLv3";
    return value;
}

std::string& SSLHelper::cipherList()
{
    // Empty by default, and makeContextSetup treats an empty list as a non-server context.
    static std::string value;
    return value;
}

std::string& SSLHelper::ellipticCurve()
{
    static std::string value;
    return value;
}

uint32_t& SSLHelper::dhParamsLength()
{
    static uint32_t value = 0;
    return value;
}

// All four values are read under one lock, so a caller never sees half of a concurrent change.
void SSLHelper::getCustomTlsCfg(std::string& cipherListOut, std::string& ellipticCurveOut,
                                std::string& disabledProtocols, unsigned& dhLength)
{
    ConfigGuard guard(configMutex());
    cipherListOut = cipherList();
    ellipticCurveOut = ellipticCurve();
    disabledProtocols = disabledProtocolList();
    dhLength = dhParamsLength();
}

// Like the other setters, this changes nothing in an existing context; only contexts configured
// later, or a reconfiguration from dhParamsGeneratedCb, pick it up.
void SSLHelper::setDisabledProtocols(const std::string& protocols)
{
    ConfigGuard guard(configMutex());
    disabledProtocolList() = protocols;
}

void SSLHelper::setCipherList(const std::string& list)
{
    ConfigGuard guard(configMutex());
    cipherList() = list;
}

void SSLHelper::setDHParamsLength(unsigned bits)
{
    ConfigGuard guard(configMutex());
    dhParamsLength() = bits;
}

void SSLHelper::setEllipticCurve(const std::string& curve)
{
    ConfigGuard guard(configMutex());
    ellipticCurve() = curve;
}

// --- construction -----------------------------------------------------------------------

SSLHelper::SSLHelper(const boost::shared_ptr<zanto::utils::CallbackLogging>& logger, bool server)
    : keys_(boost::make_shared<Keys>()), server_(server), logger_(logger)
{
    // The slot holds the raw this pointer, which is why the destructor disconnects before anything
    // else.
    dhConnection_ = dhParams()->generatedSignal.connect(boost::bind(&SSLHelper::dhParamsGeneratedCb, this));
}

// The copy shares the key pair and sink but starts without a context, with appliedDhLength_ at 0
// and a connection of its own.
SSLHelper::SSLHelper(const SSLHelper& other)
    : keys_(other.keys_), server_(other.server_), logger_(other.logger_)
{
    dhConnection_ = dhParams()->generatedSignal.connect(boost::bind(&SSLHelper::dhParamsGeneratedCb, this));
}

SSLHelper::~SSLHelper()
{
    // Disconnecting first stops new signals from reaching this object; the context is then freed
    // under the writer lock so no newSSL call is using it.
    dhConnection_.disconnect();
    WriteGuard guard(lock_);
    freeContextLocked();
}

void SSLHelper::freeContextLocked()
{
    // The caller must hold the writer lock; resetting to null makes newSSL return null afterwards.
    SSL_CTX_free(ctx_);
    ctx_ = nullptr;
}

// --- virtual operations -----------------------------------------------------------------

const SSL_METHOD* SSLHelper::method()
{
    // The base class makes server contexts; subclasses override this to choose another method.
    return TLS_server_method();
}

void SSLHelper::vlog(int level, int code, const char* fmt, va_list args)
{
    // Without a logger the message is dropped.
    if (logger_) logger_->vlog(level, code, fmt, args);
}

// Called from the lambda built in makeContextSetup; the base adds no options.
void SSLHelper::customOptions(long&) {}

SSLHelper::TmpRsaCallback SSLHelper::rsaCallback()
{
    return nullptr;
}

bool SSLHelper::createCtx(const char* name)
{
    // Clearing first makes ERR_peek_last_error below report this failure rather than an older one.
    ERR_clear_error();
    SSL_CTX* ctx = SSL_CTX_new(method());
    if (ctx) {
        setContext(ctx);
        return true;
    }
    std::string text = std::string(name ? name : "") + ": Unable to initialize client SSL context";
    const unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    log(kLevelError, static_cast<int>(code), "%s: %s", text.c_str(), errorText(code, 256).c_str());
    return false;
}

// --- logging ----------------------------------------------------------------------------

void SSLHelper::log(int level, int code, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    vlog(level, code, fmt, args);
    va_end(args);
}

void SSLHelper::handleError(const char* message)
{
    const unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    log(kLevelError, static_cast<int>(code), "%s: %s", message, errorText(code, 256).c_str());
}

// --- contexts ---------------------------------------------------------------------------

zanto::ssl::SSLContextAdv SSLHelper::makeContextSetup()
{
    // The settings are copied under the config lock and the setup is built from the copies, so
    // later setter calls do not change it.
    std::string protocols, curve, ciphers;
    uint32_t dhLength = 0;
    {
        ConfigGuard guard(configMutex());
        protocols = disabledProtocolList();
        curve = ellipticCurve();
        dhLength = dhParamsLength();
        ciphers = cipherList();
    }
    // A configured cipher list is what makes a server context.
    const bool server = !ciphers.empty();
    boost::shared_ptr<zanto::utils::CallbackLogging> sink = logger_;
    // The lambda captures this, so the returned setup must not outlive the helper; both callers
    // use it only within the call.
    return zanto::ssl::SSLContextAdv(sink, server, protocols, curve, ciphers, dhLength, rsaCallback(),
                                     [this](long& options) { customOptions(options); });
}

void SSLHelper::configureContext(SSL_CTX* ctx)
{
    zanto::ssl::SSLContextAdv setup = makeContextSetup();
    // A failed setup is only logged at debug level; setContext still stores the context.
    if (!setup.init(ctx)) log(kLevelDebug, 0, "Failed to initialize SSL context.");
}

void SSLHelper::setContext(SSL_CTX* ctx)
{
    // Configuration runs before the writer lock is taken, so newSSL callers are blocked only for
    // the swap; connections already made keep the old context alive through OpenSSL's reference
    // count.
    configureContext(ctx);
    WriteGuard guard(lock_);
    freeContextLocked();
    ctx_ = ctx;
}

// Reinitialises the current context at most once per DH length: with length 2048 and
// appliedDhLength_ 0 it runs and records 2048, and a later signal with 2048 still set returns
// early. Locks are taken config first, then reader.
void SSLHelper::dhParamsGeneratedCb()
{
    log(kLevelDebug, 0, "Generator callback called.");
    ConfigGuard config(configMutex());
    ReadGuard guard(lock_);
    if (!ctx_ || appliedDhLength_ == dhParamsLength()) return;
    zanto::ssl::SSLContextAdv setup = makeContextSetup();
    if (setup.init(ctx_)) appliedDhLength_ = dhParamsLength();
}

bool SSLHelper::finishServerContext(SSL_CTX* ctx, bool fromFiles, const char* certificateFile, const char* keyFile,
                                    const char* certificateMessage, const char* keyMessage)
{
    // Files are used only when fromFiles is set and a name is given; otherwise the in-memory pair
    // is used, and a null certificate there fails.
    const bool certificateSet = fromFiles && certificateFile
                                    ? SSL_CTX_use_certificate_chain_file(ctx, certificateFile) == 1
                                    : SSL_CTX_use_certificate(ctx, keys_->certificate) == 1;
    if (!certificateSet) {
        handleError(certificateMessage);
        return false;
    }
    // An encrypted key file is tried with the empty pass phrase.
    static char emptyPassPhrase[] = "";
    SSL_CTX_set_default_passwd_cb_userdata(ctx, emptyPassPhrase);
    const bool keySet = fromFiles && keyFile ? SSL_CTX_use_PrivateKey_file(ctx, keyFile, SSL_FILETYPE_PEM) == 1
                                             : SSL_CTX_use_PrivateKey(ctx, keys_->key) == 1;
    if (!keySet) {
        handleError(keyMessage);
        return false;
    }
    // Confirms that the key belongs to the certificate just loaded.
    if (SSL_CTX_check_private_key(ctx) != 1) {
        handleError("SSL private key check error");
        return false;
    }
    return true;
}

bool SSLHelper::createContext(const char* certificateFile, const char* keyFile)
{
    ERR_clear_error();
    SSL_CTX* ctx = SSL_CTX_new(method());
    if (!ctx) {
        handleError("Unable to create server SSL context");
        return false;
    }
    // On failure the new context is freed and the stored one stays in place.
    if (!finishServerContext(ctx, true, certificateFile, keyFile, "SSL certificate file error",
                             "SSL certificate key file error")) {
        SSL_CTX_free(ctx);
        return false;
    }
    setContext(ctx);
    return true;
}

bool SSLHelper::useCertificate(const boost::shared_ptr<Keys>& keys)
{
    // A null pair is replaced with an empty one, with which createContext fails; after any failure
    // the previous pair is dropped, not restored.
    keys_ = keys ? keys : boost::make_shared<Keys>();
    if (createContext(nullptr, nullptr)) return true;
    keys_ = boost::make_shared<Keys>();
    return false;
}

bool SSLHelper::loadTempCertificate()
{
    // A pair set earlier, even one whose context creation failed, blocks any later temporary
    // certificate.
    if (keys_->certificate || keys_->key) {
        log(kLevelDebug, 0, "Temporary certificate already generated");
        return false;
    }
    const std::string commonName = randomIssuer();
    CertificateEntries entries;
    entries.commonName = commonName.c_str();
    entries.country = DEFAULT_CERT_COUNTRY;
    entries.notBefore = time(nullptr);
    // Valid from now for 365 days.
    entries.notAfter = entries.notBefore + DEFAULT_CERT_VALID_TIME;
    entries.serial = 0;
    std::string error;
    // The key and certificate are written straight into keys_, so they stay set even if context
    // creation below fails.
    if (!generateSelfSign(entries, false, &keys_->key, &keys_->certificate, error)) {
        log(kLevelDebug, 0, "Temporary certificate generation failed with %s", error.c_str());
        return false;
    }
    ERR_clear_error();
    SSL_CTX* ctx = SSL_CTX_new(method());
    if (!ctx) {
        handleError("Unable to create server SSL context");
        return false;
    }
    if (!finishServerContext(ctx, false, nullptr, nullptr, "SSL certificate error", "SSL certificate key error")) {
        SSL_CTX_free(ctx);
        return false;
    }
    setContext(ctx);
    return true;
}

SSL* SSLHelper::newSSL()
{
    // The reader lock lets many threads create connections at once while setContext waits for the
    // writer level.
    ReadGuard guard(lock_);
    return ctx_ ? SSL_new(ctx_) : nullptr;
}

bool SSLHelper::addExtraChainCrt(X509* certificate)
{
    if (!ctx_) return false;
    // Returns false without a context; on any false result the caller keeps the certificate.
    return SSL_CTX_add_extra_chain_cert(ctx_, certificate) == 1;
}

// --- certificate generation -------------------------------------------------------------

bool SSLHelper::setError(std::string& error)
{
    // Takes the oldest queued error, unlike handleError, which reports the most recent one.
    error = errorText(ERR_get_error(), kErrorTextSize);
    return false;
}

bool SSLHelper::addSubjEntry(const char* field, const char* value, X509_NAME* name, std::string& error)
{
    // Null or empty values are skipped, so optional fields are simply absent from the subject.
    if (!value || !*value) return true;
    // Length -1 means the value is NUL-terminated, location -1 appends, and set 0 starts a new
    // entry.
    if (X509_NAME_add_entry_by_txt(name, field, MBSTRING_ASC, reinterpret_cast<const unsigned char*>(value), -1, -1,
                                   0) != 1)
        return setError(error);
    return true;
}

bool SSLHelper::addExtensions(X509* certificate, STACK_OF(X509_EXTENSION) * extensions)
{
    // Stops at the first refused extension; those already added stay in the certificate.
    for (int i = 0; i < sk_X509_EXTENSION_num(extensions); ++i) {
        if (X509_add_ext(certificate, sk_X509_EXTENSION_value(extensions, i), -1) != 1) return false;
    }
    return true;
}

void SSLHelper::freeX509Extensions(STACK_OF(X509_EXTENSION) * extensions)
{
    // A null stack is accepted, which the failure path in generateRequest relies on.
    sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
}

bool SSLHelper::generateRequest(const CertificateEntries& entries, EVP_PKEY** key, X509_REQ** request,
                                std::string& error)
{
    // Outputs are cleared first so every false return leaves both null.
    error.clear();
    *key = nullptr;
    *request = nullptr;
    if (!entries.commonName || !*entries.commonName) {
        error = "error: commonName missing";
        return false;
    }
    ERR_clear_error();
    EVP_PKEY* newKey = nullptr;
    X509_REQ* req = nullptr;
    STACK_OF(X509_EXTENSION)* extensions = nullptr;
    // A null text takes the OpenSSL error instead; everything built so far is freed, and each free
    // accepts null.
    auto fail = [&](const char* text) {
        if (text)
            error = text;
        else
            setError(error);
        freeX509Extensions(extensions);
        X509_REQ_free(req);
        EVP_PKEY_free(newKey);
        *key = nullptr;
        *request = nullptr;
        return false;
    };

    EVP_PKEY_CTX* keyCtx = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
    if (!keyCtx) return fail("error: EVP_PKEY_new() failed");
    // The chain stops at the first failing step; the key context is freed on both paths.
    const bool generated = EVP_PKEY_keygen_init(keyCtx) == 1 &&
                           EVP_PKEY_CTX_set_rsa_keygen_bits(keyCtx, kRequestKeyBits) == 1 &&
                           EVP_PKEY_keygen(keyCtx, &newKey) == 1; // public exponent 65537 by default
    EVP_PKEY_CTX_free(keyCtx);
    if (!generated) return fail(nullptr);

    req = X509_REQ_new();
    if (!req) return fail("error: X509_REQ_new() failed");
    // Version 0 is the only version a certificate request defines.
    if (X509_REQ_set_version(req, 0) != 1) return fail(nullptr);

    X509_NAME* subject = X509_REQ_get_subject_name(req);
    if (!addSubjEntry("commonName", entries.commonName, subject, error) ||
        !addSubjEntry("organizationalUnitName", entries.organizationalUnit, subject, error) ||
        !addSubjEntry("organizationName", entries.organization, subject, error) ||
        !addSubjEntry("localityName", entries.locality, subject, error) ||
        !addSubjEntry("stateOrProvinceName", entries.stateOrProvince, subject, error) ||
        !addSubjEntry("countryName", entries.country, subject, error)) {
        // addSubjEntry has already set error, and fail("") would blank it, so it is saved and
        // restored.
        const std::string kept = error;
        fail("");
        error = kept;
        return false;
    }

    extensions = sk_X509_EXTENSION_new_null();
    if (!extensions) return fail(nullptr);
    // The commonName always comes first; empty names and repeats of it are skipped, so commonName
    // "a" with altNames {"a", "", "b"} gives "DNS:a,DNS:b". Repeats among the other names are
    // kept.
    std::string altNames = std::string("DNS:") + entries.commonName;
    for (const std::string& name : entries.altNames) {
        if (!name.empty() && name != entries.commonName) altNames += ",DNS:" + name;
    }
    char usage[] = "serverAuth, iKEIntermediate";
    // The iKEIntermediate name must be registered by objCreate beforehand, or this returns null
    // and the request fails.
    X509_EXTENSION* usageExt = X509V3_EXT_conf_nid(nullptr, nullptr, NID_ext_key_usage, usage);
    // An extension the stack did not take is freed here; once pushed, the stack owns it.
    if (!usageExt || !sk_X509_EXTENSION_push(extensions, usageExt)) {
        X509_EXTENSION_free(usageExt);
        return fail(nullptr);
    }
    X509_EXTENSION* altExt = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, altNames.c_str());
    if (!altExt || !sk_X509_EXTENSION_push(extensions, altExt)) {
        X509_EXTENSION_free(altExt);
        return fail(nullptr);
    }
    // The request keeps its own encoding of the extensions, so the stack is freed at once and
    // nulled so fail does not free it twice.
    if (X509_REQ_add_extensions(req, extensions) != 1) return fail(nullptr);
    freeX509Extensions(extensions);
    extensions = nullptr;

    if (X509_REQ_set_pubkey(req, newKey) != 1 || X509_REQ_sign(req, newKey, EVP_sha256()) <= 0)
        return fail(nullptr);
    *key = newKey;
    *request = req;
    return true;
}

// Version 2 is X.509 v3. fail fills error only when it is still empty, keeping a message set
// earlier.
bool SSLHelper::generateCert(X509_NAME* issuer, X509_NAME* subject, STACK_OF(X509_EXTENSION) * extensions,
                             int serial, time_t notBefore, time_t notAfter, EVP_PKEY* signingKey,
                             EVP_PKEY* publicKey, bool ca, X509** certificate, std::string& error)
{
    *certificate = nullptr;
    ERR_clear_error();
    X509* cert = X509_new();
    if (!cert) {
        error = "error: X509_new() failed";
        return false;
    }
    auto fail = [&] {
        if (error.empty()) setError(error);
        X509_free(cert);
        return false;
    };
    if (X509_set_version(cert, 2) != 1 || ASN1_INTEGER_set(X509_get_serialNumber(cert), serial) != 1 ||
        X509_set_issuer_name(cert, issuer) != 1 || !ASN1_TIME_set(X509_getm_notBefore(cert), notBefore) ||
        !ASN1_TIME_set(X509_getm_notAfter(cert), notAfter) || X509_set_subject_name(cert, subject) != 1 ||
        X509_set_pubkey(cert, publicKey) != 1)
        return fail();

    // A refused extension does not stop the generation.
    addExtensions(cert, extensions);

    // The basic constraints are built with this certificate as both issuer and subject, and marked
    // critical.
    if (ca) {
        X509V3_CTX v3;
        X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
        char constraints[] = "critical,CA:TRUE";
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_basic_constraints, constraints);
        if (!ext) {
            setError(error);
            return fail();
        }
        const bool added = X509_add_ext(cert, ext, -1) == 1;
        // X509_add_ext keeps its own copy, so the extension is freed whether or not it was added.
        X509_EXTENSION_free(ext);
        if (!added) return fail();
    }
    if (X509_sign(cert, signingKey, EVP_sha256()) <= 0) return fail();
    *certificate = cert;
    return true;
}

bool SSLHelper::generateSelfSign(const CertificateEntries& entries, bool ca, EVP_PKEY** key, X509** certificate,
                                 std::string& error)
{
    *certificate = nullptr;
    X509_REQ* request = nullptr;
    if (!generateRequest(entries, key, &request, error)) return false;
    // The request's subject is used as both issuer and subject, and the certificate is signed with
    // the request's own key.
    X509_NAME* subject = X509_REQ_get_subject_name(request);
    STACK_OF(X509_EXTENSION)* extensions = X509_REQ_get_extensions(request);
    // X509_REQ_get_pubkey and X509_REQ_get_extensions return new references, which are freed below
    // on every path.
    EVP_PKEY* publicKey = X509_REQ_get_pubkey(request);
    const bool made = publicKey && generateCert(subject, subject, extensions, entries.serial, entries.notBefore,
                                                entries.notAfter, *key, publicKey, ca, certificate, error);
    if (!publicKey) setError(error);
    EVP_PKEY_free(publicKey);
    freeX509Extensions(extensions);
    X509_REQ_free(request);
    // On failure the key from generateRequest is freed too, so the caller owns nothing.
    if (!made) {
        EVP_PKEY_free(*key);
        *key = nullptr;
    }
    return made;
}

std::string SSLHelper::randomIssuer()
{
    // A random UUID as the common name makes each temporary certificate's name distinct.
    return zanto::utils::Uuid().toString();
}

void SSLHelper::objCreate()
{
    // The lock and the lookup by short name make concurrent or repeated calls register the object
    // only once.
    static RVMutex lock;
    zanto::tiny::ZCommonGuard<zanto::tiny::ZMutex> guard(lock);
    if (OBJ_sn2nid("iKEIntermediate") == NID_undef)
        OBJ_create("1.3.6.1.5.5.8.2.2", "iKEIntermediate", "IP security IKE intermediate");
}

void SSLHelper::objDestroy() {}

std::string SSLHelper::getSslLowLevelError()
{
    std::string text;
    // Drains the queue from oldest to newest; two errors give "text1 text2 ".
    while (const unsigned long code = ERR_get_error())
        text += errorText(code, 1024) + " ";
    return text;
}
