/*
 * Tests StreamCrypto mostly by comparing its output with what the openssl command-line tool
 * produces for the same raw key, IV and data, over a table of cipher, mode and key-length
 * pairings. runCipher performs one whole message (construct, write, finish, collect), and
 * opensslEnc runs `openssl enc` through runCommand. Other tests check states and error messages
 * for refused parameters, how input is cut into 512-byte updates, restarting after finish(),
 * attached output streams and the desDecode helpers. takeThreadErrors reads the thread's
 * SslErrHandler text; tests call it before a case to discard older errors and after one to check
 * or print them.
 */
#include "utils/crypto/stream_crypto.h"

#include "utils/crypto/ssl_err_handler.h"
#include "utils/thread/singleton.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <sstream>

using zanto::crypto::StreamCrypto;
using zt::test::randomBytes;
using zt::test::runCommand;
using zt::test::toHex;

namespace {

// Returns the text the thread's SslErrHandler singleton holds for the last OpenSSL errors.
std::string takeThreadErrors()
{
    std::string text;
    zanto::utils::SingletonFactory<zanto::ssl::SslErrHandler>::getInstance()->getLastError(text);
    return text;
}

// Everything one finished run leaves behind: its state, the ciphered bytes from get() and the
// error message.
struct Outcome {
    StreamCrypto::State state;
    std::string output;
    std::string message;
};

// One complete message through a fresh stream: a single write, then finish(). An empty iv string
// becomes a null IV with length 0, so the stream's own rule for a missing IV applies. No output
// stream is attached, so the result comes from get().
Outcome runCipher(const std::string& key, const std::string& iv, StreamCrypto::Cipher cipher,
                  StreamCrypto::CipherMode mode, StreamCrypto::EncDec direction, const std::string& input,
                  bool shortKeyFlag = false)
{
    // The stream borrows the key and IV bytes; the caller's strings outlive it because the stream
    // is local to this call.
    StreamCrypto stream(reinterpret_cast<const unsigned char*>(key.data()), static_cast<int>(key.size()),
                        iv.empty() ? nullptr : reinterpret_cast<const unsigned char*>(iv.data()),
                        static_cast<int>(iv.size()), cipher, mode, direction, shortKeyFlag);
    stream.write(input.data(), static_cast<std::streamsize>(input.size()));
    stream.finish();
    // A braced list is evaluated left to right, so the state is read before get() empties the
    // output area.
    return {stream.getState(), stream.get(), stream.getErrorMessage()};
}

// openssl enc with both providers, raw key and IV, no salt.
std::string opensslEnc(const std::string& name, const std::string& key, const std::string& iv,
                       const std::string& input, bool decrypt = false)
{
    // The legacy provider holds older ciphers such as DES, RC2, Blowfish and CAST5, and default
    // holds AES; loading both lets one command line serve every table entry. -K passes the key as
    // hex with no password derivation or salt.
    std::vector<std::string> argv{"openssl",   "enc",      decrypt ? "-d" : "-e",
                                  "-provider", "legacy",   "-provider",
                                  "default",   "-" + name, "-K",
                                  toHex(key)};
    // ECB cases have no IV, so -iv is left out for them.
    if (!iv.empty()) {
        argv.push_back("-iv");
        argv.push_back(toHex(iv));
    }
    // A non-zero exit code is reported together with stderr, but the output is still returned, so
    // the comparison that follows fails instead of the test stopping here.
    const auto result = runCommand(argv, input);
    EXPECT_EQ(result.exitCode, 0) << name << ": " << result.err;
    return result.out;
}

// One cipher and mode of StreamCrypto paired with the openssl enc name that should produce the
// same bytes. For short or over-long keys the table relies on openssl enc zero-padding a short -K
// and ignoring bytes beyond the cipher's default key length. OFB_OR_CBC maps to des-ofb for DES
// but to desx, a CBC cipher, for DESX.
struct KnownAnswerCase {
    StreamCrypto::Cipher cipher;
    StreamCrypto::CipherMode mode;
    const char* opensslName;
    size_t keyLength;
    size_t ivLength; // 0 for ECB
};

const KnownAnswerCase knownAnswerCases[] = {
    {StreamCrypto::DES, StreamCrypto::ECB, "des-ecb", 8, 0},
    {StreamCrypto::DES, StreamCrypto::CBC, "des-cbc", 8, 8},
    {StreamCrypto::DES, StreamCrypto::CFB, "des-cfb", 8, 8},
    {StreamCrypto::DES, StreamCrypto::OFB, "des-ofb", 8, 8},
    {StreamCrypto::DES, StreamCrypto::OFB_OR_CBC, "des-ofb", 8, 8},
    {StreamCrypto::DES3, StreamCrypto::ECB, "des-ede3", 24, 0},
    {StreamCrypto::DES3, StreamCrypto::CBC, "des-ede3-cbc", 24, 8},
    {StreamCrypto::DES3, StreamCrypto::CFB, "des-ede3-cfb", 24, 8},
    {StreamCrypto::DES3, StreamCrypto::OFB, "des-ede3-ofb", 24, 8},
    {StreamCrypto::DES2, StreamCrypto::ECB, "des-ede", 16, 0},
    {StreamCrypto::DES2, StreamCrypto::CBC, "des-ede-cbc", 16, 8},
    {StreamCrypto::DES2, StreamCrypto::CFB, "des-ede-cfb", 16, 8},
    {StreamCrypto::DES2, StreamCrypto::OFB, "des-ede-ofb", 16, 8},
    {StreamCrypto::RC2, StreamCrypto::ECB, "rc2-ecb", 16, 0},
    {StreamCrypto::RC2, StreamCrypto::CBC, "rc2-cbc", 16, 8},
    {StreamCrypto::RC2, StreamCrypto::CFB, "rc2-cfb", 16, 8},
    {StreamCrypto::RC2, StreamCrypto::OFB, "rc2-ofb", 16, 8},
    {StreamCrypto::RC2, StreamCrypto::CBC, "rc2-cbc", 5, 8}, // short key: zero-padded to 16
    {StreamCrypto::BLOWFISH, StreamCrypto::ECB, "bf-ecb", 16, 0},
    {StreamCrypto::BLOWFISH, StreamCrypto::ECB, "bf-ecb", 5, 0}, // short ECB key: zero-padded
    {StreamCrypto::BLOWFISH, StreamCrypto::CBC, "bf-cbc", 16, 8},
    {StreamCrypto::BLOWFISH, StreamCrypto::CBC, "bf-cbc", 32, 8}, // old keying: first 16 bytes
    {StreamCrypto::BLOWFISH, StreamCrypto::CFB, "bf-cfb", 16, 8},
    {StreamCrypto::BLOWFISH, StreamCrypto::CFB, "bf-cfb", 56, 8},
    {StreamCrypto::BLOWFISH, StreamCrypto::OFB, "bf-ofb", 16, 8},
    {StreamCrypto::CAST5, StreamCrypto::ECB, "cast5-ecb", 8, 0}, // 8 bytes: zero-padded to 16
    {StreamCrypto::CAST5, StreamCrypto::CBC, "cast5-cbc", 16, 8},
    {StreamCrypto::CAST5, StreamCrypto::CFB, "cast5-cfb", 16, 8},
    {StreamCrypto::CAST5, StreamCrypto::OFB, "cast5-ofb", 16, 8},
    {StreamCrypto::DESX, StreamCrypto::CBC, "desx", 24, 8},
    {StreamCrypto::DESX, StreamCrypto::OFB_OR_CBC, "desx", 24, 8},
    {StreamCrypto::AES, StreamCrypto::ECB, "aes-128-ecb", 16, 0},
    {StreamCrypto::AES, StreamCrypto::CBC, "aes-128-cbc", 16, 16},
    {StreamCrypto::AES, StreamCrypto::CFB, "aes-128-cfb", 16, 16},
    {StreamCrypto::AES, StreamCrypto::OFB, "aes-128-ofb", 16, 16},
    {StreamCrypto::AES, StreamCrypto::ECB, "aes-192-ecb", 24, 0},
    {StreamCrypto::AES, StreamCrypto::CBC, "aes-192-cbc", 24, 16},
    {StreamCrypto::AES, StreamCrypto::CFB, "aes-192-cfb", 24, 16},
    {StreamCrypto::AES, StreamCrypto::OFB, "aes-192-ofb", 24, 16},
    {StreamCrypto::AES, StreamCrypto::ECB, "aes-256-ecb", 32, 0},
    {StreamCrypto::AES, StreamCrypto::CBC, "aes-256-cbc", 32, 16},
    {StreamCrypto::AES, StreamCrypto::CFB, "aes-256-cfb", 32, 16},
    {StreamCrypto::AES, StreamCrypto::OFB, "aes-256-ofb", 32, 16},
};

} // namespace

TEST(StreamCrypto, KnownAnswersAgainstOpenSslEnc)
{
    // A fixed seed makes keys, IVs and plaintexts the same on every run, so a failure can be
    // reproduced.
    std::mt19937 rng(20240611);
    for (const auto& c : knownAnswerCases) {
        // Key and IV are drawn once per table entry and reused for every plaintext length.
        const std::string key = randomBytes<std::string>(c.keyLength, rng);
        const std::string iv = randomBytes<std::string>(c.ivLength, rng);
        // The lengths probe the 512-byte input area: 511 stays below it, 512 fills it without
        // overflowing, 513 forces one overflow and 1500 two. 1, 8 and 16 sit below, at and just
        // past one 8- or 16-byte block.
        for (size_t length : {1, 8, 16, 511, 512, 513, 1500}) {
            SCOPED_TRACE(std::string(c.opensslName) + " key " + std::to_string(c.keyLength) + " length " +
                         std::to_string(length));
            const std::string plain = randomBytes<std::string>(length, rng);
            const Outcome encrypted = runCipher(key, iv, c.cipher, c.mode, StreamCrypto::ENCRYPT, plain);
            // An ASSERT inside the loop ends the whole test, printing the stream's message and the
            // thread's OpenSSL errors.
            ASSERT_EQ(encrypted.state, StreamCrypto::FINISHED) << encrypted.message << takeThreadErrors();
            // Comparing hex strings makes a mismatch readable instead of printing raw bytes.
            EXPECT_EQ(toHex(encrypted.output), toHex(opensslEnc(c.opensslName, key, iv, plain)));

            const Outcome decrypted =
                runCipher(key, iv, c.cipher, c.mode, StreamCrypto::DECRYPT, encrypted.output);
            ASSERT_EQ(decrypted.state, StreamCrypto::FINISHED) << decrypted.message;
            // EXPECT_TRUE on the comparison avoids dumping binary plaintext when it fails.
            EXPECT_TRUE(decrypted.output == plain);
        }
    }
}

// The reverse direction: openssl encrypts and the stream decrypts. 777 bytes is not a multiple of
// 8 or 16, so in ECB and CBC the stream must strip a partial-block padding.
TEST(StreamCrypto, DecryptsWhatOpenSslEncrypted)
{
    std::mt19937 rng(99);
    const std::string plain = randomBytes<std::string>(777, rng);
    for (const auto& c : knownAnswerCases) {
        const std::string key = randomBytes<std::string>(c.keyLength, rng);
        const std::string iv = randomBytes<std::string>(c.ivLength, rng);
        const Outcome decrypted = runCipher(key, iv, c.cipher, c.mode, StreamCrypto::DECRYPT,
                                            opensslEnc(c.opensslName, key, iv, plain));
        EXPECT_EQ(decrypted.state, StreamCrypto::FINISHED)
            << c.opensslName << " key " << c.keyLength << ": " << decrypted.message << takeThreadErrors();
        EXPECT_TRUE(decrypted.output == plain) << c.opensslName << " key " << c.keyLength;
    }
}

// For Blowfish, RC2 and CAST5 in CBC mode, keys of 20, 32 and 60 bytes must give the same
// ciphertext as their first 16 bytes alone; 60 exceeds the Blowfish range but only brings a
// warning.
TEST(StreamCrypto, VariableLengthCiphersAreKeyedWithTheFirstSixteenBytes)
{
    std::mt19937 rng(5);
    const std::string key60 = randomBytes<std::string>(60, rng);
    const std::string iv = randomBytes<std::string>(8, rng);
    const std::string plain = "the same message under keys sharing their first 16 bytes";
    for (auto cipher : {StreamCrypto::BLOWFISH, StreamCrypto::RC2, StreamCrypto::CAST5}) {
        const Outcome first16 =
            runCipher(key60.substr(0, 16), iv, cipher, StreamCrypto::CBC, StreamCrypto::ENCRYPT, plain);
        ASSERT_EQ(first16.state, StreamCrypto::FINISHED);
        for (size_t length : {20, 32, 60}) {
            const Outcome longer = runCipher(key60.substr(0, length), iv, cipher, StreamCrypto::CBC,
                                             StreamCrypto::ENCRYPT, plain);
            EXPECT_EQ(longer.state, StreamCrypto::FINISHED) << cipher << "/" << length;
            EXPECT_EQ(longer.output, first16.output) << cipher << "/" << length;
        }
    }
}

// Variable-length ciphers with a key out of range stay READY and only carry a warning message. A
// wrong length for a fixed-length cipher, or an unknown cipher value such as 42, makes OpenSSL
// refuse the key length (OPENSSL_ERROR). A zero-length key is refused before OpenSSL is called
// (FAILED).
TEST(StreamCrypto, KeyLengthWarningsAndChecks)
{
    struct Case {
        StreamCrypto::Cipher cipher;
        size_t keyLength;
        StreamCrypto::State state;
        const char* message;
    };
    const Case cases[] = {
        {StreamCrypto::BLOWFISH, 20, StreamCrypto::READY, ""},
        {StreamCrypto::BLOWFISH, 60, StreamCrypto::READY, "bad key length, must be between 16 and 56 bytes"},
        {StreamCrypto::RC2, 4, StreamCrypto::READY, "bad key length, must be between 5 and 16 bytes"},
        {StreamCrypto::CAST5, 16, StreamCrypto::READY, "bad key length, must be 8 bytes"},
        {StreamCrypto::DES, 7, StreamCrypto::OPENSSL_ERROR, "Error setting key length\n"},
        {StreamCrypto::DES2, 24, StreamCrypto::OPENSSL_ERROR, "Error setting key length\n"},
        {StreamCrypto::DES3, 16, StreamCrypto::OPENSSL_ERROR, "Error setting key length\n"},
        {StreamCrypto::AES, 20, StreamCrypto::OPENSSL_ERROR, "Error setting key length\n"},
        {StreamCrypto::DESX, 8, StreamCrypto::OPENSSL_ERROR, "Error setting key length\n"},
        {StreamCrypto::AES, 0, StreamCrypto::FAILED,
         "Bad key length. Key must be minimally 1 character long"},
        {static_cast<StreamCrypto::Cipher>(42), 8, StreamCrypto::OPENSSL_ERROR, "Error setting key length\n"},
    };
    // One 64-byte key buffer serves every case, since each passes only its first keyLength bytes.
    // The 16-byte IV covers both block sizes.
    const std::string key(64, 'k');
    const std::string iv(16, 'i');
    for (const auto& c : cases) {
        // Discards errors left by earlier cases, so the check after construction sees only this
        // case's errors.
        takeThreadErrors();
        StreamCrypto stream(reinterpret_cast<const unsigned char*>(key.data()), static_cast<int>(c.keyLength),
                            reinterpret_cast<const unsigned char*>(iv.data()), 16, c.cipher,
                            StreamCrypto::CBC, StreamCrypto::ENCRYPT, false);
        EXPECT_EQ(stream.getState(), c.state) << c.cipher << "/" << c.keyLength;
        EXPECT_EQ(stream.getErrorMessage(), c.message) << c.cipher << "/" << c.keyLength;
        const std::string errors = takeThreadErrors();
        // OpenSSL errors must be present for OPENSSL_ERROR cases and absent otherwise.
        EXPECT_EQ(errors.empty(), c.state != StreamCrypto::OPENSSL_ERROR) << errors;
    }
}

// IDEA and RC5 are refused outright, DESX outside CBC and OFB_OR_CBC is refused, and mode values
// outside the enum are refused. For the DES family the message stays empty; for the others it
// names the bad mode. mode is an int so that such out-of-range values can be cast in.
TEST(StreamCrypto, RefusedCiphersAndModes)
{
    struct Case {
        StreamCrypto::Cipher cipher;
        int mode;
        const char* message;
    };
    const Case cases[] = {
        {StreamCrypto::IDEA, StreamCrypto::CBC,
         "this version (of OpenSSL) is not compiled with support of IDEA cipher"},
        {StreamCrypto::RC5, StreamCrypto::CBC,
         "this version (of OpenSSL) is not compiled with support of RC5 cipher"},
        {StreamCrypto::DESX, StreamCrypto::ECB, "The DESX cipher can be used only in cbc mode"},
        {StreamCrypto::DESX, StreamCrypto::OFB, "The DESX cipher can be used only in cbc mode"},
        {StreamCrypto::RC2, 5, "bad value of cipherMode"},
        {StreamCrypto::BLOWFISH, 5, "bad value of cipherMode"},
        {StreamCrypto::CAST5, 7, "bad value of cipherMode"},
        {StreamCrypto::AES, 5, "bad value of cipherMode"},
        {StreamCrypto::DES, 5, ""},
        {StreamCrypto::DES2, 5, ""},
        {StreamCrypto::DES3, -1, ""},
    };
    const std::string key(24, 'k');
    for (const auto& c : cases) {
        // Each key length is one the cipher accepts, so only the cipher or mode can cause the
        // failure.
        const size_t keyLength = c.cipher == StreamCrypto::DES3 || c.cipher == StreamCrypto::DESX ? 24
                                 : c.cipher == StreamCrypto::DES                                  ? 8
                                                                                                  : 16;
        StreamCrypto stream(reinterpret_cast<const unsigned char*>(key.data()), static_cast<int>(keyLength),
                            nullptr, 0, c.cipher, static_cast<StreamCrypto::CipherMode>(c.mode),
                            StreamCrypto::ENCRYPT, false);
        EXPECT_EQ(stream.getState(), StreamCrypto::FAILED) << c.cipher << "/" << c.mode;
        EXPECT_EQ(stream.getErrorMessage(), c.message) << c.cipher << "/" << c.mode;
        EXPECT_FALSE(stream.isOk());
        // A refused stream still accepts writes and finish() without output; get() returns
        // nothing.
        stream << "data";
        stream.finish();
        EXPECT_EQ(stream.get(), "");
    }
}

// A null IV must cipher like an all-zero IV of the cipher's block length: 16 bytes for AES-128-CBC
// and 8 for CAST5-OFB.
TEST(StreamCrypto, MissingIvMeansAllZeroIv)
{
    const std::string key(16, 'k');
    const std::string plain = "no initialisation vector given";
    for (auto [cipher, name] :
         {std::pair{StreamCrypto::AES, "aes-128-cbc"}, {StreamCrypto::CAST5, "cast5-ofb"}}) {
        const auto mode = cipher == StreamCrypto::AES ? StreamCrypto::CBC : StreamCrypto::OFB;
        const std::string zeroIv(cipher == StreamCrypto::AES ? 16 : 8, '\0');
        const Outcome outcome = runCipher(key, "", cipher, mode, StreamCrypto::ENCRYPT, plain);
        EXPECT_EQ(outcome.state, StreamCrypto::FINISHED);
        EXPECT_EQ(toHex(outcome.output), toHex(opensslEnc(name, key, zeroIv, plain))) << name;
    }
}

// The 4-byte IV "abcd" must act as "abcd" followed by 12 zero bytes, filling AES's 16-byte block.
TEST(StreamCrypto, ShortIvIsZeroPadded)
{
    const std::string key(16, 'k');
    const std::string plain = "an IV shorter than the cipher's";
    const Outcome outcome =
        runCipher(key, "abcd", StreamCrypto::AES, StreamCrypto::CBC, StreamCrypto::ENCRYPT, plain);
    EXPECT_EQ(outcome.state, StreamCrypto::FINISHED);
    EXPECT_EQ(toHex(outcome.output),
              toHex(opensslEnc("aes-128-cbc", key, std::string("abcd") + std::string(12, '\0'), plain)));
}

// Eight bytes are exactly one DES block, so PKCS#7 padding adds a whole second block (16 bytes in
// all). Decryption removes it again, giving back the 8 bytes.
TEST(StreamCrypto, DesEcbPadsAWholeBlockAndDecryptsBack)
{
    const std::string key = "8bytekey";
    const Outcome encrypted =
        runCipher(key, "", StreamCrypto::DES, StreamCrypto::ECB, StreamCrypto::ENCRYPT, "12345678");
    EXPECT_EQ(encrypted.state, StreamCrypto::FINISHED);
    ASSERT_EQ(encrypted.output.size(), 16u);
    const Outcome decrypted =
        runCipher(key, "", StreamCrypto::DES, StreamCrypto::ECB, StreamCrypto::DECRYPT, encrypted.output);
    EXPECT_EQ(decrypted.output, "12345678");
}

// With nothing written there was no update, and the final block needs one, so finish() fails:
// FAILED, the done() message and no output.
TEST(StreamCrypto, FinishWithoutDataFails)
{
    const Outcome outcome =
        runCipher("8bytekey", "", StreamCrypto::DES, StreamCrypto::ECB, StreamCrypto::ENCRYPT, "");
    EXPECT_EQ(outcome.state, StreamCrypto::FAILED);
    EXPECT_EQ(outcome.message, "Error calling done() of rdbuf");
    EXPECT_EQ(outcome.output, "");
}

// A Blowfish CFB stream, where output length equals input length, shows when updates happen.
TEST(StreamCrypto, InputIsCipheredInUpdatesOf512Bytes)
{
    const std::string key(16, 'k');
    const std::string iv(8, 'v');
    const std::string plain(1000, 'p');
    StreamCrypto stream(reinterpret_cast<const unsigned char*>(key.data()), 16,
                        reinterpret_cast<const unsigned char*>(iv.data()), 8, StreamCrypto::BLOWFISH,
                        StreamCrypto::CFB, StreamCrypto::ENCRYPT, false);
    // 512 bytes fill the input area without overflowing it, so nothing is ciphered yet and the
    // state stays READY.
    stream.write(plain.data(), 512);
    EXPECT_EQ(stream.get().size(), 0u);
    EXPECT_EQ(stream.getState(), StreamCrypto::READY);
    // The 513th byte overflows the full area: those 512 bytes are ciphered (RUNNING), and this
    // byte waits alone.
    stream.put(plain[512]);
    std::string output = stream.get();
    EXPECT_EQ(output.size(), 512u);
    EXPECT_EQ(stream.getState(), StreamCrypto::RUNNING);
    // The 487 further bytes join the one waiting, so finish() ciphers 488 bytes. The two pieces
    // together must equal openssl's result for all 1000.
    stream.write(plain.data() + 513, 487);
    stream.finish();
    const std::string rest = stream.get();
    EXPECT_EQ(rest.size(), 488u);
    EXPECT_EQ(toHex(output + rest), toHex(opensslEnc("bf-cfb", key, iv, plain)));
}

// After finish(), a write only fills the input area, so the state stays FINISHED until the next
// finish(). That finish() restarts under the same key and IV, so the same plaintext gives the same
// ciphertext.
TEST(StreamCrypto, WritingAfterFinishStartsANewMessage)
{
    const std::string key = "0123456789abcdef";
    const std::string iv = "initvect";
    StreamCrypto stream(reinterpret_cast<const unsigned char*>(key.data()), 16,
                        reinterpret_cast<const unsigned char*>(iv.data()), 8, StreamCrypto::BLOWFISH,
                        StreamCrypto::CBC, StreamCrypto::ENCRYPT, false);
    stream << "same plaintext";
    stream.finish();
    const std::string first = stream.get();
    stream << "same plaintext";
    EXPECT_EQ(stream.getState(), StreamCrypto::FINISHED) << "bytes wait in the input area";
    stream.finish();
    EXPECT_EQ(stream.getState(), StreamCrypto::FINISHED);
    EXPECT_EQ(stream.get(), first);
    EXPECT_EQ(first, opensslEnc("bf-cbc", key, iv, "same plaintext"));

    // A second finish() without new data has nothing to finish.
    stream.finish();
    EXPECT_EQ(stream.getState(), StreamCrypto::FAILED);
}

// "first block!" is 12 bytes, padded to two DES blocks (16 bytes). Flipping bits in the last byte
// garbles the padding of the final block. Decryption then fails at finish(), though the update has
// already produced the first block's 8 plaintext bytes. OpenSSL's "bad decrypt" reason lands in
// the thread's errors.
TEST(StreamCrypto, BadPaddingFailsAndKeepsTheBytesBeforeTheLastBlock)
{
    const std::string key = "8bytekey";
    const Outcome encrypted =
        runCipher(key, "", StreamCrypto::DES, StreamCrypto::ECB, StreamCrypto::ENCRYPT, "first block!");
    ASSERT_EQ(encrypted.output.size(), 16u);
    std::string tampered = encrypted.output;
    tampered[15] ^= 0x5a;
    takeThreadErrors();
    const Outcome decrypted =
        runCipher(key, "", StreamCrypto::DES, StreamCrypto::ECB, StreamCrypto::DECRYPT, tampered);
    EXPECT_EQ(decrypted.state, StreamCrypto::FAILED);
    EXPECT_EQ(decrypted.message, "Error calling done() of rdbuf");
    EXPECT_EQ(decrypted.output, "first bl");
    EXPECT_NE(takeThreadErrors().find("bad decrypt"), std::string::npos);
}

// AES refuses a 20-byte key at construction. Writing 600 bytes forces an overflow of the 512-byte
// input area, which fails and sets badbit. finish() then gives FAILED with no output. The thread's
// errors are drained so later tests do not see them.
TEST(StreamCrypto, OpenSslErrorStopsWritesAndFinish)
{
    const std::string key(20, 'k');
    StreamCrypto stream(reinterpret_cast<const unsigned char*>(key.data()), 20, nullptr, 0, StreamCrypto::AES,
                        StreamCrypto::ECB, StreamCrypto::ENCRYPT, false);
    ASSERT_EQ(stream.getState(), StreamCrypto::OPENSSL_ERROR);
    const std::string data(600, 'x');
    stream.write(data.data(), static_cast<std::streamsize>(data.size()));
    EXPECT_TRUE(stream.bad());
    stream.finish();
    EXPECT_EQ(stream.getState(), StreamCrypto::FAILED);
    EXPECT_EQ(stream.get(), "");
    takeThreadErrors();
}

// 1200 bytes are 75 AES blocks. Two overflows cipher 1024 bytes and the flush ciphers the other
// 176, so all 1200 reach the sink before finish(). finish() adds the 16-byte padding block there
// too, leaving get() empty and the sink equal to openssl's 1216 bytes.
TEST(StreamCrypto, AttachedOutputStreamReceivesTheBytes)
{
    const std::string key(16, 'k');
    const std::string iv(16, 'v');
    const std::string plain(1200, 'q');
    std::ostringstream sink;
    StreamCrypto stream(reinterpret_cast<const unsigned char*>(key.data()), 16,
                        reinterpret_cast<const unsigned char*>(iv.data()), 16, StreamCrypto::AES,
                        StreamCrypto::CBC, StreamCrypto::ENCRYPT, false);
    stream.setOut(&sink);
    stream.setOut(&sink); // the same stream again is fine
    EXPECT_TRUE(stream.isOk());
    stream.write(plain.data(), static_cast<std::streamsize>(plain.size()));
    stream.flush();
    EXPECT_EQ(sink.str().size(), 1200u) << "whole blocks are handed on at a flush";
    stream.finish();
    EXPECT_EQ(stream.get(), "");
    EXPECT_EQ(sink.str(), opensslEnc("aes-128-cbc", key, iv, plain));

    std::ostringstream other;
    // After finish() the attached stream may be replaced, and the state is unchanged.
    stream.setOut(&other); // allowed after finish()
    EXPECT_EQ(stream.getState(), StreamCrypto::FINISHED);
    // Writing and flushing start a new message, so replacing the attached stream now fails with
    // FAILED and the message below.
    stream << "more";
    stream.flush();
    std::ostringstream third;
    stream.setOut(&third);
    EXPECT_EQ(stream.getState(), StreamCrypto::FAILED);
    EXPECT_EQ(stream.getErrorMessage(), "Cannot set out stream to new value when old value is already set");
}

// The sink is already bad, so handing the ciphertext on at finish() fails. The state becomes
// FAILED, and the single 8-byte block of "secret" (6 bytes plus padding) stays in the output area
// for get().
TEST(StreamCrypto, AttachedStreamThatFailsIsAFailure)
{
    const std::string key = "8bytekey";
    std::ostringstream sink;
    sink.setstate(std::ios::badbit);
    StreamCrypto stream(reinterpret_cast<const unsigned char*>(key.data()), 8, nullptr, 0, StreamCrypto::DES,
                        StreamCrypto::ECB, StreamCrypto::ENCRYPT, false);
    stream.setOut(&sink);
    stream << "secret";
    stream.finish();
    EXPECT_EQ(stream.getState(), StreamCrypto::FAILED);
    EXPECT_EQ(stream.get().size(), 8u) << "the ciphertext is kept, not lost";
}

// The output area is also the get area, so read() takes the 8-byte block through the istream side,
// and get() afterwards finds nothing.
TEST(StreamCrypto, OutputIsReadableThroughTheInputSide)
{
    const std::string key = "8bytekey";
    StreamCrypto stream(reinterpret_cast<const unsigned char*>(key.data()), 8, nullptr, 0, StreamCrypto::DES,
                        StreamCrypto::ECB, StreamCrypto::ENCRYPT, false);
    stream << "abc";
    stream.finish();
    char block[8];
    stream.read(block, 8);
    EXPECT_EQ(std::string(block, 8), opensslEnc("des-ecb", key, "", "abc"));
    EXPECT_EQ(stream.get(), "");
}

// The string form replaces whatever output held ("old"). A 7-byte key empties output, and its
// OpenSSL errors are drained. The buffer form ciphers "stored password" (16 bytes with padding):
// into 8 bytes it writes 7 characters and a NUL, into 64 bytes the whole plaintext.
TEST(StreamCrypto, DesDecode)
{
    const std::string key = "8bytekey";
    const std::string cipherText = opensslEnc("des-ecb", key, "", "stored password");
    std::string output = "old";
    zanto::crypto::desDecode(cipherText, output, key);
    EXPECT_EQ(output, "stored password");

    zanto::crypto::desDecode(cipherText, output, "7bytkey");
    EXPECT_EQ(output, "");
    takeThreadErrors();

    char buffer[8];
    zanto::crypto::desDecode(cipherText.data(), cipherText.size(), buffer, sizeof buffer, key.data(),
                             key.size());
    EXPECT_STREQ(buffer, "stored ");
    char big[64];
    zanto::crypto::desDecode(cipherText.data(), cipherText.size(), big, sizeof big, key.data(), key.size());
    EXPECT_STREQ(big, "stored password");
}
