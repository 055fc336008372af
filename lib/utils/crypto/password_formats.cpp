/*
 * Builds the salted one-way "SHA:" password text and splits stored password texts into tags and
 * payload. PBKDF2Encrypt draws a fresh salt, or reads it back out of a stored hash, so hashing a
 * candidate with the stored text and comparing the two texts verifies it.
 * decomposeTinydbPasswordParts looks only at fixed positions 3 and 7.
 */
#include "utils/crypto/password_formats.h"

#include "utils/base/hex.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <cstdlib>
#include <cstring>

namespace zanto::utils {

namespace {

constexpr char kPrefix[] = "SHA:";
constexpr size_t kPrefixLength = sizeof kPrefix - 1;
constexpr size_t kSaltLength = 8;
constexpr size_t kDigestLength = 20;
constexpr int kIterations = 10000;
// 4 + 2 * (8 + 20) = 60: the prefix, then salt and digest at two hex digits per byte.
constexpr size_t kHashTextLength = kPrefixLength + 2 * (kSaltLength + kDigestLength); // 60

} // namespace

char* PBKDF2Encrypt(const char* password, const char* storedHash)
{
    if (password == nullptr) return nullptr;
    const size_t passwordLength = std::strlen(password);
    // PBKDF2 takes the length as an int, so a longer password is refused rather than cut short.
    if (passwordLength > static_cast<size_t>(INT_MAX)) return nullptr;

    unsigned char salt[kSaltLength];
    if (storedHash != nullptr) {
        if (std::strlen(storedHash) != kHashTextLength ||
            std::strncmp(storedHash, kPrefix, kPrefixLength) != 0)
            return nullptr;
        unsigned char stored[kSaltLength + kDigestLength];
        // Only the first 8 decoded bytes, the salt, are used here; the caller compares the whole
        // returned text with the stored one.
        hexesToBytes(stored, sizeof stored, storedHash + kPrefixLength, kHashTextLength - kPrefixLength);
        std::memcpy(salt, stored, kSaltLength);
    } else if (RAND_bytes(salt, sizeof salt) != 1) {
        return nullptr; // never hash with a salt that is not random
    }

    unsigned char digest[kDigestLength];
    const bool derived = PKCS5_PBKDF2_HMAC_SHA1(password, static_cast<int>(passwordLength), salt, sizeof salt,
                                                kIterations, sizeof digest, digest) == 1;
    // One byte beyond the 60 characters ends the text.
    char* result = derived ? static_cast<char*>(std::malloc(kHashTextLength + 1)) : nullptr;
    if (result != nullptr) {
        std::memcpy(result, kPrefix, kPrefixLength);
        bytesToHexesZ(result + kPrefixLength, 2 * kSaltLength + 1, salt, sizeof salt);
        bytesToHexesZ(result + kPrefixLength + 2 * kSaltLength, 2 * kDigestLength + 1, digest, sizeof digest);
    }
    OPENSSL_cleanse(digest, sizeof digest);
    return result;
}

bool decomposeTinydbPasswordParts(const std::string& stored, std::string& cipher, std::string& target,
                                  std::string& payload)
{
    target.clear();
    // Position 3 is tested first, so "ABC:DEF:x" gives cipher "ABC" and payload "DEF:x", while
    // "ABC.DEFG:x" has its colon at 8 and counts as a plain password.
    if (stored.size() >= 4 && stored[3] == ':') {
        cipher = stored.substr(0, 3);
        payload = stored.substr(4);
    } else if (stored.size() >= 8 && stored[3] == '.' && stored[7] == ':') {
        cipher = stored.substr(0, 3);
        target = stored.substr(4, 3);
        payload = stored.substr(8);
    } else if (stored.empty()) {
        cipher.clear();
        payload.clear();
    } else {
        cipher = "NUL";
        payload = stored;
    }
    return true;
}

} // namespace zanto::utils
