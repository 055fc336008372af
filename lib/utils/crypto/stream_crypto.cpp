/*
 * Provides an iostream that enciphers or deciphers through an OpenSSL EVP cipher context, and
 * DES-ECB decoding helpers built on it. Written bytes gather in StreamCryptoBuffer's fixed put
 * area; overflow, sync and done pass them to StreamCrypto::cipherData or cipherFinal and append
 * the result to a growable get area. That area is either flushed to the optional out stream or
 * taken with get(). StreamCrypto picks a cipher by algorithm and mode, fetches it and keys a
 * context. Its state moves from IDLE to READY, RUNNING and FINISHED, or to FAILED or
 * OPENSSL_ERROR, and a FINISHED stream rekeys itself when more data comes.
 */
#include "utils/crypto/stream_crypto.h"

#include "utils/crypto/crypto_providers.h"
#include "utils/crypto/ssl_err_handler.h"
#include "utils/thread/singleton.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace zanto::crypto {

namespace {

// The IV of a Blowfish CFB stream created without one.
constexpr unsigned char kDefaultBlowfishCfbIv[8] = {0x3a, 0x91, 0x5c, 0x07, 0xe2, 0x6d, 0xb4, 0x28};

// Starting size of the get area; on growth, the new size is the incoming count plus the old
// capacity plus this amount.
constexpr size_t kOutputInitialSize = 512;
// Consumed bytes in front of the unread output worth moving away before growing the area.
constexpr size_t kCompactThreshold = 16;

ssl::SslErrHandler& errHandler()
{
    return *utils::SingletonFactory<ssl::SslErrHandler, utils::DestroyAtExit>::getInstance();
}

} // namespace

// ---- StreamCryptoBuffer ----------------------------------------------------------------------

StreamCryptoBuffer::StreamCryptoBuffer()
    : input_(new char[kInputSize]), output_(new char[kOutputInitialSize]), outputCapacity_(kOutputInitialSize)
{
    // Writes fill the whole input area before overflow ciphers it; the get area starts empty.
    setp(input_.get(), input_.get() + kInputSize);
    setg(output_.get(), output_.get(), output_.get());
}

StreamCryptoBuffer::~StreamCryptoBuffer()
{
    OPENSSL_cleanse(input_.get(), kInputSize);
    // Both areas can hold plain text, so they are wiped before their memory is released.
    OPENSSL_cleanse(output_.get(), outputCapacity_);
}

int StreamCryptoBuffer::storeToGetBuffer(const char* bytes, unsigned long n)
{
    if (n == 0 || bytes == nullptr) return 0;
    char* base = output_.get();
    size_t consumed = static_cast<size_t>(gptr() - base);
    size_t end = static_cast<size_t>(egptr() - base);
    // Example: capacity 512, unread bytes at 100 to 400, n = 300. Only 112 bytes are free, and 100
    // consumed bytes exceed 16, so the 300 unread bytes move to 0 to 300, leaving 212 free. That
    // is still short, so the area grows to 300 + 512 + 512 = 1324.
    if (outputCapacity_ - end < n) {
        if (consumed > kCompactThreshold) {
            std::memmove(base, base + consumed, end - consumed);
            end -= consumed;
            consumed = 0;
        }
        if (outputCapacity_ - end < n) {
            const size_t capacity = n + outputCapacity_ + kOutputInitialSize;
            std::unique_ptr<char[]> grown(new char[capacity]);
            std::memcpy(grown.get(), base + consumed, end - consumed);
            // The old area is wiped before the unique_ptr releases it.
            OPENSSL_cleanse(base, outputCapacity_);
            output_ = std::move(grown);
            outputCapacity_ = capacity;
            base = output_.get();
            end -= consumed;
            consumed = 0;
        }
    }
    std::memcpy(base + end, bytes, n);
    // The read position stays at consumed, so bytes not yet read or flushed stay ahead of the new
    // ones.
    setg(base, base + consumed, base + end + n);
    return 0;
}

bool StreamCryptoBuffer::cipherData()
{
    const size_t pending = static_cast<size_t>(pptr() - pbase());
    const size_t blockSize = static_cast<size_t>(std::max(owner_->getBlockSize(), 0));
    // An update can emit up to one block more than its input, from bytes it held back before; the
    // extra byte keeps the size above zero.
    std::vector<unsigned char> out(pending + blockSize + 1);
    unsigned long produced = 0;
    if (owner_->cipherData(reinterpret_cast<const unsigned char*>(pbase()), pending, out.data(), produced) !=
        1)
        return false;
    // The put area is reset only after a successful cipher call; on failure the pending bytes
    // remain.
    setp(input_.get(), input_.get() + kInputSize);
    storeToGetBuffer(reinterpret_cast<const char*>(out.data()), produced);
    OPENSSL_cleanse(out.data(), out.size());
    return true;
}

StreamCryptoBuffer::int_type StreamCryptoBuffer::overflow(int_type c)
{
    if (!cipherData()) return traits_type::eof();
    // EOF only asks for the pending bytes to be ciphered, and not_eof reports success.
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
    return c;
}

bool StreamCryptoBuffer::flushOut()
{
    std::ostream* out = owner_->out_;
    // Without an out stream, ciphered bytes stay in the get area for get().
    if (out == nullptr || gptr() == egptr()) return true;
    out->write(gptr(), egptr() - gptr());
    // After a failed write the bytes stay unread and false is returned.
    if (!out->good()) return false;
    setg(output_.get(), output_.get(), output_.get());
    return true;
}

int StreamCryptoBuffer::sync()
{
    if (!cipherData()) return -1;
    return flushOut() ? 0 : -1;
}

bool StreamCryptoBuffer::done()
{
    // Ciphers and flushes what is pending first, so the final call only adds the last block.
    if (sync() != 0) return false;
    const size_t blockSize = static_cast<size_t>(std::max(owner_->getBlockSize(), 0));
    std::vector<unsigned char> last(blockSize + 1);
    unsigned long produced = 0;
    // cipherFinal needs state RUNNING, which only a cipherData call with input sets.
    if (owner_->cipherFinal(last.data(), produced) != 1) return false;
    storeToGetBuffer(reinterpret_cast<const char*>(last.data()), produced);
    OPENSSL_cleanse(last.data(), last.size());
    return flushOut();
}

std::string StreamCryptoBuffer::get()
{
    std::string unread(gptr(), egptr());
    // Taking the bytes empties the area, so each ciphered byte is handed out once.
    setg(output_.get(), output_.get(), output_.get());
    return unread;
}

// ---- StreamCrypto: construction and cipher selection -----------------------------------------

StreamCrypto::StreamCrypto(const unsigned char* key, int keyLength, const unsigned char* iv, int ivLength,
                           Cipher cipher, CipherMode mode, EncDec direction, bool shortKeyFlag)
    : std::iostream(nullptr), cipher_(cipher), mode_(mode), direction_(direction), key_(key),
      keyLength_(keyLength), iv_(iv), ivLength_(ivLength)
{
    // rdbuf clears the stream state that iostream(nullptr) left as badbit.
    buffer_.setStream(this);
    rdbuf(&buffer_);
    // Providers are loaded before any fetch, since several of these ciphers sit in the legacy
    // provider.
    loadCryptoProviders();

    // Blowfish ECB pads short keys to 16 bytes with zeros. Only the caller's keyLength bytes are
    // read, whatever the flag says, so a short key buffer is never read past its end.
    const int shortLimit = shortKeyFlag ? 8 : 16;
    // Example: with the flag false (limit 16), a 10-byte key becomes 16 bytes, the last 6 zero;
    // with the flag true (limit 8), it stays at 10 bytes.
    if (cipher_ == BLOWFISH && mode_ == ECB && keyLength_ < shortLimit) {
        ownedKey_.reset(new unsigned char[16]());
        if (key_ != nullptr && keyLength_ > 0) std::memcpy(ownedKey_.get(), key_, keyLength_);
        key_ = ownedKey_.get();
        keyLength_ = 16;
    }

    const EVP_CIPHER* selected = selectCipher();
    // A getter may already have failed with a message; then nothing is fetched.
    if (state_ == FAILED || state_ == OPENSSL_ERROR) return;
    if (selected == nullptr) {
        state_ = FAILED;
        return;
    }
    // A private fetched copy of the cipher: its provider implementation is looked up once.
    const char* name = selected == EVP_enc_null() ? "NULL" : EVP_CIPHER_get0_name(selected);
    fetchedCipher_ = EVP_CIPHER_fetch(nullptr, name, nullptr);
    if (fetchedCipher_ == nullptr) {
        failWithOpenSslError("Error EVP_CipherInit_ex(...)");
        return;
    }
    initialise();
    if (state_ != FAILED && state_ != OPENSSL_ERROR) state_ = READY;
}

StreamCrypto::~StreamCrypto()
{
    fini();
    EVP_CIPHER_free(fetchedCipher_);
    // The padded key and the IV copy are wiped before release.
    if (ownedKey_) OPENSSL_cleanse(ownedKey_.get(), 16);
    if (!ivCopy_.empty()) OPENSSL_cleanse(ivCopy_.data(), ivCopy_.size());
}

const EVP_CIPHER* StreamCrypto::selectCipher()
{
    switch (cipher_) {
    case DES:
        return getDESCipher();
    case DES3:
        return getDES3Cipher();
    case DES2:
        return getDES2Cipher();
    case IDEA:
        return getIDEACipher();
    case RC2:
        return getRC2Cipher();
    case BLOWFISH:
        return getBlowfishCipher();
    case CAST5:
        return getCAST5Cipher();
    case DESX:
        return getDESXCipher();
    case RC5:
        return getRC5Cipher();
    case AES:
        return getAESCipher();
    }
    // Reached only for a cipher_ value outside the cases above; the null cipher passes bytes
    // through unchanged.
    return EVP_enc_null();
}

void StreamCrypto::checkKeyLength(bool ok, const char* warning)
{
    // A wrong length only leaves a text in errorMessage_ and does not stop selection.
    if (!ok) errorMessage_ = warning;
}

bool StreamCrypto::modeAccepted(bool withText)
{
    // Any mode above OFB_OR_CBC fails; the text is set only when withText is true.
    if (static_cast<uint32_t>(mode_) <= OFB_OR_CBC) return true;
    if (withText) errorMessage_ = "bad value of cipherMode";
    state_ = FAILED;
    return false;
}

namespace {

// The cipher of a family by mode: ECB, CBC, CFB, OFB (OFB_OR_CBC is OFB).
const EVP_CIPHER* byMode(StreamCrypto::CipherMode mode, const EVP_CIPHER* ecb, const EVP_CIPHER* cbc,
                         const EVP_CIPHER* cfb, const EVP_CIPHER* ofb)
{
    switch (mode) {
    case StreamCrypto::ECB:
        return ecb;
    case StreamCrypto::CBC:
        return cbc;
    case StreamCrypto::CFB:
        return cfb;
    default:
        return ofb;
    }
}

} // namespace

const EVP_CIPHER* StreamCrypto::getDESCipher()
{
    checkKeyLength(keyLength_ == 8, "bad key length, must be 8 bytes");
    // DES and both triple-DES forms fail a bad mode without a message.
    if (!modeAccepted(false)) return nullptr;
    return byMode(mode_, EVP_des_ecb(), EVP_des_cbc(), EVP_des_cfb64(), EVP_des_ofb());
}

const EVP_CIPHER* StreamCrypto::getDES3Cipher()
{
    checkKeyLength(keyLength_ == 24, "bad key length, must be 24 bytes (3 keys each 8 bytes)");
    if (!modeAccepted(false)) return nullptr;
    return byMode(mode_, EVP_des_ede3(), EVP_des_ede3_cbc(), EVP_des_ede3_cfb64(), EVP_des_ede3_ofb());
}

const EVP_CIPHER* StreamCrypto::getDES2Cipher()
{
    checkKeyLength(keyLength_ == 16, "bad key length, must be 16 bytes (2 keys each 8 bytes)");
    if (!modeAccepted(false)) return nullptr;
    return byMode(mode_, EVP_des_ede(), EVP_des_ede_cbc(), EVP_des_ede_cfb64(), EVP_des_ede_ofb());
}

const EVP_CIPHER* StreamCrypto::getIDEACipher()
{
    errorMessage_ = "this version (of OpenSSL) is not compiled with support of IDEA cipher";
    state_ = FAILED;
    return nullptr;
}

const EVP_CIPHER* StreamCrypto::getRC2Cipher()
{
    checkKeyLength(keyLength_ >= 5 && keyLength_ <= 16, "bad key length, must be between 5 and 16 bytes");
    if (!modeAccepted(true)) return nullptr;
    return byMode(mode_, EVP_rc2_ecb(), EVP_rc2_cbc(), EVP_rc2_cfb64(), EVP_rc2_ofb());
}

const EVP_CIPHER* StreamCrypto::getBlowfishCipher()
{
    checkKeyLength(keyLength_ >= 8 && keyLength_ <= 56, "bad key length, must be between 16 and 56 bytes");
    if (!modeAccepted(true)) return nullptr;
    return byMode(mode_, EVP_bf_ecb(), EVP_bf_cbc(), EVP_bf_cfb64(), EVP_bf_ofb());
}

const EVP_CIPHER* StreamCrypto::getCAST5Cipher()
{
    checkKeyLength(keyLength_ == 8, "bad key length, must be 8 bytes");
    if (!modeAccepted(true)) return nullptr;
    return byMode(mode_, EVP_cast5_ecb(), EVP_cast5_cbc(), EVP_cast5_cfb64(), EVP_cast5_ofb());
}

const EVP_CIPHER* StreamCrypto::getDESXCipher()
{
    // DESX has only a CBC cipher, so OFB_OR_CBC maps to CBC here, unlike in byMode.
    if (mode_ == CBC || mode_ == OFB_OR_CBC) return EVP_desx_cbc();
    errorMessage_ = "The DESX cipher can be used only in cbc mode";
    state_ = FAILED;
    return nullptr;
}

const EVP_CIPHER* StreamCrypto::getRC5Cipher()
{
    errorMessage_ = "this version (of OpenSSL) is not compiled with support of RC5 cipher";
    state_ = FAILED;
    return nullptr;
}

const EVP_CIPHER* StreamCrypto::getAESCipher()
{
    checkKeyLength(keyLength_ == 16 || keyLength_ == 24 || keyLength_ == 32,
                   "bad key length, must be 16, 24 or 32  bytes");
    if (!modeAccepted(true)) return nullptr;
    // The key length also picks the AES size: 24 gives AES-192, 16 gives AES-128, and any other
    // length AES-256.
    if (keyLength_ == 24)
        return byMode(mode_, EVP_aes_192_ecb(), EVP_aes_192_cbc(), EVP_aes_192_cfb128(), EVP_aes_192_ofb());
    if (keyLength_ == 16)
        return byMode(mode_, EVP_aes_128_ecb(), EVP_aes_128_cbc(), EVP_aes_128_cfb128(), EVP_aes_128_ofb());
    return byMode(mode_, EVP_aes_256_ecb(), EVP_aes_256_cbc(), EVP_aes_256_cfb128(), EVP_aes_256_ofb());
}

// ---- StreamCrypto: initialisation and ciphering ----------------------------------------------

void StreamCrypto::failWithOpenSslError(const char* message)
{
    errorMessage_ = message;
    // setState moves this thread's OpenSSL errors into the SslErrHandler list.
    setState(OPENSSL_ERROR);
}

void StreamCrypto::initialise()
{
    // A fresh context every time, which also lets a finished stream restart under the same key and
    // IV.
    fini();

    const int cipherIvLength = EVP_CIPHER_get_iv_length(fetchedCipher_);
    const unsigned char* givenIv = iv_;
    int ivLength = ivLength_;
    // A Blowfish CFB stream without an IV gets the fixed default IV.
    if ((givenIv == nullptr || ivLength <= 0) && cipher_ == BLOWFISH && mode_ == CFB) {
        givenIv = kDefaultBlowfishCfbIv;
        ivLength = sizeof kDefaultBlowfishCfbIv;
    }
    const bool haveIv = givenIv != nullptr && ivLength > 0;
    if (haveIv) {
        // Zero-padded to the cipher's IV length, so that a short IV is never read past.
        if (!ivCopy_.empty()) OPENSSL_cleanse(ivCopy_.data(), ivCopy_.size());
        // Example: a 4-byte IV for a cipher with an 8-byte IV becomes 8 bytes, the last 4 zero; a
        // longer IV is kept whole.
        ivCopy_.assign(std::max(ivLength, cipherIvLength), 0);
        std::memcpy(ivCopy_.data(), givenIv, ivLength);
    }

    // Set before the checks below, so any failure there overrides it.
    state_ = READY;
    context_ = EVP_CIPHER_CTX_new();
    if (context_ == nullptr) {
        failWithOpenSslError("Error EVP_CipherInit_ex(...)");
        return;
    }
    // Only a non-positive length fails here; a wrong positive length is left for OpenSSL to
    // refuse.
    if (keyLength_ <= 0) {
        errorMessage_ = "Bad key length. Key must be minimally 1 character long";
        state_ = FAILED;
        return;
    }

    // The context is keyed at the cipher's default key length, and the requested length is set
    // afterwards: fixed-length ciphers refuse any other length there, while the variable-length
    // ones (RC2, Blowfish, CAST5) stay keyed with the first 16 key bytes, as stored data
    // expects. The key is copied and zero-padded to that length so a short key is never read
    // past.
    const int cipherKeyLength = EVP_CIPHER_get_key_length(fetchedCipher_);
    // Example: with a cipher key length of 16, a 40-byte key gives its first 16 bytes and a 5-byte
    // key gives 5 bytes plus 11 zeros.
    std::vector<unsigned char> key(std::max(cipherKeyLength, 1), 0);
    if (key_ != nullptr) std::memcpy(key.data(), key_, std::min(keyLength_, cipherKeyLength));
    const unsigned char* iv = haveIv ? ivCopy_.data() : nullptr;
    if (EVP_CipherInit_ex(context_, fetchedCipher_, nullptr, key.data(), iv, direction_) != 1) {
        failWithOpenSslError("Error EVP_CipherInit_ex(...)");
    } else {
        // From here getBlockSize asks the context instead of the cipher.
        contextInitialised_ = true;
        // OpenSSL 3 drops the key schedule of a variable-length cipher when its length changes;
        // the cipher is keyed again at its default length to keep the old keying.
        if (EVP_CIPHER_CTX_set_key_length(context_, keyLength_) != 1 ||
            (EVP_CIPHER_CTX_get_key_length(context_) != cipherKeyLength &&
             (EVP_CIPHER_CTX_set_key_length(context_, cipherKeyLength) != 1 ||
              EVP_CipherInit_ex(context_, nullptr, nullptr, key.data(), iv, direction_) != 1)))
            failWithOpenSslError("Error setting key length\n");
    }
    // The local key copy is wiped on every path that reaches keying.
    OPENSSL_cleanse(key.data(), key.size());
}

void StreamCrypto::fini()
{
    if (context_ != nullptr) EVP_CIPHER_CTX_free(context_);
    context_ = nullptr;
    contextInitialised_ = false;
    // Stays IDLE until initialise or the constructor sets READY.
    state_ = IDLE;
}

int StreamCrypto::cipherData(const unsigned char* in, unsigned long n, unsigned char* out,
                             unsigned long& outLength)
{
    // Once the iostream state has failed, the crypto state is FAILED too.
    if (fail()) {
        state_ = FAILED;
        return 0;
    }
    // Writing after finish rekeys, so the next bytes start a new message under the same key and
    // IV.
    if (state_ == FINISHED) initialise(); // a new message under the same key and IV
    if (state_ != READY && state_ != RUNNING) return 0;
    outLength = 0;
    // Empty input counts as success but leaves the state unchanged.
    if (in == nullptr || n == 0 || out == nullptr) return 1;

    unsigned long produced = 0;
    for (unsigned long done = 0; done < n;) {
        // EVP_CipherUpdate takes an int count, so input over INT_MAX goes in INT_MAX-sized chunks
        // into an output sized by the caller.
        const int chunk = static_cast<int>(std::min<unsigned long>(n - done, INT_MAX));
        int length = 0;
        if (EVP_CipherUpdate(context_, out + produced, &length, in + done, chunk) != 1) {
            failWithOpenSslError("Error ciphering data");
            return 0;
        }
        done += static_cast<unsigned long>(chunk);
        produced += static_cast<unsigned long>(length);
    }
    state_ = RUNNING;
    outLength = produced;
    return 1;
}

int StreamCrypto::cipherFinal(unsigned char* out, unsigned long& outLength)
{
    outLength = 0;
    // Only a RUNNING stream can be finished; any other state gives 0.
    if (state_ != RUNNING) return 0;
    int length = 0;
    if (EVP_CipherFinal_ex(context_, out, &length) != 1) {
        failWithOpenSslError("Error final ciphering data");
        return 0;
    }
    // FINISHED makes the next cipherData rekey the context.
    state_ = FINISHED;
    outLength = static_cast<unsigned long>(length);
    return 1;
}

// ---- StreamCrypto: public operations ---------------------------------------------------------

void StreamCrypto::finish()
{
    if (fail()) state_ = FAILED;
    // An unkeyed or failed stream is left as it is.
    if (state_ == IDLE || state_ == FAILED) return;
    if (!buffer_.done()) {
        errorMessage_ = "Error calling done() of rdbuf";
        state_ = FAILED;
    } else {
        state_ = FINISHED;
    }
}

std::string StreamCrypto::get()
{
    return buffer_.get();
}

void StreamCrypto::setOut(std::ostream* out)
{
    // The out stream may be set when none is set, set again to the same stream, or changed after a
    // finished message; changing it mid-message fails the stream.
    if (out_ == nullptr || out_ == out || state_ == FINISHED) {
        out_ = out;
        return;
    }
    errorMessage_ = "Cannot set out stream to new value when old value is already set";
    state_ = FAILED;
}

StreamCrypto::State StreamCrypto::getState()
{
    // Stream failures are folded into state_ each time the state is read.
    if (fail()) state_ = FAILED;
    return state_;
}

bool StreamCrypto::isOk()
{
    const State state = getState();
    return state == READY || state == RUNNING || state == FINISHED;
}

void StreamCrypto::setState(State state)
{
    state_ = state;
    // Only OPENSSL_ERROR pulls the thread's OpenSSL queue into the handler.
    if (state == OPENSSL_ERROR) errHandler().checkForError();
}

int StreamCrypto::getBlockSize() const
{
    // Before the context is keyed, the fetched cipher's block size is used; with no cipher either,
    // 0.
    if (context_ != nullptr && contextInitialised_) return EVP_CIPHER_CTX_get_block_size(context_);
    return fetchedCipher_ != nullptr ? EVP_CIPHER_get_block_size(fetchedCipher_) : 0;
}

// ---- desDecode -------------------------------------------------------------------------------

void desDecode(const std::string& input, std::string& output, const std::string& key)
{
    output.clear();
    // The key length must fit the constructor's int.
    if (key.size() > static_cast<size_t>(INT_MAX)) return;
    StreamCrypto stream(reinterpret_cast<const unsigned char*>(key.data()), static_cast<int>(key.size()),
                        nullptr, 0, StreamCrypto::DES, StreamCrypto::ECB, StreamCrypto::DECRYPT, false);
    const StreamCrypto::State state = stream.getState();
    if (state == StreamCrypto::IDLE || state == StreamCrypto::FAILED) return;
    // The input is written whole and finished before the result is taken, so the final block is
    // processed too.
    stream.write(input.data(), static_cast<std::streamsize>(input.size()));
    stream.finish();
    // No out stream is set, so the result stays in the buffer for get().
    output = stream.get();
}

void desDecode(const char* input, size_t inputLength, char* output, size_t outputSize, const char* key,
               size_t keyLength)
{
    if (output == nullptr || outputSize == 0) return;
    std::string decoded;
    // A null input or key counts as empty.
    desDecode(std::string(input != nullptr ? input : "", input != nullptr ? inputLength : 0), decoded,
              std::string(key != nullptr ? key : "", key != nullptr ? keyLength : 0));
    // Example: 10 decoded bytes with outputSize 8 copy 7 bytes plus the terminator.
    const size_t n = std::min(decoded.size(), outputSize - 1);
    std::memcpy(output, decoded.data(), n);
    output[n] = '\0';
    // The intermediate plain text is wiped; only the caller's buffer keeps a copy.
    OPENSSL_cleanse(decoded.data(), decoded.size());
}

} // namespace zanto::crypto
