// Enciphers or deciphers a byte stream with one of OpenSSL's symmetric ciphers. The caller
// writes plaintext (or ciphertext) into the stream and takes the result from get(), from the
// stream's input side, or from an attached output stream. Nothing throws: the outcome is read
// from getState() and getErrorMessage(), OpenSSL's reasons from the thread's SslErrHandler.
// The key and IV are borrowed and read again at every (re)initialisation, so they must
// outlive the stream. A stream belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <streambuf>
#include <string>
#include <vector>

typedef struct evp_cipher_st EVP_CIPHER;
typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace zanto::crypto {

class StreamCrypto;

// The stream buffer of StreamCrypto: written bytes collect in a 512-byte input area and are
// ciphered when it overflows or at a flush; ciphered bytes wait in a growing output area,
// which is also the stream's get area.
class StreamCryptoBuffer : public std::streambuf {
public:
    StreamCryptoBuffer();
    ~StreamCryptoBuffer() override;
    StreamCryptoBuffer(const StreamCryptoBuffer&) = delete;
    StreamCryptoBuffer& operator=(const StreamCryptoBuffer&) = delete;

    void setStream(StreamCrypto* owner) { owner_ = owner; }
    // Ciphers what is pending, produces the final block and hands the output on.
    bool done();
    // The ciphered bytes not read yet; empties the output area.
    std::string get();

protected:
    int sync() override;
    int_type overflow(int_type c) override;

    // Appends n ciphered bytes to the output area, compacting or growing it when needed.
    virtual int storeToGetBuffer(const char* bytes, unsigned long n);
    // Ciphers the pending input into the output area; false when the cipher refused it.
    virtual bool cipherData();

private:
    static constexpr size_t kInputSize = 512;

    // Hands the unread output to the owner's attached stream, if any; false when that
    // stream failed to take it (the bytes then stay here).
    bool flushOut();

    StreamCrypto* owner_ = nullptr;
    std::unique_ptr<char[]> input_;
    std::unique_ptr<char[]> output_;
    size_t outputCapacity_;
};

class StreamCrypto : public std::iostream {
public:
    enum Cipher : int32_t {
        DES = 0,
        DES3 = 1,
        DES2 = 2,
        IDEA = 3,
        RC2 = 4,
        BLOWFISH = 5,
        CAST5 = 6,
        DESX = 7,
        RC5 = 8,
        AES = 9,
    };
    // OFB_OR_CBC: OFB for every cipher but DESX, for which it is CBC.
    enum CipherMode : int32_t { ECB = 0, CBC = 1, CFB = 2, OFB = 3, OFB_OR_CBC = 4 };
    enum EncDec : int32_t { DECRYPT = 0, ENCRYPT = 1 };
    enum State : int32_t {
        IDLE = 0,          // no cipher context
        READY = 1,         // context initialised, nothing ciphered yet
        RUNNING = 2,       // at least one update done
        FINISHED = 4,      // final block produced
        FAILED = 5,        // bad parameters, failed finish, or the stream's failure flags
        OPENSSL_ERROR = 6, // an OpenSSL call failed; its errors are in the SslErrHandler
    };

    // shortKeyFlag concerns Blowfish in ECB mode only: keys shorter than 16 bytes (8 with the
    // flag) are zero-padded to 16 bytes.
    StreamCrypto(const unsigned char* key, int keyLength, const unsigned char* iv, int ivLength,
                 Cipher cipher, CipherMode mode, EncDec direction, bool shortKeyFlag);
    virtual ~StreamCrypto();
    StreamCrypto(const StreamCrypto&) = delete;
    StreamCrypto& operator=(const StreamCrypto&) = delete;

    // Ciphers what is pending and produces the final block (with PKCS#7 padding in ECB and
    // CBC mode). Writing after finish() starts a new message under the same key and IV.
    void finish();
    // The ciphered bytes collected so far; empties the output area.
    std::string get();
    // Attaches the stream that receives the ciphered bytes at every flush and at finish().
    // Replacing an attached stream is allowed only after finish().
    void setOut(std::ostream* out);

    State getState();
    bool isOk();
    std::string getErrorMessage() const { return errorMessage_; }
    // OPENSSL_ERROR also moves the thread's pending OpenSSL errors into the SslErrHandler.
    void setState(State state);
    int getBlockSize() const;
    // Frees the cipher context; state IDLE.
    void fini();

    // The OpenSSL cipher for this stream's key length and mode, or null (state FAILED).
    const EVP_CIPHER* getDESCipher();
    const EVP_CIPHER* getDES3Cipher();
    const EVP_CIPHER* getDES2Cipher();
    const EVP_CIPHER* getIDEACipher();
    const EVP_CIPHER* getRC2Cipher();
    const EVP_CIPHER* getBlowfishCipher();
    const EVP_CIPHER* getCAST5Cipher();
    const EVP_CIPHER* getDESXCipher();
    const EVP_CIPHER* getRC5Cipher();
    const EVP_CIPHER* getAESCipher();

    // One update over n input bytes into out (room for n plus one block). Returns 1 on
    // success with the produced length in outLength, 0 on failure.
    int cipherData(const unsigned char* in, unsigned long n, unsigned char* out, unsigned long& outLength);
    // The final block into out (room for one block); works only after an update.
    int cipherFinal(unsigned char* out, unsigned long& outLength);

private:
    friend class StreamCryptoBuffer;

    const EVP_CIPHER* selectCipher();
    // Checks the key length of a fixed-length cipher or of a range; a failed check leaves
    // only a warning in the error message.
    void checkKeyLength(bool ok, const char* warning);
    bool modeAccepted(bool withText);
    void initialise();
    void failWithOpenSslError(const char* message);

    Cipher cipher_;
    CipherMode mode_;
    EncDec direction_;
    State state_ = IDLE;
    std::string errorMessage_;
    std::ostream* out_ = nullptr;

    EVP_CIPHER_CTX* context_ = nullptr;
    bool contextInitialised_ = false;
    EVP_CIPHER* fetchedCipher_ = nullptr;

    const unsigned char* key_;
    int keyLength_;
    std::unique_ptr<unsigned char[]> ownedKey_; // zero-padded Blowfish ECB short key
    const unsigned char* iv_;
    int ivLength_;
    std::vector<unsigned char> ivCopy_;

    StreamCryptoBuffer buffer_;
};

// One-shot DES ECB decryption without IV. The output is empty when the key is not 8 bytes
// long or the input does not decrypt.
void desDecode(const std::string& input, std::string& output, const std::string& key);
// The same into a caller's buffer: at most outputSize - 1 bytes and a terminating NUL.
void desDecode(const char* input, size_t inputLength, char* output, size_t outputSize, const char* key,
               size_t keyLength);

} // namespace zanto::crypto
