// AES-128-GCM for the tunnel. Each thread keeps a few contexts, each keyed once for one key
// identity and direction: a packet only sets its IV (and, to decrypt, its tag in the same call),
// and a key is set up again only when a thread meets a key it has not used recently. A
// configure draws a new identity, so a context keyed with an earlier key is never picked again.
// IVs are random, drawn in blocks per thread.
//
// What OpenSSL 3.0 still looks up per packet: the IV length inside every IV set-up, and the tag
// through the provider's parameters (one call each way, no control-code translation).
#include <atomic>
#include <climits>
#include <cstring>

#include <pthread.h>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include "core/cipher/cipher_algorithm.h"
#include "core/cmn/engine_log.h"

namespace vpncore {
namespace {

std::atomic<std::uint64_t> nextKeyId{1};

// The implementation fetched once for the process: an algorithm given by EVP_aes_*_gcm() is
// fetched again at every key set-up.
const EVP_CIPHER* gcmCipher(unsigned keyLen)
{
    static EVP_CIPHER* const aes128 = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
    static EVP_CIPHER* const aes192 = EVP_CIPHER_fetch(nullptr, "AES-192-GCM", nullptr);
    static EVP_CIPHER* const aes256 = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    return keyLen == 16 ? aes128 : keyLen == 24 ? aes192 : aes256;
}

class GcmContextCache {
public:
    ~GcmContextCache()
    {
        for (Entry& e : entries_)
            EVP_CIPHER_CTX_free(e.ctx);
    }

    // A context keyed for the key and direction; null when OpenSSL fails.
    EVP_CIPHER_CTX* get(std::uint64_t keyId, bool encrypt, const std::uint8_t* key, unsigned keyLen)
    {
        ++clock_;
        Entry* victim = &entries_[0];
        for (Entry& e : entries_) {
            if (e.keyId == keyId && e.encrypt == encrypt) {
                e.lastUse = clock_;
                return e.ctx;
            }
            if (e.lastUse < victim->lastUse) victim = &e;
        }
        if (!victim->ctx && !(victim->ctx = EVP_CIPHER_CTX_new())) return nullptr;
        victim->keyId = 0;
        const EVP_CIPHER* cipher = gcmCipher(keyLen);
        if (!cipher || EVP_CipherInit_ex2(victim->ctx, cipher, key, nullptr, encrypt ? 1 : 0, nullptr) != 1)
            return nullptr;
        victim->keyId = keyId;
        victim->encrypt = encrypt;
        victim->lastUse = clock_;
        return victim->ctx;
    }

private:
    struct Entry {
        std::uint64_t keyId = 0;
        bool encrypt = false;
        std::uint64_t lastUse = 0;
        EVP_CIPHER_CTX* ctx = nullptr;
    };
    // Enough for the two slots of several tunnels in both directions.
    Entry entries_[16];
    std::uint64_t clock_ = 0;
};

thread_local GcmContextCache contexts;

// Random IVs drawn from OpenSSL in blocks, one draw per a few hundred packets instead of one
// per packet. A fork makes every pool refill, so parent and child never share IVs.
std::atomic<std::uint32_t> forkGeneration{0};

void bumpForkGeneration()
{
    forkGeneration.fetch_add(1, std::memory_order_relaxed);
}

class RandomPool {
public:
    RandomPool()
    {
        static const bool registered = pthread_atfork(nullptr, nullptr, bumpForkGeneration) == 0;
        (void)registered;
    }
    ~RandomPool() { OPENSSL_cleanse(bytes_, sizeof(bytes_)); }

    bool take(std::uint8_t* out, std::size_t n)
    {
        const std::uint32_t generation = forkGeneration.load(std::memory_order_relaxed);
        if (used_ + n > sizeof(bytes_) || generation != generation_) {
            if (RAND_bytes(bytes_, sizeof(bytes_)) != 1) return false;
            used_ = 0;
            generation_ = generation;
        }
        std::memcpy(out, bytes_ + used_, n);
        used_ += n;
        return true;
    }

private:
    std::uint8_t bytes_[4080];
    std::size_t used_ = sizeof(bytes_);
    std::uint32_t generation_ = 0;
};

thread_local RandomPool ivPool;

} // namespace

template <unsigned KeyLen, unsigned IvLen> CipherAES<KeyLen, IvLen>::CipherAES() : key_{}, keyId_(0) {}

template <unsigned KeyLen, unsigned IvLen> CipherAES<KeyLen, IvLen>::~CipherAES()
{
    OPENSSL_cleanse(key_, sizeof(key_));
}

template <unsigned KeyLen, unsigned IvLen>
bool CipherAES<KeyLen, IvLen>::configure(const std::uint8_t* blob, std::uint32_t length)
{
    keyId_ = 0;
    // Only the exact layout: key, IV and tag lengths, then the key.
    if (!blob || length != kBlobLen || blob[0] != KeyLen || blob[1] != IvLen || blob[2] != kTagLen)
        return false;
    std::memcpy(key_, blob + 3, KeyLen);
    keyId_ = nextKeyId.fetch_add(1);
    return true;
}

template <unsigned KeyLen, unsigned IvLen>
bool CipherAES<KeyLen, IvLen>::encode(EthernetFrame* frame, std::uint32_t length, std::uint32_t,
                                      std::uint8_t* out, std::uint32_t& outLength)
{
    // EVP counts in int; the output needs room for IV, tag and ciphertext.
    if (length < kPlainOffset || length - kPlainOffset > INT_MAX - kOverhead ||
        length - kPlainOffset + kOverhead > outLength)
        return false;
    const std::uint32_t plainLength = length - kPlainOffset;
    std::uint8_t* iv = out;
    std::uint8_t* tag = out + IvLen;
    std::uint8_t* cipherText = out + kOverhead;

    EVP_CIPHER_CTX* ctx = keyId_ ? contexts.get(keyId_, true, key_, KeyLen) : nullptr;
    if (!ctx || !ivPool.take(iv, IvLen) || EVP_EncryptInit_ex2(ctx, nullptr, nullptr, iv, nullptr) != 1) {
        logDbg("Unable to init encryption.");
        return false;
    }
    int written = 0;
    if (EVP_EncryptUpdate(ctx, cipherText, &written, frame + kPlainOffset, static_cast<int>(plainLength)) !=
        1) {
        logDbg("Unable to update encryption.");
        return false;
    }
    int finalWritten = 0;
    OSSL_PARAM tagParam[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, kTagLen),
                             OSSL_PARAM_construct_end()};
    if (EVP_EncryptFinal_ex(ctx, cipherText + written, &finalWritten) != 1 ||
        EVP_CIPHER_CTX_get_params(ctx, tagParam) != 1) {
        logDbg("Unable to finalize encryption.");
        return false;
    }
    outLength = plainLength + kOverhead;
    return true;
}

template <unsigned KeyLen, unsigned IvLen>
bool CipherAES<KeyLen, IvLen>::decode(const std::uint8_t* data, std::uint32_t dataLength,
                                      EthernetFrame* frame, std::uint32_t& length)
{
    if (dataLength < kMinPayload) return false;
    const std::uint32_t plainLength = dataLength - kOverhead;
    // The plaintext lands at frame offset 12 and must fit the frame's space.
    if (length < kPlainOffset || plainLength > length - kPlainOffset) return false;

    EVP_CIPHER_CTX* ctx = keyId_ ? contexts.get(keyId_, false, key_, KeyLen) : nullptr;
    // The tag goes in with the IV: finalisation verifies it.
    OSSL_PARAM tagParam[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG,
                                                               const_cast<std::uint8_t*>(data + IvLen), kTagLen),
                             OSSL_PARAM_construct_end()};
    if (!ctx || EVP_DecryptInit_ex2(ctx, nullptr, nullptr, data, tagParam) != 1) {
        logDbg("Unable to init decryption.");
        return false;
    }
    int written = 0;
    if (EVP_DecryptUpdate(ctx, frame + kPlainOffset, &written, data + kOverhead,
                          static_cast<int>(plainLength)) != 1) {
        logDbg("Unable to update decryption.");
        return false;
    }
    int finalWritten = 0;
    if (EVP_DecryptFinal_ex(ctx, frame + kPlainOffset + written, &finalWritten) != 1) return false;
    length = plainLength;
    return true;
}

template class CipherAES<16, 12>;

} // namespace vpncore
