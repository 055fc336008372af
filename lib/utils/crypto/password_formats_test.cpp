/*
 * Tests the "SHA:" hash against Python's hashlib run as a child process, checks that reusing a
 * stored salt reproduces the stored text, that malformed stored hashes and null passwords give
 * null, and table-tests the tag split. Results sit in a unique_ptr with a free() deleter because
 * PBKDF2Encrypt returns malloc'ed memory.
 */
#include "utils/crypto/password_formats.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

using namespace zanto::utils;
using zt::test::runCommand;

namespace {

struct FreeDeleter {
    void operator()(char* p) const { std::free(p); }
};
using HashText = std::unique_ptr<char, FreeDeleter>;

// The wrapper frees each result even when an assertion returns early.
HashText hash(const char* password, const char* stored = nullptr)
{
    return HashText(PBKDF2Encrypt(password, stored));
}

// PBKDF2-HMAC-SHA1 with 10000 iterations by Python's hashlib, as lowercase hex.
std::string pythonPbkdf2(const std::string& password, const std::string& saltHex)
{
    // The password travels in argv and is turned back into its exact bytes with surrogateescape;
    // the salt travels as hex.
    const auto result =
        runCommand({"/usr/bin/python3", "-c",
                    "import hashlib, sys\n"
                    "pw = sys.argv[1].encode('utf-8', 'surrogateescape')\n"
                    "print(hashlib.pbkdf2_hmac('sha1', pw, bytes.fromhex(sys.argv[2]), 10000).hex())",
                    password, saltHex});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // Keeps the first line only, dropping the newline that print adds.
    return result.out.substr(0, result.out.find('\n'));
}

} // namespace

TEST(PBKDF2Encrypt, MatchesPythonHashlib)
{
    // Covers the empty password and one with non-ASCII bytes and spaces.
    for (const char* password : {"secret", "", "p\xC3\xA4ssw\xC3\xB6rd with spaces", "x"}) {
        const HashText text = hash(password);
        ASSERT_NE(text, nullptr);
        const std::string value = text.get();
        ASSERT_EQ(value.size(), 60u);
        EXPECT_EQ(value.substr(0, 4), "SHA:");
        EXPECT_EQ(value.find_first_not_of("0123456789abcdef", 4), std::string::npos) << value;
        // Characters 4 to 19 hold the salt and 20 to 59 the digest, so the salt read back from the
        // text is handed to Python.
        EXPECT_EQ(value.substr(20), pythonPbkdf2(password, value.substr(4, 16))) << password;
    }
}

TEST(PBKDF2Encrypt, VerifiesWithTheStoredSalt)
{
    const HashText first = hash("correct horse");
    const HashText second = hash("correct horse");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // Two fresh hashes of one password differ only because each draws its own salt.
    EXPECT_STRNE(first.get(), second.get()) << "each hash gets its own salt";

    const HashText again = hash("correct horse", first.get());
    ASSERT_NE(again, nullptr);
    EXPECT_STREQ(again.get(), first.get());

    const HashText wrong = hash("battery staple", first.get());
    ASSERT_NE(wrong, nullptr);
    EXPECT_STRNE(wrong.get(), first.get());
    // A wrong password still reuses the stored salt: the first 20 characters ("SHA:" and the salt)
    // match, and only the digest differs.
    EXPECT_EQ(std::string(wrong.get()).substr(0, 20), std::string(first.get()).substr(0, 20));

    // A known value: salt 0001020304050607, password "password".
    const std::string stored = "SHA:0001020304050607" + pythonPbkdf2("password", "0001020304050607");
    const HashText known = hash("password", stored.c_str());
    ASSERT_NE(known, nullptr);
    // The stored text is built from Python's digest for a fixed salt, so an exact match shows that
    // the salt bytes themselves were reused.
    EXPECT_EQ(known.get(), stored);
}

TEST(PBKDF2Encrypt, RefusesMalformedInput)
{
    const HashText good = hash("pw");
    ASSERT_NE(good, nullptr);
    const std::string text = good.get();
    // Each bad form fails one check: the lower-case prefix, 59 or 61 characters, or an empty text.
    const std::string lowerPrefix = "sha:" + text.substr(4);
    const std::string shortOne = text.substr(0, 59);
    const std::string longOne = text + "0";
    for (const std::string& stored : {lowerPrefix, shortOne, longOne, std::string()})
        EXPECT_EQ(hash("pw", stored.c_str()), nullptr) << stored;
    EXPECT_EQ(hash(nullptr), nullptr);
    EXPECT_EQ(hash(nullptr, text.c_str()), nullptr);

    // Non-hex digits in the salt give a hash that never matches, not a failure.
    std::string garbled = text;
    // Length and prefix stay valid, so the call still returns a text, one that cannot match.
    garbled[4] = 'z';
    const HashText odd = hash("pw", garbled.c_str());
    ASSERT_NE(odd, nullptr);
    EXPECT_STRNE(odd.get(), garbled.c_str());
}

TEST(DecomposeTinydbPasswordParts, SplitsTagsAndPayload)
{
    struct Case {
        std::string stored, cipher, target, payload;
    };
    const Case cases[] = {
        {"ABC:xyz", "ABC", "", "xyz"},
        {"ABC.DEF:xyz", "ABC", "DEF", "xyz"},
        {"ABC.DEF:", "ABC", "DEF", ""},
        {"ABC:", "ABC", "", ""},
        {"ABC.DEF", "NUL", "", "ABC.DEF"},
        {"ABC.DEFG:x", "NUL", "", "ABC.DEFG:x"},
        {"plainpassword", "NUL", "", "plainpassword"},
        {"AB:", "NUL", "", "AB:"},
        {"ABC:DEF:x", "ABC", "", "DEF:x"},
        {"", "", "", ""},
    };
    for (const auto& c : cases) {
        // Outputs start as "old" to show that all three are overwritten in every case, target
        // included.
        std::string cipher = "old", target = "old", payload = "old";
        EXPECT_TRUE(decomposeTinydbPasswordParts(c.stored, cipher, target, payload));
        EXPECT_EQ(cipher, c.cipher) << c.stored;
        EXPECT_EQ(target, c.target) << c.stored;
        EXPECT_EQ(payload, c.payload) << c.stored;
    }
}
