/*
 * Pulls one X.509 certificate out of file bytes that may be DER, PEM, PKCS#7 in DER or PEM, or
 * PKCS#12 without a password. The constructor copies the bytes into a case-insensitive string and
 * guesses a format from the file extension and the leading text. extract() then walks current_
 * through the CertFormat values: the guess first, then the other formats. Each static reader wraps
 * the bytes in a memory BIO and returns a certificate the caller frees, or null.
 */
#include "ssl/x509_tractor.h"

#include "utils/crypto/crypto_providers.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>

namespace zanto::ssl {

using zanto::utils::istring;

namespace {

// A read-only memory BIO over the content; the caller frees it.
BIO* readOnlyBio(const istring& content)
{
    // The BIO reads the string's own buffer, so the string must outlive it; every reader frees it
    // before returning.
    return BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
}

bool startsWith(const istring& bytes, const char* prefix)
{
    // The comparison goes through istring's traits, so case is ignored; input shorter than the
    // prefix never matches.
    return bytes.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

const char* nameOf(X509Tractor::CertFormat format)
{
    switch (format) {
    case X509Tractor::DER:
        return "DER";
    case X509Tractor::PEM:
        return "PEM";
    case X509Tractor::PKCS7_DER:
    case X509Tractor::PKCS7_PEM:
        return "PKCS#7";
    case X509Tractor::PKCS12:
        return "PKCS#12";
    default:
        return "Unknown";
    }
}

} // namespace

// guessed_ is initialized from content_, so content_ must stay declared before guessed_ and
// current_; with no guess, extraction starts at DER.
X509Tractor::X509Tractor(const std::string& fileName, const std::string& content)
    : content_(content.data(), content.size()), guessed_(guessCertFormat(fileName, content_)),
      current_(guessed_ == NONE ? DER : guessed_)
{
}

X509Tractor::CertFormat X509Tractor::guessCertFormat(const std::string& fileName, const istring& bytes)
{
    const size_t dot = fileName.rfind('.');
    if (dot == std::string::npos) return NONE;
    // The extension is an istring, so "P12" equals "p12"; a name ending in a dot gives an empty
    // extension and NONE.
    const istring extension(fileName.c_str() + dot + 1);
    if (extension == "p12" || extension == "pfx") return PKCS12;
    // Any extension starting with p7, or spc, is PKCS#7; a leading "-----BEGIN PKCS" tells PEM
    // armour from DER.
    if (extension.compare(0, 2, "p7") == 0 || extension == "spc")
        return startsWith(bytes, "-----BEGIN PKCS") ? PKCS7_PEM : PKCS7_DER;
    if (extension == "der") return DER;
    if (extension == "pem") return startsWith(bytes, "-----BEGIN PKCS") ? PKCS7_PEM : PEM;
    if (extension == "crt" || extension == "cer")
        return startsWith(bytes, "-----BEGIN CERTIFICATE") ? PEM : DER;
    return NONE;
}

X509* X509Tractor::readDerCert(const istring& content)
{
    BIO* bio = readOnlyBio(content);
    X509* certificate = bio ? d2i_X509_bio(bio, nullptr) : nullptr;
    BIO_free(bio);
    return certificate;
}

X509* X509Tractor::readPemCert(const istring& content)
{
    BIO* bio = readOnlyBio(content);
    X509* certificate = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    return certificate;
}

X509* X509Tractor::readPkcs7Cert(const istring& content, CertFormat format)
{
    if (format != PKCS7_DER && format != PKCS7_PEM) return nullptr;
    BIO* bio = readOnlyBio(content);
    if (!bio) return nullptr;
    PKCS7* p7 = format == PKCS7_DER ? d2i_PKCS7_bio(bio, nullptr)
                                    : PEM_read_bio_PKCS7(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!p7) return nullptr;
    STACK_OF(X509)* certificates = nullptr;
    const int type = OBJ_obj2nid(p7->type);
    if (type == NID_pkcs7_signed && p7->d.sign)
        certificates = p7->d.sign->cert;
    else if (type == NID_pkcs7_signedAndEnveloped && p7->d.signed_and_enveloped)
        certificates = p7->d.signed_and_enveloped->cert;
    X509* result = nullptr;
    // Only a bag of exactly one certificate is accepted; it is duplicated because the stack
    // belongs to p7, which is freed next.
    if (certificates && sk_X509_num(certificates) == 1) result = X509_dup(sk_X509_value(certificates, 0));
    PKCS7_free(p7);
    return result;
}

X509* X509Tractor::readPkcs12Cert(const istring& content)
{
    // Files made with older tools are protected with legacy ciphers.
    zanto::crypto::loadCryptoProviders();
    BIO* bio = readOnlyBio(content);
    if (!bio) return nullptr;
    ::PKCS12* p12 = d2i_PKCS12_bio(bio, nullptr);
    BIO_free(bio);
    if (!p12) return nullptr;
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
    STACK_OF(X509)* ca = nullptr;
    // Parsed with an empty password; when no certificate matches a key but the CA list holds
    // exactly one, that one is returned.
    if (PKCS12_parse(p12, "", &key, &certificate, &ca) == 1 && !certificate && ca && sk_X509_num(ca) == 1) {
        certificate = X509_dup(sk_X509_value(ca, 0));
    }
    EVP_PKEY_free(key);
    sk_X509_pop_free(ca, X509_free);
    PKCS12_free(p12);
    return certificate;
}

X509* X509Tractor::extract()
{
    bool firstTry = true;
    while (current_ != NONE) {
        X509* certificate = nullptr;
        switch (current_) {
        case DER:
            certificate = readDerCert(content_);
            break;
        case PEM:
            certificate = readPemCert(content_);
            break;
        case PKCS7_DER:
        case PKCS7_PEM:
            certificate = readPkcs7Cert(content_, current_);
            break;
        case PKCS12:
            certificate = readPkcs12Cert(content_);
            break;
        default:
            break;
        }
        if (certificate) {
            formatName_ = nameOf(current_);
            return certificate;
        }
        formatName_ = "Unknown";
        // After a failed guess the scan restarts from DER, the lowest value, and walks upward.
        if (firstTry && current_ == guessed_) {
            current_ = DER; // the guess failed: try everything from the start
        } else if (current_ == PKCS12) {
            current_ = NONE;
        } else {
            // Skips the guessed format, already tried; a PKCS12 guess ends the walk here. Guess
            // PEM: PEM, DER, PKCS7_DER, PKCS7_PEM, PKCS12.
            int next = current_ + 1;
            if (next == guessed_ && guessed_ != PKCS12)
                ++next;
            else if (next == guessed_)
                next = NONE;
            current_ = static_cast<CertFormat>(next);
        }
        firstTry = false;
    }
    // Every format failed; current_ is now NONE, so later calls return null at once, while after a
    // success current_ keeps the format that worked.
    formatName_ = "Unknown";
    return nullptr;
}

} // namespace zanto::ssl
