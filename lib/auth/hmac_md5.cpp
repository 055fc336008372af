/*
 * Computes a keyed MD5 digest using the inner and outer pad scheme. One streaming digest object is
 * written again after each getDigest(true) call, first for an over-long key, then for the inner
 * pass, then for the outer pass. sameSecret checks the lengths before comparing with
 * CRYPTO_memcmp.
 */
#include "auth/hmac_md5.h"

#include "utils/crypto/stream_digest.h"

#include <openssl/crypto.h>

#include <cstring>
#include <string>

namespace zanto::auth {

namespace {
constexpr unsigned long kBlock = 64;
}

void hmac_md5(char* out, const char* text, unsigned long textLength, const char* key, unsigned long keyLength)
{
    zanto::crypto::StreamDigestMD5 md5(false);
    std::string shortKey;
    // Keys longer than the block are replaced by their digest, so the two key copies below always
    // fit in the 64-byte pads.
    if (keyLength > kBlock) {
        md5.write(key, static_cast<std::streamsize>(keyLength));
        shortKey = md5.getDigest(true);
        key = shortKey.data();
        keyLength = shortKey.size();
    }
    // The pads start at zero, so a short key is zero-filled. A 5-byte key leaves bytes 5 to 63 as
    // 0x36 in innerPad and 0x5c in outerPad after the loop.
    unsigned char innerPad[kBlock] = {};
    unsigned char outerPad[kBlock] = {};
    std::memcpy(innerPad, key, keyLength);
    std::memcpy(outerPad, key, keyLength);
    for (unsigned long i = 0; i < kBlock; ++i) {
        innerPad[i] ^= 0x36;
        outerPad[i] ^= 0x5c;
    }
    md5.write(reinterpret_cast<const char*>(innerPad), kBlock);
    md5.write(text, static_cast<std::streamsize>(textLength));
    std::string inner = md5.getDigest(true);
    md5.write(reinterpret_cast<const char*>(outerPad), kBlock);
    md5.write(inner.data(), static_cast<std::streamsize>(inner.size()));
    std::string hex = md5.getAsciiDigest(true);
    // Both pads hold bytes derived from the key, so they are wiped before returning.
    OPENSSL_cleanse(innerPad, sizeof innerPad);
    OPENSSL_cleanse(outerPad, sizeof outerPad);
    // The size is hex.size() + 1 so the terminating zero byte is copied too.
    std::memcpy(out, hex.c_str(), hex.size() + 1);
}

bool sameSecret(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace zanto::auth
