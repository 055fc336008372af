// Small owning wrappers of OpenSSL keys and X.509 certificates: read from and written to PEM,
// taken from a TLS context or peer, or created self-signed; and a PEM output file.
// Every object is used by one thread at a time.
#pragma once

#include <openssl/ssl.h>

#include <string>
#include <utility>
#include <vector>

namespace zanto::ssl {
class SSLContext;
class ZSslSocket;
} // namespace zanto::ssl

namespace zanto::crypto {

// Base of keys and certificates: makes sure the crypto library is initialised.
class Crypto {
public:
    Crypto();
    virtual ~Crypto() = default;

    void setVerboseMode(bool verbose) { verbose_ = verbose; }
    bool getVerboseMode() const { return verbose_; }

private:
    bool verbose_ = false;
};

// Something that writes itself as PEM to an OpenSSL BIO.
class WritableEntity {
public:
    virtual bool writeSelf(BIO* bio) = 0;
    virtual ~WritableEntity() = default;
};

using PemPasswordCallback = int (*)(char* buf, int size, int rwflag, void* userdata);

// How a PEM pass phrase is supplied.
class Password {
public:
    enum Type { PASSWORD = 0, CALLBACK = 1, NONE = 2 };

    Password() = default;
    explicit Password(PemPasswordCallback callback) : callback_(callback), method_(CALLBACK) {}
    explicit Password(const std::string& text) : text_(text), method_(PASSWORD) {}
    virtual ~Password() = default;

    void setEnterPasswordMethod(Type method) { method_ = method; }
    void setCallback(PemPasswordCallback callback) { callback_ = callback; }
    void setPassword(const std::string& text) { text_ = text; }

    PemPasswordCallback callback() const { return callback_; }
    const std::string& text() const { return text_; }
    Type method() const { return method_; }

private:
    PemPasswordCallback callback_ = nullptr;
    std::string text_;
    Type method_ = NONE;
};

class Key : public Crypto, public WritableEntity {
public:
    enum Type { PRIVATE = 0, PUBLIC = 1 };

    Key() = default;
    ~Key() override;
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;

    bool setKey(const std::string& pem, Type type, Password* password);
    std::string getKey(const EVP_CIPHER* cipher, Type type, Password* password);
    void generateRSAKey(int bits, unsigned long exponent);
    bool writeSelf(BIO* bio) override;
    void freeKeyWhenAllocated();

    EVP_PKEY* key() const { return key_; }

private:
    friend class Certificate;
    EVP_PKEY* key_ = nullptr;
    bool owned_ = false;
};

class Certificate : public Crypto, public WritableEntity {
public:
    struct Details {
        long long version = 2;
        long long serialNumber = 0;
        long long notBefore = 0; // seconds added to the current time
        long long notAfter = 0;
        int keyBits = 2048;
        unsigned long long publicExponent = 65537;
        std::vector<std::pair<const char*, const char*>> subject;
    };

    Certificate() = default;
    ~Certificate() override;
    Certificate(const Certificate&) = delete;
    Certificate& operator=(const Certificate&) = delete;

    bool setCertificate(const std::string& pem, Password* password);
    // Borrowed: never freed by this object.
    void setCertificate(X509* certificate);
    bool loadCertificate(const std::string& path);
    std::string getCertificate();
    Key& publicKey() { return publicKey_; }
    bool writeSelf(BIO* bio) override;
    bool create(const Details& details);
    bool getFingerprint(std::string& text, const char* separator);
    bool loadFromContext(zanto::ssl::SSLContext& context);
    bool getFromPeer(const zanto::ssl::ZSslSocket& socket);
    void freeCertWhenAllocated();

    X509* certificate() const { return certificate_; }

private:
    Key publicKey_;
    X509* certificate_ = nullptr;
    bool owned_ = false;
};

// A PEM output file written through an OpenSSL file BIO; private keys are written 0600.
class CrtKeyFile {
public:
    CrtKeyFile() = default;
    ~CrtKeyFile();
    CrtKeyFile(const CrtKeyFile&) = delete;
    CrtKeyFile& operator=(const CrtKeyFile&) = delete;

    bool open(const char* path);
    bool write(WritableEntity& entity);
    bool close();

private:
    bool open_ = false;
    bool failed_ = false;
    BIO* output_ = nullptr;
    std::string targetPath_;
    std::string tempPath_;
};

struct X509Ptr {
    static void deleteX509(X509* certificate);
};

struct EVP_PKEYPtr {
    static void deleteEVP_PKEY(EVP_PKEY* key);
};

} // namespace zanto::crypto
