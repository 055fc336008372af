// Gets one X.509 certificate out of a certificate file of any of several formats (DER, PEM,
// PKCS#7 in DER or PEM, PKCS#12 without password): the format guessed from the file name and
// first bytes is tried first, then every other one.
#pragma once

#include <openssl/x509.h>

#include <cctype>
#include <string>

namespace zanto::utils {

// Character traits whose comparisons ignore ASCII letter case.
struct ichar_traits : std::char_traits<char> {
    static char fold(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }
    static bool eq(char a, char b) { return fold(a) == fold(b); }
    static bool lt(char a, char b) { return fold(a) < fold(b); }
    static int compare(const char* a, const char* b, size_t n)
    {
        for (size_t i = 0; i < n; ++i) {
            if (lt(a[i], b[i])) return -1;
            if (lt(b[i], a[i])) return 1;
        }
        return 0;
    }
    static const char* find(const char* s, size_t n, char c)
    {
        for (size_t i = 0; i < n; ++i)
            if (eq(s[i], c)) return s + i;
        return nullptr;
    }
};

using istring = std::basic_string<char, ichar_traits>;

} // namespace zanto::utils

namespace zanto::ssl {

class X509Tractor {
public:
    enum CertFormat { DER = 0, PEM = 1, PKCS7_DER = 2, PKCS7_PEM = 3, PKCS12 = 4, NONE = 5 };

    X509Tractor(const std::string& fileName, const std::string& content);

    static CertFormat guessCertFormat(const std::string& fileName, const zanto::utils::istring& bytes);
    // The certificate (the caller frees it), or null.
    X509* extract();

    static X509* readDerCert(const zanto::utils::istring& content);
    static X509* readPemCert(const zanto::utils::istring& content);
    static X509* readPkcs12Cert(const zanto::utils::istring& content);
    static X509* readPkcs7Cert(const zanto::utils::istring& content, CertFormat format);

    CertFormat guessedFormat() const { return guessed_; }
    const char* formatName() const { return formatName_; }

private:
    zanto::utils::istring content_;
    CertFormat guessed_;
    CertFormat current_;
    const char* formatName_ = "Unknown";
};

} // namespace zanto::ssl
