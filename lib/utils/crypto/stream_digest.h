// Output streams that feed everything written into an OpenSSL message digest and hand the
// digest out as bytes or lowercase hex. StreamDigest itself uses the null digest (empty
// result); the subclasses fix MD5, RIPEMD-160, SHA-1 or SHA-512. A stream belongs to one
// thread at a time; OpenSSL failures go to the thread's SslErrHandler list, writes never fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <streambuf>
#include <string>

typedef struct evp_md_ctx_st EVP_MD_CTX;
typedef struct evp_md_st EVP_MD;

namespace zanto::crypto {

class StreamDigest : public std::ostream {
public:
    // The stream buffer: keeps no bytes, each write goes straight into the digest. A write
    // after a completed digest starts a new one.
    class BufDigest : public std::streambuf {
    public:
        // The update step used for every write; OpenSSL's own unless a subclass folds bytes.
        using UpdateFn = int (*)(EVP_MD_CTX*, const void*, size_t);

        BufDigest();
        ~BufDigest() override;
        BufDigest(const BufDigest&) = delete;
        BufDigest& operator=(const BufDigest&) = delete;

        EVP_MD_CTX* getDigestContext() const { return context_; }
        // Takes effect when the next digest starts.
        void setDigestAlgorithm(const EVP_MD* algorithm) { algorithm_ = algorithm; }
        void setUpdateFunction(UpdateFn update) { update_ = update; }

        // Starts a digest when none is in progress.
        void startIfNeeded();
        // Completes a digest in progress into out (at least 64 bytes); returns its length,
        // or -1 when no digest was in progress.
        int finishInto(unsigned char* out);

    protected:
        int_type overflow(int_type c) override;
        // One insertion reaches the digest as one update (the MD5 folding decides per update).
        std::streamsize xsputn(const char* s, std::streamsize n) override;

    private:
        void feed(const void* data, size_t length);

        EVP_MD_CTX* context_;
        bool startAnew_ = true;
        const EVP_MD* algorithm_;
        UpdateFn update_;
    };

    StreamDigest();
    virtual ~StreamDigest();
    StreamDigest(const StreamDigest&) = delete;
    StreamDigest& operator=(const StreamDigest&) = delete;

    // The digest of what was written since the last digest. A second call returns the same
    // digest again. With startIfEmpty and no digest yet, an empty input gets its digest.
    virtual std::string getDigest(bool startIfEmpty);
    // getDigest as lowercase hex, two digits per byte.
    virtual std::string getAsciiDigest(bool startIfEmpty);

protected:
    BufDigest& buffer() { return buffer_; }

private:
    BufDigest buffer_;
    unsigned char digest_[64];
    uint32_t digestLength_ = 0;
};

// MD5; with fold set, UTF-8 text whose characters all lie in U+0000-U+00FF is digested as its
// ISO-8859-1 bytes (DIGEST-MD5 with "charset=utf-8" needs this).
class StreamDigestMD5 : public StreamDigest {
public:
    explicit StreamDigestMD5(bool fold);

    // The folding update step: same form and result as OpenSSL's update (1 for success).
    static int MD5_UTF8_8859_1(EVP_MD_CTX* context, const void* data, unsigned long length);
    // MD5's own update step, through which the folding update feeds everything it hashes.
    static BufDigest::UpdateFn originalUpdate;
};

class StreamDigestRIPEMD160 : public StreamDigest {
public:
    StreamDigestRIPEMD160();
};

class StreamDigestSHA : public StreamDigest {
public:
    StreamDigestSHA();
};

class StreamDigestSHA1 : public StreamDigest {
public:
    StreamDigestSHA1();
};

class StreamDigestSHA512 : public StreamDigest {
public:
    StreamDigestSHA512();
};

} // namespace zanto::crypto
