#include "tinydb/password_ciphers.h"

#include "test_support.h"
#include "tinydb/password_salt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using namespace zanto::tinydb;
using zt::test::fromHex;
using zt::test::runCommand;
using zt::test::runOrFail;
using zt::test::toHex;

namespace {

// A scramble key with a zero byte inside and bytes whose top bit is set or whose parity is
// already odd; its cipher key, written out from the parity rule.
const unsigned char kKey[24] = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 0,   'J', 'K', 'L',
                                'M', 'N', 'O', 'P', 0x7F, 'R', 'S', 0xFF, 'U', 'V', 'W', 'X'};
const char kCipherKeyHex[] = "c1c243c44546c7c8804acb4ccdce4fd07f52d37fd5d65758";
// The key of the older DES stores for kKey: its text "ABCDEFGH" with odd parity.
const char kOldDesKeyHex[] = "c1c243c44546c7c8";

// A key whose first byte is zero: every cipher key byte is zero then.
const unsigned char kZeroFirstKey[24] = {0, 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L',
                                         'M', 'N', 'O', 'P', 'Q', 'R', 'S', 'T', 'U', 'V', 'W', 'X'};
const char kZeroCipherKeyHex[] = "000000000000000000000000000000000000000000000000";

// A short key text for the older DES stores: positions beyond it are 0x80.
const unsigned char kShortTextKey[24] = {'A', 'B', 0};
const char kShortTextOldDesKeyHex[] = "c1c2808080808080";

std::string bytes(const std::vector<uint8_t>& v)
{
    return std::string(v.begin(), v.end());
}

// openssl enc over binary input with a raw key; legacy for single DES.
std::string opensslEnc(const std::vector<std::string>& options, const std::string& keyHex, const std::string& input)
{
    std::vector<std::string> argv = {"openssl", "enc"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"-K", keyHex, "-provider", "legacy", "-provider", "default"});
    return runOrFail(argv, input);
}

std::string unscrambled(const unsigned char* key, const std::string& stored, bool* decrypted = nullptr,
                        bool plainOnly = false)
{
    std::string out;
    bool ok = false;
    EXPECT_TRUE(unscramblePassword(out, ok, key, stored, plainOnly));
    if (decrypted != nullptr) *decrypted = ok;
    return out;
}

bool isLowerHex(const std::string& text, size_t length)
{
    if (text.size() != length) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

} // namespace

TEST(PasswordCiphers, M7QValuesDecryptWithOpensslToSaltAndText)
{
    for (const auto& [key, keyHex] : {std::pair{kKey, kCipherKeyHex}, std::pair{kZeroFirstKey, kZeroCipherKeyHex}}) {
        std::string stored;
        ASSERT_TRUE(scramblePasswordEx(stored, key, "M7Q:", "NUL:abc", "M7Q"));
        ASSERT_EQ(stored.substr(0, 4), "M7Q:");
        // Ten salt characters and three text characters: two blocks.
        ASSERT_TRUE(isLowerHex(stored.substr(4), 32)) << stored;
        const std::string plain = opensslEnc({"-d", "-des-ede3"}, keyHex, bytes(fromHex(stored.substr(4))));
        ASSERT_EQ(plain.size(), 13u);
        EXPECT_TRUE(isLowerHex(plain.substr(0, 10), 10)) << plain;
        EXPECT_EQ(plain.substr(10), "abc");
        EXPECT_EQ(getLastSalt(), plain.substr(0, 10));

        bool decrypted = false;
        EXPECT_EQ(unscrambled(key, stored, &decrypted), "NUL:abc");
        EXPECT_TRUE(decrypted);
    }
}

TEST(PasswordCiphers, M7QValuesMadeByOpensslReadBack)
{
    const std::string longText(40, 'x');
    for (const std::string& text : {std::string("secret"), std::string(""), longText}) {
        const std::string cipherText = opensslEnc({"-e", "-des-ede3"}, kCipherKeyHex, "0123456789" + text);
        EXPECT_EQ(unscrambled(kKey, "M7Q:" + toHex(cipherText)), "NUL:" + text);
        // Upper-case digits and a stray odd digit read the same.
        std::string upper = toHex(cipherText);
        for (char& c : upper)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_EQ(unscrambled(kKey, "M7Q:" + upper + "f"), "NUL:" + text);
    }
}

// A value whose last block does not check is not read back: neither under a wrong key nor
// when damaged; the stored form comes back instead of garbage.
TEST(PasswordCiphers, M7QWithBadPaddingIsNotDecrypted)
{
    const std::string cipherText = opensslEnc({"-e", "-des-ede3"}, kCipherKeyHex, "0123456789secret");
    const std::string good = "M7Q:" + toHex(cipherText);
    const struct {
        const char* what;
        const unsigned char* key;
        std::string stored;
    } cases[] = {
        {"wrong key", kZeroFirstKey, good},
        {"cut by a block", kKey, good.substr(0, good.size() - 16)},
        {"cut inside a block", kKey, good.substr(0, good.size() - 2)},
        {"last byte changed", kKey, good.substr(0, good.size() - 2) + (good.back() == '0' ? "11" : "00")},
    };
    for (const auto& c : cases) {
        bool decrypted = true;
        EXPECT_EQ(unscrambled(c.key, c.stored, &decrypted), c.stored) << c.what;
        EXPECT_FALSE(decrypted) << c.what;
        EXPECT_EQ(unscrambled(c.key, c.stored, &decrypted, true), c.stored.substr(4)) << c.what;
    }
}

TEST(PasswordCiphers, DE3HoldsTheBlockThePartsBuild)
{
    std::string stored;
    ASSERT_TRUE(scramblePasswordEx(stored, kKey, "", "NUL:abc", "DE3"));
    ASSERT_EQ(stored.substr(0, 4), "DE3:");
    ASSERT_TRUE(isLowerHex(stored.substr(4), 60));
    // "abc", NUL, then the same four bytes one higher each time.
    const std::string block = opensslEnc({"-d", "-des-ecb", "-nopad"}, std::string(kCipherKeyHex, 16),
                                         bytes(fromHex(stored.substr(4, 48))));
    EXPECT_EQ(toHex(block), toHex(std::string("abc\0bcd\1cde\2def\3efg\4fgh\5", 24)));
    EXPECT_EQ(unscrambled(kKey, stored), "NUL:abc");
}

TEST(PasswordCiphers, DE3LengthLimit)
{
    const std::string text24 = "abcdefghijklmnopqrstuvwx";
    for (const std::string& text : {std::string(""), std::string("p"), text24.substr(0, 23), text24}) {
        std::string stored;
        ASSERT_TRUE(scramblePasswordEx(stored, kKey, "", "NUL:" + text, "DE3")) << text;
        EXPECT_EQ(unscrambled(kKey, stored), "NUL:" + text);
    }
    // A longer password would read back cut: it is refused instead, also through DES.
    std::string out = "unchanged";
    EXPECT_FALSE(scramblePasswordEx(out, kKey, "", "NUL:" + text24 + "y", "DE3"));
    EXPECT_FALSE(scramblePasswordEx(out, kKey, "", "NUL:" + text24 + "y", "DES"));
    EXPECT_EQ(out, "unchanged");

    // A stored value of a 30-character password (older writers) reads back as 24 characters.
    const std::string text30 = text24 + "yz0123";
    std::string block = text30 + std::string(1, '\0') + static_cast<char>(text30[0] + 1);
    const std::string cipherText = opensslEnc({"-e", "-des-ecb"}, std::string(kCipherKeyHex, 16), block);
    EXPECT_EQ(unscrambled(kKey, "DE3:" + toHex(cipherText.substr(0, 30))), "NUL:" + text24);
}

// The older DES stores: half of the decoded bytes hold the text.
TEST(PasswordCiphers, OlderDESValuesReadBackUnderTheOldKey)
{
    for (const auto& [key, keyHex] :
         {std::pair{kKey, kOldDesKeyHex}, std::pair{kShortTextKey, kShortTextOldDesKeyHex}}) {
        const std::string plain = std::string("secret\0\0", 8) + "ignored.";
        const std::string cipherText = opensslEnc({"-e", "-des-ecb", "-nopad"}, keyHex, plain);
        EXPECT_EQ(unscrambled(key, "DES:" + toHex(cipherText)), "NUL:secret") << keyHex;
    }
    // The low-level decoder keeps its interface: length / 8 + 1 blocks from a zero-extended input.
    const std::string cipherText = opensslEnc({"-e", "-des-ecb", "-nopad"}, kOldDesKeyHex, "password");
    std::vector<unsigned char> in(cipherText.begin(), cipherText.end());
    in.resize(8 + 9, 0);
    std::vector<unsigned char> out(16, 0xEE);
    ASSERT_TRUE(old::des_decode(in.data(), out.data(), 8, "ABCDEFGH"));
    EXPECT_EQ(std::string(out.begin(), out.begin() + 8), "password");
}

TEST(PasswordCiphers, SHAValuesArePbkdf2CheckedByPython)
{
    std::string stored;
    ASSERT_TRUE(scramblePasswordEx(stored, kKey, "", "NUL:pass word", "SHA"));
    ASSERT_EQ(stored.substr(0, 4), "SHA:");
    ASSERT_TRUE(isLowerHex(stored.substr(4), 56)) << stored;
    const std::string digest = runOrFail(
        {"/usr/bin/python3", "-c",
         "import hashlib,sys; print(hashlib.pbkdf2_hmac('sha1', sys.argv[1].encode(), bytes.fromhex(sys.argv[2]), "
         "10000).hex(), end='')",
         "pass word", stored.substr(4, 16)});
    EXPECT_EQ(stored.substr(20), digest);
    bool decrypted = true;
    EXPECT_EQ(unscrambled(kKey, stored, &decrypted), stored);
    EXPECT_FALSE(decrypted);
}

TEST(PasswordCiphers, XORConstantIsASetting)
{
    EXPECT_EQ(getPasswordXorConstant(), kDefaultPasswordXorConstant);
    // "ab" XORed with 0xA5: 0xC4 0xC7.
    EXPECT_EQ(unscrambled(kKey, "XOR:c4c7"), "NUL:ab");
    setPasswordXorConstant(0x01);
    EXPECT_EQ(unscrambled(kKey, "XOR:6063"), "NUL:ab");
    setPasswordXorConstant(kDefaultPasswordXorConstant);
}

TEST(PasswordCiphers, UnscrambleForms)
{
    std::string de3;
    ASSERT_TRUE(scramblePasswordEx(de3, kKey, "", "NUL:abc", "DE3"));
    const struct {
        std::string stored;
        std::string out;
        std::string plainOnly;
        bool decrypted;
    } cases[] = {
        {"plain text", "NUL:plain text", "plain text", true},
        {"NUL:x", "NUL:x", "x", true},
        {"", "NUL:", "", true},
        {"M7Q:", "NUL:", "", true},
        {"MD5:0a0b", "MD5:0a0b", "0a0b", false},
        {"ABC:zz", "ABC:zz", "zz", false},
        {"DE3.M7Q:" + de3.substr(4), "NUL:abc", "abc", true}, // the target part is dropped
        {"MD5.SHA:0a0b", "MD5:0a0b", "0a0b", false},
    };
    for (const auto& c : cases) {
        bool decrypted = !c.decrypted;
        EXPECT_EQ(unscrambled(kKey, c.stored, &decrypted), c.out) << c.stored;
        EXPECT_EQ(decrypted, c.decrypted) << c.stored;
        EXPECT_EQ(unscrambled(kKey, c.stored, nullptr, true), c.plainOnly) << c.stored;
    }
}

// Which cipher a new value lands in, given the old value, the new value and the target.
TEST(PasswordCiphers, ScrambleDecisions)
{
    std::string oldM7Q;
    ASSERT_TRUE(scramblePasswordEx(oldM7Q, kKey, "", "NUL:old pw", "M7Q"));
    const std::string oldSalt = getLastSalt();

    const struct {
        const char* what;
        std::string storedOld;
        std::string newValue;
        const char* target;
        bool ok;
        std::string exact;   // the whole result, when it is fixed
        std::string prefix;  // else its cipher part ...
        size_t hexDigits;    // ... the number of data digits ...
        std::string plain;   // ... and what it reads back as
    } cases[] = {
        {"empty new value", "M7Q:00", "", "M7Q", true, "", "", 0, ""},
        {"target from old tag", "M7Q:", "NUL:abc", "DE3", true, "", "M7Q:", 32, "abc"},
        {"target NUL is DE3", "", "NUL:abc", "NUL", true, "", "DE3:", 60, "abc"},
        {"target XOR is DE3", "", "NUL:abc", "XOR", true, "", "DE3:", 60, "abc"},
        {"target DES is DE3", "", "NUL:abc", "DES", true, "", "DE3:", 60, "abc"},
        {"plain text without tag", "", "abc", "M7Q", true, "", "M7Q:", 32, "abc"},
        {"target MD5 is SHA", "", "NUL:abc", "MD5", true, "", "SHA:", 56, ""},
        {"MD5 value kept for MD5", "", "MD5:0a0b", "MD5", true, "MD5:0a0b", "", 0, ""},
        {"value in target form taken over", "", "M7Q:0011", "M7Q", true, "M7Q:0011", "", 0, ""},
        {"unknown cipher in target form", "", "ABC:x", "ABC", false, "", "", 0, ""},
        {"target XXX", "", "NUL:abc", "XXX", false, "", "", 0, ""},
        {"explicit target kept after a dot", "", "SHA.M7Q:0a0b", "M7Q", true, "SHA.M7Q:0a0b", "", 0, ""},
        {"explicit target of one-way value", "", "MD5.M7Q:0a0b", "DE3", true, "MD5.M7Q:0a0b", "", 0, ""},
        {"implicit target not written", "SHA:0a0b", "MD5:0c0d", "M7Q", true, "MD5:0c0d", "", 0, ""},
        {"explicit target of old value", "SHA.DE3:0a0b", "NUL:abc", "M7Q", true, "", "DE3:", 60, "abc"},
        {"new target beats old", "SHA.DE3:0a0b", "NUL.M7Q:abc", "DE3", true, "", "M7Q:", 32, "abc"},
        {"XXX keeps old value, new salt", oldM7Q, "XXX:", "DE3", true, "", "M7Q:", 48, "old pw"},
        {"XXX re-encodes old value to explicit target", oldM7Q, "XXX.DE3:", "M7Q", true, "", "DE3:", 60, "old pw"},
        {"XXX without old value", "", "XXX:", "M7Q", false, "", "", 0, ""},
        {"XXX over a one-way value", "SHA:0a0b", "XXX:", "M7Q", true, "SHA:0a0b", "", 0, ""},
        {"too long for DE3", "", "NUL:" + std::string(25, 'p'), "DE3", false, "", "", 0, ""},
    };
    for (const auto& c : cases) {
        std::string out = "before";
        ASSERT_EQ(scramblePasswordEx(out, kKey, c.storedOld, c.newValue, c.target), c.ok) << c.what;
        if (!c.ok) continue;
        if (c.prefix.empty()) {
            EXPECT_EQ(out, c.exact) << c.what;
            continue;
        }
        ASSERT_EQ(out.substr(0, c.prefix.size()), c.prefix) << c.what << ": " << out;
        EXPECT_TRUE(isLowerHex(out.substr(c.prefix.size()), c.hexDigits)) << c.what << ": " << out;
        if (c.prefix != "SHA:") {
            EXPECT_EQ(unscrambled(kKey, out), "NUL:" + c.plain) << c.what;
        }
    }
    // XXX made a new salt: the value changed but reads the same.
    std::string again;
    ASSERT_TRUE(scramblePasswordEx(again, kKey, oldM7Q, "XXX:", "M7Q"));
    EXPECT_NE(again, oldM7Q);
    EXPECT_NE(getLastSalt(), oldSalt);
}

TEST(PasswordCiphers, ValidCipherNames)
{
    for (const char* name : {"DE3", "NUL", "SHA", "MD5", "XOR", "M7Q"})
        EXPECT_TRUE(isValidPasswordCipher(name)) << name;
    for (const char* name : {"DES", "XXX", "", "m7q", "M7QQ"})
        EXPECT_FALSE(isValidPasswordCipher(name)) << name;
}

// Salts and values made on several threads at once read back, and the last salt is always
// one whole salt.
TEST(PasswordCiphers, ConcurrentScramblesAndSalts)
{
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < 25; ++i) {
                const std::string plain = "pw" + std::to_string(t) + "-" + std::to_string(i);
                std::string stored;
                std::string back;
                bool decrypted = false;
                if (!scramblePasswordEx(stored, kKey, "", "NUL:" + plain, "M7Q") ||
                    !unscramblePassword(back, decrypted, kKey, stored, true) || back != plain || !decrypted)
                    ++failures;
                if (!isLowerHex(getLastSalt(), 10)) ++failures;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
}
