// Owner of one OpenSSL context (SSL_CTX) and of the names and types of the key, certificate
// chain and DH parameter files loaded into it. The context is created lazily, once; creation
// is serialised process-wide. A context is configured by one thread before it is shared.
#pragma once

#include <openssl/ssl.h>

#include <string>

namespace zanto::tiny {
class ZMutex;
}

namespace zanto::ssl {

class InitSSL;

// The library's default cipher list; users set SSL_OP_ALL with it.
extern const char* const defaultSslCipherList;

// One file loaded into a context: its name and OpenSSL file type (1 PEM, 2 DER, -1 none).
class SSL_Data_File {
public:
    SSL_Data_File() = default;
    SSL_Data_File(const char* fileName, int type) : fileName_(fileName ? fileName : ""), type_(type) {}

    int type() const { return type_; }
    const char* file_name() const { return fileName_.c_str(); }

private:
    friend class SSLContext;
    std::string fileName_;
    int type_ = -1;
};

class SSLContext {
public:
    SSLContext();
    ~SSLContext();
    SSLContext(const SSLContext&) = delete;
    SSLContext& operator=(const SSLContext&) = delete;

    // Creates the context for the mode (1/4/7/10 client, 2/5/8/11 server, else either role):
    // 0, or -1 when one exists already or creation failed.
    int set_mode(int mode);
    // The context, created with mode 9 when missing; null only when creation failed.
    SSL_CTX* context();
    void check_context();
    // Frees the context; files can then be loaded into a new one.
    void close();

    int certificate(const char* file, int type);
    int private_key(const char* file, int type);
    int verify_private_key();
    int dh_params(const char* file, int type);
    int load_trusted_ca(const char* caFile, const char* caPath);

    // Records the default verify mode for the users of the context; sets the depth when >= 1.
    void set_verify_peer(int failIfNoPeerCertificate, int verifyClientOnce, int depth);
    void default_verify_mode(int mode) { defaultVerifyMode_ = mode; }
    int default_verify_mode() const { return defaultVerifyMode_; }

    int get_mode() const { return mode_; }
    int have_trusted_ca() const { return trustedCaCount_; }
    int private_key_type() const { return privateKey_.type(); }
    const char* private_key_file_name() const { return privateKey_.file_name(); }
    int certificate_type() const { return certificate_.type(); }
    const char* certificate_file_name() const { return certificate_.file_name(); }
    int dh_params_file_type() const { return dhParams_.type(); }
    const char* dh_params_file_name() const { return dhParams_.file_name(); }

    // Empty the calling thread's OpenSSL error state.
    static void report_error();
    static void report_error(unsigned long code);

    static InitSSL* ssl_library_init();
    static void ssl_library_fini() {}
    static SSLContext* instance();

    static zanto::tiny::ZMutex ssl_mon;

private:
    SSL_CTX* ctx_ = nullptr;
    int mode_ = -1;
    SSL_Data_File privateKey_;
    SSL_Data_File certificate_;
    SSL_Data_File dhParams_;
    int defaultVerifyMode_ = 0;
    int trustedCaCount_ = 0;
};

} // namespace zanto::ssl
