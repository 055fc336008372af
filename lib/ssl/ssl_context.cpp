// SSL_CTX_set_tmp_dh and the DH reader take the DH parameters as the store keeps them.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "ssl/ssl_context.h"

#include "ssl/ssl_init.h"
#include "utils/crypto/ssl_err_handler.h"
#include "utils/thread/singleton.h"
#include "utils/thread/zmutex.h"

#include <openssl/dh.h>
#include <openssl/err.h>
#include <openssl/pem.h>

namespace zanto::ssl {

using zanto::utils::DestroyAtExit;
using zanto::utils::SingletonFactory;

const char* const defaultSslCipherList = "DEFAULT:!LOW:!TLSv1:!EXPORT:!RC4:@STRENGTH";

// One mutex for all SSLContext objects; set_mode holds it while checking for and creating the
// context.
zanto::tiny::ZMutex SSLContext::ssl_mon;

namespace {

constexpr int kDefaultMode = 9;
constexpr int kPem = 1;

SslErrHandler* errors()
{
    return SingletonFactory<SslErrHandler, DestroyAtExit>::getInstance();
}

// Moves the thread's pending OpenSSL errors into the collector and returns -1, so failure paths
// can end with return collectErrors().
int collectErrors()
{
    errors()->checkForError();
    return -1;
}

// Modes outside both listed groups, including the default 9, get the version-flexible method that
// can act in either role.
const SSL_METHOD* methodForMode(int mode)
{
    switch (mode) {
    case 1:
    case 4:
    case 7:
    case 10:
        return TLS_client_method();
    case 2:
    case 5:
    case 8:
    case 11:
        return TLS_server_method();
    default:
        return TLS_method();
    }
}

// Decides whether load_trusted_ca also fills the client CA list. Modes 3, 6, 9, 12 and 13 count as
// serving too, and all of them get TLS_method from methodForMode.
bool canServe(int mode)
{
    switch (mode) {
    case 2:
    case 3:
    case 5:
    case 6:
    case 8:
    case 9:
    case 11:
    case 12:
    case 13:
        return true;
    default:
        return false;
    }
}

} // namespace

SSLContext::SSLContext()
{
    ssl_library_init();
}

SSLContext::~SSLContext()
{
    if (ctx_) SSL_CTX_free(ctx_);
}

InitSSL* SSLContext::ssl_library_init()
{
    return SingletonFactory<InitSSL, DestroyAtExit>::getInstance();
}

SSLContext* SSLContext::instance()
{
    return SingletonFactory<SSLContext, DestroyAtExit>::getInstance();
}

int SSLContext::set_mode(int mode)
{
    // The check and the creation both happen under ssl_mon, so of two racing callers only one
    // creates a context and the other gets -1.
    zanto::tiny::ZCommonGuard<zanto::tiny::ZMutex> guard(ssl_mon);
    if (ctx_) return -1;
    ctx_ = SSL_CTX_new(methodForMode(mode));
    if (!ctx_) return collectErrors();
    // mode_ changes only on success, so a failed creation leaves the previous mode and a later
    // call may retry.
    mode_ = mode;
    return 0;
}

SSL_CTX* SSLContext::context()
{
    // Falls back to set_mode(9); if creation fails this returns null, and the next call tries
    // again.
    if (!ctx_) set_mode(kDefaultMode);
    return ctx_;
}

void SSLContext::check_context()
{
    if (!ctx_) set_mode(kDefaultMode);
}

void SSLContext::close()
{
    if (ctx_) SSL_CTX_free(ctx_);
    ctx_ = nullptr;
    // Resetting the types to -1 is what lets certificate, private_key and dh_params load again,
    // since each returns 0 early while its type is set; mode_ and the trusted CA count are kept.
    privateKey_.type_ = -1;
    certificate_.type_ = -1;
    dhParams_.type_ = -1;
}

// A file counts as loaded only once the load succeeded, so that a failed load is tried
// again by the next call instead of being reported as done.
int SSLContext::certificate(const char* file, int type)
{
    if (certificate_.type() != -1) return 0;
    if (!file || !context()) return -1;
    // PEM goes through the chain loader, which also takes the intermediate certificates that
    // follow the leaf in the file; other types load one certificate.
    const int result = type == kPem ? SSL_CTX_use_certificate_chain_file(ctx_, file)
                                    : SSL_CTX_use_certificate_file(ctx_, file, type);
    if (result < 1) return collectErrors();
    certificate_ = SSL_Data_File(file, type);
    return 0;
}

int SSLContext::private_key(const char* file, int type)
{
    if (privateKey_.type() != -1) return 0;
    if (!file || !context()) return -1;
    // The key must match the certificate already in the context, and OpenSSL's check fails when no
    // certificate is loaded, so certificate must be called first.
    if (SSL_CTX_use_PrivateKey_file(ctx_, file, type) < 1 || SSL_CTX_check_private_key(ctx_) < 1) {
        return collectErrors();
    }
    privateKey_ = SSL_Data_File(file, type);
    return 0;
}

int SSLContext::verify_private_key()
{
    if (!context()) return -1;
    if (SSL_CTX_check_private_key(ctx_) == 1) return 0;
    return collectErrors();
}

int SSLContext::dh_params(const char* file, int type)
{
    if (dhParams_.type() != -1) return 0;
    // Only PEM (type 1) is accepted; any other type returns -1 before the file is opened.
    if (!file || type != kPem || !context()) return -1;
    BIO* bio = BIO_new_file(file, "r");
    if (!bio) return collectErrors();
    DH* dh = PEM_read_bio_DHparams(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!dh) return collectErrors();
    const long installed = SSL_CTX_set_tmp_dh(ctx_, dh);
    // The local DH is released whether or not installation succeeded; the BIO was freed before the
    // read result was checked, so no path keeps it.
    DH_free(dh);
    if (installed != 1) return collectErrors();
    dhParams_ = SSL_Data_File(file, type);
    return 0;
}

int SSLContext::load_trusted_ca(const char* caFile, const char* caPath)
{
    if (!context()) return -1;
    // Both a file and a directory are required; a null in either returns -1 without counting.
    if (!caFile || !caPath) return -1;
    if (SSL_CTX_load_verify_locations(ctx_, caFile, caPath) != 1) return collectErrors();
    // Counts successful loads, so have_trusted_ca reports how many there were, not only whether
    // any were.
    ++trustedCaCount_;
    if (!canServe(mode_)) return 0;
    STACK_OF(X509_NAME)* names = SSL_CTX_get_client_CA_list(ctx_);
    // An empty or absent list is replaced by one read from the file; otherwise the file's subjects
    // are appended, so two CA files give two names.
    if (!names || sk_X509_NAME_num(names) == 0) {
        STACK_OF(X509_NAME)* loaded = SSL_load_client_CA_file(caFile);
        if (!loaded) return collectErrors();
        SSL_CTX_set_client_CA_list(ctx_, loaded);
        return 0;
    }
    return SSL_add_file_cert_subjects_to_stack(names, caFile) == 1 ? 0 : collectErrors();
}

void SSLContext::set_verify_peer(int failIfNoPeerCertificate, int verifyClientOnce, int depth)
{
    check_context();
    int mode = SSL_VERIFY_PEER;
    if (failIfNoPeerCertificate) mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    if (verifyClientOnce) mode |= SSL_VERIFY_CLIENT_ONCE;
    defaultVerifyMode_ = mode;
    // The depth is stored plus one, so 3 becomes 4; a depth below 1 leaves the depth already set.
    if (depth >= 1 && ctx_) SSL_CTX_set_verify_depth(ctx_, depth + 1);
}

void SSLContext::report_error()
{
    errors()->checkForError();
    std::string text;
    errors()->getLastError(text);
}

void SSLContext::report_error(unsigned long code)
{
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
}

} // namespace zanto::ssl
