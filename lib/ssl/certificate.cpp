/*
 * Implements the OpenSSL wrappers. Key and Certificate each hold an EVP_PKEY or X509 pointer
 * together with an owned_ flag that decides whether releasing the object frees it, and every
 * loader first drops what the object held. PEM text goes in and out through memory BIOs, and a
 * Password is mapped onto the PEM readers' callback or user-data argument. A Certificate keeps its
 * key in an embedded Key: it fills that Key when parsing PEM, and uses it to sign when creating a
 * self-signed certificate. CrtKeyFile writes entities to a temporary file and renames it over the
 * target on close, but only if every write and flush succeeded.
 */
#include "ssl/certificate.h"

#include "ssl/ssl_context.h"
#include "ssl/ssl_init.h"
#include "ssl/ssl_socket.h"
#include "utils/crypto/ssl_err_handler.h"
#include "utils/thread/singleton.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

namespace zanto::crypto {

using zanto::utils::DestroyAtExit;
using zanto::utils::SingletonFactory;

namespace {

// Hands the library's pending errors to the process-wide SslErrHandler singleton.
void collectErrors()
{
    SingletonFactory<zanto::ssl::SslErrHandler, DestroyAtExit>::getInstance()->checkForError();
}

// Pass-phrase arguments of the PEM readers for a Password (null counts as "none").
struct ReadPassphrase {
    pem_password_cb* callback = nullptr;
    void* userData = nullptr;
};

// A null Password, or method NONE, leaves both fields null. With PASSWORD the text goes in as user
// data with no callback; OpenSSL's default callback then takes that user data as the
// NUL-terminated pass phrase.
ReadPassphrase readPassphrase(Password* password)
{
    ReadPassphrase result;
    if (!password) return result;
    if (password->method() == Password::CALLBACK) {
        result.callback = password->callback();
    } else if (password->method() == Password::PASSWORD) {
        // This points into the Password's own string, so the Password must outlive the PEM read.
        result.userData = const_cast<char*>(password->text().c_str());
    }
    return result;
}

// Everything written to a memory BIO, taken out in pieces of up to 1024 bytes.
std::string drain(BIO* bio)
{
    std::string text;
    char piece[1024];
    int n;
    // BIO_read returns 0 or less once the memory BIO is empty, which ends the loop.
    while ((n = BIO_read(bio, piece, sizeof piece)) > 0)
        text.append(piece, static_cast<size_t>(n));
    return text;
}

} // namespace

Crypto::Crypto()
{
    SingletonFactory<InitCrypto, DestroyAtExit>::getInstance();
}

// ---- Key

Key::~Key()
{
    freeKeyWhenAllocated();
}

void Key::freeKeyWhenAllocated()
{
    // A borrowed key is only forgotten, never freed.
    if (owned_ && key_) EVP_PKEY_free(key_);
    key_ = nullptr;
    owned_ = false;
}

bool Key::setKey(const std::string& pem, Type type, Password* password)
{
    // The old key is dropped before parsing, so a failed read leaves the Key empty rather than
    // unchanged.
    freeKeyWhenAllocated();
    // The memory BIO reads pem in place and is freed before return, so pem only has to live for
    // the call.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio) return false;
    const ReadPassphrase pass = readPassphrase(password);
    key_ = type == PRIVATE ? PEM_read_bio_PrivateKey(bio, nullptr, pass.callback, pass.userData)
                           : PEM_read_bio_PUBKEY(bio, nullptr, pass.callback, pass.userData);
    BIO_free(bio);
    if (!key_) {
        // Parse errors are printed to stderr only in verbose mode.
        if (getVerboseMode()) ERR_print_errors_fp(stderr);
        return false;
    }
    owned_ = true;
    return true;
}

std::string Key::getKey(const EVP_CIPHER* cipher, Type type, Password* password)
{
    if (!key_) return {};
    BIO* bio = BIO_new(BIO_s_mem());
    if (!bio) return {};
    int written;
    // A public key is written unencrypted, whatever cipher and password are given.
    if (type != PRIVATE) {
        written = PEM_write_bio_PUBKEY(bio, key_);
    } else if (!password || password->method() == Password::NONE) {
        written = PEM_write_bio_PrivateKey(bio, key_, cipher, nullptr, 0, nullptr, nullptr);
    } else if (password->method() == Password::CALLBACK) {
        written = PEM_write_bio_PrivateKey(bio, key_, cipher, nullptr, 0, password->callback(), nullptr);
    } else {
        // The pass phrase is passed directly as kstr with its length, so no callback is asked for
        // it.
        auto* phrase = reinterpret_cast<unsigned char*>(const_cast<char*>(password->text().c_str()));
        written = PEM_write_bio_PrivateKey(bio, key_, cipher, phrase,
                                           static_cast<int>(password->text().size()), nullptr, phrase);
    }
    // Only a complete write is returned. A failed write yields an empty string, never partial PEM.
    std::string text = written == 1 ? drain(bio) : std::string();
    BIO_free(bio);
    return text;
}

void Key::generateRSAKey(int bits, unsigned long exponent)
{
    freeKeyWhenAllocated();
    // EVP_PKEY_CTX_new_from_name is an OpenSSL 3 interface.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    BIGNUM* e = BN_new();
    EVP_PKEY* generated = nullptr;
    // The && chain stops at the first step that fails, so no later step runs on a half-set
    // context. For example, if BN_set_word fails, keygen_init and everything after it are skipped.
    // Every call here reports success as 1.
    const bool ok = ctx && e && BN_set_word(e, exponent) == 1 && EVP_PKEY_keygen_init(ctx) == 1 &&
                    EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, bits) == 1 &&
                    EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, e) == 1 && EVP_PKEY_keygen(ctx, &generated) == 1;
    if (!ok) {
        collectErrors();
        // EVP_PKEY_free accepts null, so this works whether or not keygen produced a key.
        EVP_PKEY_free(generated);
        generated = nullptr;
    }
    BN_free(e);
    EVP_PKEY_CTX_free(ctx);
    // On failure key_ ends up null and unowned, because the old key was already freed at the
    // start.
    key_ = generated;
    owned_ = generated != nullptr;
}

bool Key::writeSelf(BIO* bio)
{
    // Writes the private key unencrypted. Without a key it writes nothing and returns false.
    return key_ && PEM_write_bio_PrivateKey(bio, key_, nullptr, nullptr, 0, nullptr, nullptr) == 1;
}

// ---- Certificate

Certificate::~Certificate()
{
    freeCertWhenAllocated();
}

void Certificate::freeCertWhenAllocated()
{
    if (owned_ && certificate_) X509_free(certificate_);
    certificate_ = nullptr;
    owned_ = false;
}

bool Certificate::setCertificate(const std::string& pem, Password* password)
{
    // The embedded key came from the previous certificate, so it is released too.
    freeCertWhenAllocated();
    publicKey_.freeKeyWhenAllocated();
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio) return false;
    const ReadPassphrase pass = readPassphrase(password);
    certificate_ = PEM_read_bio_X509(bio, nullptr, pass.callback, pass.userData);
    BIO_free(bio);
    if (!certificate_) return false;
    owned_ = true;
    // X509_get_pubkey returns a new reference, which the embedded Key owns and later frees.
    publicKey_.key_ = X509_get_pubkey(certificate_);
    publicKey_.owned_ = publicKey_.key_ != nullptr;
    return true;
}

void Certificate::setCertificate(X509* certificate)
{
    freeCertWhenAllocated();
    certificate_ = certificate;
    owned_ = false;
}

bool Certificate::loadCertificate(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    // Reads the whole file as bytes, then parses it like PEM text with no pass phrase.
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    return setCertificate(text, nullptr);
}

std::string Certificate::getCertificate()
{
    if (!certificate_) return {};
    BIO* bio = BIO_new(BIO_s_mem());
    if (!bio) return {};
    std::string text = PEM_write_bio_X509(bio, certificate_) == 1 ? drain(bio) : std::string();
    BIO_free(bio);
    return text;
}

bool Certificate::writeSelf(BIO* bio)
{
    return certificate_ && PEM_write_bio_X509(bio, certificate_) == 1;
}

// Signed with SHA-256: OpenSSL's default security level refuses SHA-1 signatures.
bool Certificate::create(const Details& details)
{
    // owned_ is set as soon as the X509 exists, so if any later step fails, the destructor still
    // frees the half-built certificate.
    freeCertWhenAllocated();
    certificate_ = X509_new();
    if (!certificate_) {
        collectErrors();
        return false;
    }
    owned_ = true;
    // The version is zero-based: the default 2 means X.509 v3.
    if (X509_set_version(certificate_, details.version) != 1) return false;
    if (ASN1_INTEGER_set(X509_get_serialNumber(certificate_), static_cast<long>(details.serialNumber)) != 1)
        return false;
    // notBefore and notAfter are offsets in seconds from now; for example, notAfter =
    // 3600*24*365*5 makes the certificate valid for five years.
    if (!X509_gmtime_adj(X509_getm_notBefore(certificate_), static_cast<long>(details.notBefore)))
        return false;
    if (!X509_gmtime_adj(X509_getm_notAfter(certificate_), static_cast<long>(details.notAfter))) return false;
    // A fresh RSA pair is generated. publicKey_ then holds the private key that signs the
    // certificate below.
    publicKey_.generateRSAKey(details.keyBits, static_cast<unsigned long>(details.publicExponent));
    if (!publicKey_.key() || X509_set_pubkey(certificate_, publicKey_.key()) != 1) return false;
    X509_NAME* name = X509_get_subject_name(certificate_);
    for (const auto& [field, value] : details.subject) {
        // Length -1 takes the value as a NUL-terminated string, loc -1 appends the entry at the
        // end, and set 0 starts a new RDN.
        if (X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(value), -1, -1, 0) != 1) {
            return false;
        }
    }
    // Issuer equals subject, which makes the certificate self-signed.
    if (X509_set_issuer_name(certificate_, name) != 1) return false;
    // X509_sign returns the signature size, so any positive value means success.
    return X509_sign(certificate_, publicKey_.key(), EVP_sha256()) > 0;
}

bool Certificate::getFingerprint(std::string& text, const char* separator)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // A SHA-1 digest has 20 bytes; with ":" as separator that gives 40 hex digits plus 19
    // separators, 59 characters in all.
    if (!certificate_ || X509_digest(certificate_, EVP_sha1(), digest, &length) != 1) return false;
    static const char kHex[] = "0123456789abcdef";
    std::string result;
    for (unsigned int i = 0; i < length; ++i) {
        // The separator goes only between bytes. A null separator gives 40 plain hex digits.
        if (i > 0 && separator) result += separator;
        result += kHex[digest[i] >> 4];
        result += kHex[digest[i] & 0x0F];
    }
    // text is assigned only on success, so a failed call leaves the caller's string unchanged.
    text = result;
    return true;
}

bool Certificate::loadFromContext(zanto::ssl::SSLContext& context)
{
    freeCertWhenAllocated();
    SSL_CTX* ctx = context.context();
    // A temporary SSL object is created only to read the context's certificate.
    SSL* ssl = ctx ? SSL_new(ctx) : nullptr;
    if (!ssl) {
        collectErrors();
        return false;
    }
    // SSL_get_certificate adds no reference, so the certificate is borrowed (owned_ false); after
    // SSL_free it is still held by the context.
    certificate_ = SSL_get_certificate(ssl);
    SSL_free(ssl);
    owned_ = false;
    if (!certificate_) {
        collectErrors();
        return false;
    }
    return true;
}

bool Certificate::getFromPeer(const zanto::ssl::ZSslSocket& socket)
{
    freeCertWhenAllocated();
    SSL* ssl = socket.getSSL();
    // SSL_get1_peer_certificate adds a reference, so this object owns the result.
    certificate_ = ssl ? SSL_get1_peer_certificate(ssl) : nullptr;
    if (!certificate_) {
        collectErrors();
        return false;
    }
    owned_ = true;
    return true;
}

// ---- CrtKeyFile: written to a temporary file of mode 0600 beside the target and renamed over
// it on close, so that a crash never leaves a truncated key or certificate.

bool CrtKeyFile::open(const char* path)
{
    // A file that is still open is closed first, which renames it into place. If that close fails,
    // the new open is refused.
    if (open_ && !close()) return false;
    if (!path) return false;
    targetPath_ = path;
    // mkstemp replaces the six X's in place. That is why the template is kept in tempPath_ and
    // handed over as writable data.
    tempPath_ = targetPath_ + ".tmpXXXXXX";
    const int fd = ::mkstemp(tempPath_.data());
    if (fd < 0) return false;
    ::fchmod(fd, 0600);
    FILE* file = ::fdopen(fd, "wb");
    if (!file) {
        ::close(fd);
        ::unlink(tempPath_.c_str());
        return false;
    }
    // With BIO_CLOSE, BIO_free also closes the FILE and its descriptor.
    output_ = BIO_new_fp(file, BIO_CLOSE);
    if (!output_) {
        std::fclose(file);
        ::unlink(tempPath_.c_str());
        return false;
    }
    open_ = true;
    failed_ = false;
    return true;
}

bool CrtKeyFile::write(WritableEntity& entity)
{
    if (!open_) return false;
    // Once a write fails, the whole file is marked bad: close() discards it and the old target
    // stays.
    if (entity.writeSelf(output_)) return true;
    failed_ = true;
    return false;
}

bool CrtKeyFile::close()
{
    if (!open_) return true;
    open_ = false;
    // open_ is cleared first, so even if a step below fails the object ends up closed.
    bool ok = BIO_flush(output_) == 1 && !failed_;
    FILE* file = nullptr;
    BIO_get_fp(output_, &file);
    // The FILE is taken out before BIO_free closes it. Its data is flushed and fsynced so that the
    // renamed file already has its contents on disk.
    if (file && (std::fflush(file) != 0 || ::fsync(::fileno(file)) != 0)) ok = false;
    BIO_free(output_);
    output_ = nullptr;
    // rename replaces the target in one step. On any failure the temporary file is unlinked and
    // the previous target is left as it was.
    if (ok && ::rename(tempPath_.c_str(), targetPath_.c_str()) == 0) return true;
    ::unlink(tempPath_.c_str());
    return false;
}

CrtKeyFile::~CrtKeyFile()
{
    // Closing here commits whatever was written if it all succeeded; the result is dropped.
    if (open_) close();
}

void X509Ptr::deleteX509(X509* certificate)
{
    if (certificate) X509_free(certificate);
}

void EVP_PKEYPtr::deleteEVP_PKEY(EVP_PKEY* key)
{
    if (key) EVP_PKEY_free(key);
}

} // namespace zanto::crypto
