#include "tinydb/password_ciphers.h"

#include "tinydb/password_salt.h"
#include "tinydb/tinydb_global.h"
#include "utils/base/hex.h"
#include "utils/crypto/crypto_providers.h"
#include "utils/crypto/password_formats.h"
#include "utils/crypto/ssl_err_handler.h"
#include "utils/crypto/stream_crypto.h"
#include "utils/thread/singleton.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace zanto::tinydb {

namespace {

using crypto::StreamCrypto;
using CipherKey = std::array<unsigned char, kScrambleKeyLength>;

constexpr size_t kDesBlock = 8;
constexpr size_t kDe3BlockLength = 32;    // the text, its NUL and rising copies of both
constexpr size_t kDe3MaxText = 31;        // what fits into the block before its NUL
constexpr size_t kDe3StoredBytes = 30;    // three whole DES blocks and six bytes of a fourth
constexpr size_t kDe3ReadableLength = 24; // the three whole blocks that read back

std::atomic<unsigned char> xorConstant{kDefaultPasswordXorConstant};

// Wipes a text that held a plain password.
void wipe(std::string& text)
{
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

// DES keys carry odd parity in bit 7; a zero byte becomes 0x80.
unsigned char withOddParity(unsigned char byte)
{
    if (byte == 0) return 0x80;
    unsigned char low = byte & 0x7F;
    const bool evenOnes = (__builtin_popcount(low) % 2) == 0;
    return evenOnes ? static_cast<unsigned char>(low | 0x80) : low;
}

// The 24-byte key of M7Q (all of it) and DE3 (its first 8 bytes). A scramble key whose first
// byte is 0 gives an all-zero key.
CipherKey makeCipherKey(const unsigned char* scrambleKey)
{
    CipherKey key{};
    if (scrambleKey == nullptr || scrambleKey[0] == 0) return key;
    for (size_t i = 0; i < key.size(); ++i)
        key[i] = withOddParity(scrambleKey[i]);
    return key;
}

// The key of the older DES stores: the first 8 characters of the scramble key read as a text,
// positions beyond the text 0x80.
std::array<unsigned char, kDesBlock> makeOldDesKey(const char* keyText)
{
    std::array<unsigned char, kDesBlock> key;
    key.fill(0x80);
    const size_t n = keyText != nullptr ? strnlen(keyText, kDesBlock) : 0;
    for (size_t i = 0; i < n; ++i)
        key[i] = withOddParity(static_cast<unsigned char>(keyText[i]));
    return key;
}

// The key the older decoder receives: the scramble key up to its first zero byte.
std::string scrambleKeyText(const unsigned char* scrambleKey)
{
    if (scrambleKey == nullptr) return {};
    const char* text = reinterpret_cast<const char*>(scrambleKey);
    return std::string(text, strnlen(text, kScrambleKeyLength));
}

std::string toHex(const std::string& bytes)
{
    return utils::stringToHex(bytes);
}

// Runs one ECB pass (PKCS#7 padding) over input. complete is false when the final step failed
// (a ciphertext whose length or last block's padding does not check); out then holds what the
// whole blocks before it gave.
std::string ecbPass(const unsigned char* key, int keyLength, StreamCrypto::Cipher cipher,
                    StreamCrypto::EncDec direction, const std::string& input, bool& complete)
{
    StreamCrypto stream(key, keyLength, nullptr, 0, cipher, StreamCrypto::ECB, direction, false);
    complete = false;
    if (!stream.isOk()) return {};
    stream.write(input.data(), static_cast<std::streamsize>(input.size()));
    stream.finish();
    complete = stream.getState() == StreamCrypto::FINISHED;
    std::string out = stream.get();
    if (!complete) {
        // Expected for damaged values: answered by the result, not kept as a pending error.
        std::string ignored;
        utils::SingletonFactory<ssl::SslErrHandler, utils::DestroyAtExit>::getInstance()->getLastError(
            ignored);
    }
    return out;
}

// DES in ECB mode without padding over whole blocks (bytes a multiple of 8).
bool desEcbNoPadding(const unsigned char* key, const unsigned char* in, unsigned char* out, size_t bytes)
{
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "DES-ECB", nullptr);
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    int produced = 0;
    int finalLength = 0;
    const bool ok = cipher != nullptr && context != nullptr && bytes <= static_cast<size_t>(INT_MAX) &&
                    EVP_DecryptInit_ex2(context, cipher, key, nullptr, nullptr) == 1 &&
                    EVP_CIPHER_CTX_set_padding(context, 0) == 1 &&
                    EVP_DecryptUpdate(context, out, &produced, in, static_cast<int>(bytes)) == 1 &&
                    EVP_DecryptFinal_ex(context, out + produced, &finalLength) == 1;
    EVP_CIPHER_CTX_free(context);
    EVP_CIPHER_free(cipher);
    if (!ok) ssl::SslErrHandler::emptyErrorQueue();
    return ok;
}

// ---- writers ---------------------------------------------------------------------------------

bool encryptM7Q(std::string& out, const unsigned char* scrambleKey, const std::string& plain)
{
    thread_local SalterD3S salter;
    std::string salted = plain;
    salter.saltD3S(salted);
    CipherKey key = makeCipherKey(scrambleKey);
    bool complete = false;
    const std::string cipherText = ecbPass(key.data(), static_cast<int>(key.size()), StreamCrypto::DES3,
                                           StreamCrypto::ENCRYPT, salted, complete);
    wipe(salted);
    OPENSSL_cleanse(key.data(), key.size());
    if (!complete) return false;
    out = toHex(cipherText);
    return true;
}

// The block holds the text, a NUL, and then copies of both, each byte one higher than the
// byte one copy earlier; only its first 30 enciphered bytes are stored.
bool encryptDE3(std::string& out, const unsigned char* scrambleKey, const std::string& plain)
{
    // Only 24 characters read back: a longer password would be stored cut.
    const size_t textLength = strnlen(plain.c_str(), plain.size());
    if (textLength > kDe3ReadableLength) return false;
    const size_t n = std::min(textLength, kDe3MaxText);
    std::string block(kDe3BlockLength, '\0');
    std::memcpy(block.data(), plain.data(), n);
    for (size_t i = n + 1; i < kDe3BlockLength; ++i)
        block[i] = static_cast<char>(static_cast<unsigned char>(block[i - (n + 1)]) + 1);

    CipherKey key = makeCipherKey(scrambleKey);
    bool complete = false;
    const std::string cipherText = ecbPass(key.data(), static_cast<int>(kDesBlock), StreamCrypto::DES,
                                           StreamCrypto::ENCRYPT, block, complete);
    wipe(block);
    OPENSSL_cleanse(key.data(), key.size());
    if (!complete || cipherText.size() < kDe3StoredBytes) return false;
    out = toHex(cipherText.substr(0, kDe3StoredBytes));
    return true;
}

bool encryptSHA(std::string& out, const std::string& plain)
{
    char* hash = utils::PBKDF2Encrypt(plain.c_str(), nullptr);
    if (hash == nullptr) return false;
    const bool ok = std::strncmp(hash, "SHA:", 4) == 0;
    if (ok) out = hash + 4;
    std::free(hash);
    return ok;
}

// ---- readers ---------------------------------------------------------------------------------

// False when the last block's padding does not check (wrong key, damaged text): the value is
// then not read back at all, rather than handed over as garbage.
bool decryptM7Q(std::string& out, const unsigned char* scrambleKey, const std::string& data)
{
    if (data.empty()) {
        out.clear();
        return true;
    }
    CipherKey key = makeCipherKey(scrambleKey);
    bool complete = false;
    std::string plain = ecbPass(key.data(), static_cast<int>(key.size()), StreamCrypto::DES3,
                                StreamCrypto::DECRYPT, hex2bin(data), complete);
    OPENSSL_cleanse(key.data(), key.size());
    if (!complete) {
        wipe(plain);
        return false;
    }
    out = plain.substr(std::min(plain.size(), SalterD3S::kSaltLength));
    wipe(plain);
    return true;
}

// The incomplete fourth block does not decrypt; the three whole ones give up to 24 characters.
bool decryptDE3(std::string& out, const unsigned char* scrambleKey, const std::string& data)
{
    CipherKey key = makeCipherKey(scrambleKey);
    bool complete = false;
    std::string plain = ecbPass(key.data(), static_cast<int>(kDesBlock), StreamCrypto::DES,
                                StreamCrypto::DECRYPT, hex2bin(data), complete);
    OPENSSL_cleanse(key.data(), key.size());
    out.assign(plain.c_str(), strnlen(plain.c_str(), plain.size()));
    wipe(plain);
    return true;
}

bool decryptOldDES(std::string& out, const unsigned char* scrambleKey, const std::string& data)
{
    std::string decoded = hex2bin(data);
    const size_t length = decoded.size() / 2;
    const size_t blocks = length / kDesBlock + 1;
    std::vector<unsigned char> in(std::max(decoded.size() + 9, blocks * kDesBlock), 0);
    std::memcpy(in.data(), decoded.data(), decoded.size());
    std::vector<unsigned char> plain(blocks * kDesBlock, 0);
    const std::string keyText = scrambleKeyText(scrambleKey);
    const bool ok = old::des_decode(in.data(), plain.data(), length, keyText.c_str());
    const char* text = reinterpret_cast<const char*>(plain.data());
    if (ok) out.assign(text, strnlen(text, length));
    OPENSSL_cleanse(plain.data(), plain.size());
    OPENSSL_cleanse(in.data(), in.size());
    wipe(decoded);
    return ok;
}

bool decryptXOR(std::string& out, const std::string& data)
{
    out = hex2bin(data);
    const unsigned char constant = xorConstant.load(std::memory_order_relaxed);
    for (char& c : out)
        c = static_cast<char>(static_cast<unsigned char>(c) ^ constant);
    return true;
}

} // namespace

void setPasswordXorConstant(unsigned char constant)
{
    xorConstant.store(constant, std::memory_order_relaxed);
}

unsigned char getPasswordXorConstant()
{
    return xorConstant.load(std::memory_order_relaxed);
}

std::string hex2bin(const std::string& hex)
{
    return utils::hexToString(hex);
}

bool isValidPasswordCipher(const std::string& name)
{
    return name == "DE3" || name == "NUL" || name == "SHA" || name == "MD5" || name == "XOR" || name == "M7Q";
}

bool decomposePasswordParts(const std::string& stored, std::string& tag, std::string& target,
                            std::string& data)
{
    return utils::decomposeTinydbPasswordParts(stored, tag, target, data);
}

bool encryptPassword(std::string& out, const unsigned char* key, const std::string& plain,
                     const std::string& cipher)
{
    if (cipher == "NUL") {
        out = plain;
        return true;
    }
    if (cipher == "SHA") return encryptSHA(out, plain);
    if (cipher == "DES" || cipher == "DE3") return encryptDE3(out, key, plain);
    if (cipher == "M7Q") return encryptM7Q(out, key, plain);
    if (cipher == "MD5") return false;
    out = plain;
    return false;
}

bool decryptPassword(std::string& out, const unsigned char* key, const std::string& data,
                     const std::string& cipher)
{
    if (cipher == "NUL") {
        out = data;
        return true;
    }
    if (cipher == "SHA" || cipher == "MD5") {
        out = data;
        return false;
    }
    if (cipher == "M7Q") {
        if (decryptM7Q(out, key, data)) return true;
        out = data;
        return false;
    }
    if (cipher == "DE3") return decryptDE3(out, key, data);
    if (cipher == "DES") {
        if (decryptOldDES(out, key, data)) return true;
        out = data;
        return false;
    }
    if (cipher.empty() && data.empty()) {
        out.clear();
        return true;
    }
    if (cipher == "XOR") return decryptXOR(out, data);
    out = data;
    return false;
}

bool scramblePasswordEx(std::string& out, const unsigned char* key, const std::string& storedOld,
                        const std::string& newValue, const std::string& targetCipher)
{
    if (newValue.empty()) {
        out.clear();
        return true;
    }
    std::string oldTag, oldTarget, oldData, newTag, newTarget, newData;
    decomposePasswordParts(storedOld, oldTag, oldTarget, oldData);
    decomposePasswordParts(newValue, newTag, newTarget, newData);

    std::string target;
    bool explicitTarget = true;
    if (!newTarget.empty())
        target = newTarget;
    else if (!oldTarget.empty())
        target = oldTarget;
    else {
        explicitTarget = false;
        target = !oldTag.empty() ? oldTag : targetCipher;
    }

    if (target == "XXX") return false;
    if (target == "NUL" || target == "XOR") target = "DE3";
    if (target == "MD5" && newTag != "MD5") target = "SHA";

    if (newTag == target) {
        if (!isValidPasswordCipher(target)) return false;
        out = newTag + ":" + newData;
        return true;
    }

    const std::string* sourceTag = &newTag;
    const std::string* sourceData = &newData;
    if (newTag == "XXX") {
        if (oldTag.empty() || target.empty()) return false;
        sourceTag = &oldTag;
        sourceData = &oldData;
    }

    std::string resultTag;
    std::string resultData;
    std::string plain;
    if (decryptPassword(plain, key, *sourceData, *sourceTag)) {
        if (target == "DES") target = "DE3";
        const bool encrypted = encryptPassword(resultData, key, plain, target);
        wipe(plain);
        if (!encrypted) return false;
        resultTag = target;
    } else {
        wipe(plain);
        resultTag = *sourceTag;
        resultData = *sourceData;
    }

    out = resultTag;
    if (resultTag != target && explicitTarget) out += "." + target;
    out += ":" + resultData;
    wipe(newData);
    return true;
}

bool scramblePassword(std::string& out, const std::string& storedOld, const std::string& newValue,
                      const std::string& targetCipher)
{
    return scramblePasswordEx(out, tinydb_get_scramble_key(), storedOld, newValue, targetCipher);
}

bool unscramblePassword(std::string& out, bool& decrypted, const std::string& stored)
{
    return unscramblePassword(out, decrypted, tinydb_get_scramble_key(), stored, false);
}

bool unscramblePassword(std::string& out, bool& decrypted, const unsigned char* key,
                        const std::string& stored, bool plainOnly)
{
    std::string tag, target, data;
    decomposePasswordParts(stored, tag, target, data);
    std::string plain;
    decrypted = decryptPassword(plain, key, data, tag);
    if (decrypted) {
        tag = "NUL";
        data.swap(plain);
    }
    wipe(plain);
    out = plainOnly ? data : tag + ":" + data;
    wipe(data);
    return true;
}

namespace old {

bool des_decode(const unsigned char* in, unsigned char* out, size_t length, const char* keyText)
{
    const size_t bytes = (length / kDesBlock + 1) * kDesBlock;
    std::memset(out, 0, bytes);
    auto key = makeOldDesKey(keyText);
    bool ok = false;
    // Single DES lives in the legacy provider; the older stores carry no padding.
    if (crypto::loadCryptoProviders()) ok = desEcbNoPadding(key.data(), in, out, bytes);
    OPENSSL_cleanse(key.data(), key.size());
    if (!ok) std::memset(out, 0, bytes);
    return ok;
}

} // namespace old

} // namespace zanto::tinydb
