#include "tunnelsvc/src/store/encrypter.h"
#include "tunnelsvc/src/store/scramble_seed.h"
#include "ssl/ssl_context.h"
#include "tinydb/tinydb_global.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Written once with the project's seed. Stored files depend on the seed never changing: this
// value must keep reading back.
constexpr const char* kStoredWithProjectSeed = "M7Q:61156ddca5c59ac4672f336888365cf7606850dfd5fe2623";
constexpr const char* kPlainOfStored = "s3cret pw";

// "M7Q:" and whole 8-byte blocks in lowercase hex.
bool isM7q(const std::string& stored)
{
    if (stored.rfind("M7Q:", 0) != 0 || (stored.size() - 4) % 16 != 0 || stored.size() == 4)
        return false;
    return stored.find_first_not_of("0123456789abcdef", 4) == std::string::npos;
}

TEST(Encrypter, StoresInTheM7qFormAndReadsBack)
{
    Encrypter* e = Encrypter::getInstance();
    struct Case {
        std::string plain;
        std::string readBack;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"password", "password"},
        {"NUL:marked", "marked"}, // a leading plain marker does not survive
        {"NUL:", ""},
        {"with: colon & <xml> \"quotes\"", "with: colon & <xml> \"quotes\""},
        {std::string(200, 'x'), std::string(200, 'x')},
        {"\xc3\xa9t\xc3\xa9 \xe2\x82\xac", "\xc3\xa9t\xc3\xa9 \xe2\x82\xac"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plain);
        const std::string stored = e->encryptPassword(c.plain);
        EXPECT_TRUE(isM7q(stored)) << stored;
        EXPECT_EQ(e->decryptPassword(stored), c.readBack);
    }
    // The empty password is the salt alone: one 16-byte block.
    EXPECT_EQ(e->encryptPassword("").size(), 4u + 32u);
}

TEST(Encrypter, NewSaltEachTime)
{
    Encrypter* e = Encrypter::getInstance();
    const std::string first = e->encryptPassword("same");
    const std::string second = e->encryptPassword("same");
    EXPECT_NE(first, second);
    EXPECT_EQ(e->decryptPassword(first), "same");
    EXPECT_EQ(e->decryptPassword(second), "same");
}

TEST(Encrypter, ReadsOtherStoredForms)
{
    Encrypter* e = Encrypter::getInstance();
    struct Case {
        const char* stored;
        const char* plain;
    };
    const Case cases[] = {
        {kStoredWithProjectSeed, kPlainOfStored},
        {"XOR:c4c7c6", "abc"},                // bytes XOR 0xA5
        {"NUL:typed", "typed"},
        {"written by hand", "written by hand"}, // no cipher prefix: plain
        {"ab:cd", "ab:cd"},
        {"", ""},
        {"SHA:0a1b2c", "SHA:0a1b2c"},         // one-way forms come back as stored
        {"SHA.M7Q:0a1b2c", "SHA:0a1b2c"},     // without the target name
        {"QQQ:0a1b", "QQQ:0a1b"},             // unknown cipher
    };
    for (const auto& c : cases)
        EXPECT_EQ(e->decryptPassword(c.stored), c.plain) << c.stored;
}

TEST(ScrambleSeed, FixedOnceReadAndValidated)
{
    EXPECT_EQ(std::string(vpn::kDefaultScrambleSeed).size(), vpn::kScrambleSeedLength);
    Encrypter::getInstance(); // reads the seed
    EXPECT_EQ(vpn::scrambleSeed(), vpn::kDefaultScrambleSeed);
    EXPECT_FALSE(vpn::setScrambleSeed("ABCDEFGHIJKLMNOPQRSTUVW")) << "the key is already in use";
    EXPECT_EQ(vpn::scrambleSeed(), vpn::kDefaultScrambleSeed);
}

// In a fresh process: the setter checks the text, and the seed it sets is the one the
// scrambler uses (the value stored under the project's seed no longer reads back).
TEST(ScrambleSeedDeathTest, SetterBeforeFirstUse)
{
    EXPECT_EXIT(
        {
            bool ok = !vpn::setScrambleSeed("too short") && !vpn::setScrambleSeed(std::string(24, 'a')) &&
                      !vpn::setScrambleSeed(std::string(22, 'a') + "\n");
            ok = ok && vpn::setScrambleSeed("ABCDEFGHIJKLMNOPQRSTUVW");
            Encrypter* e = Encrypter::getInstance();
            ok = ok && vpn::scrambleSeed() == "ABCDEFGHIJKLMNOPQRSTUVW";
            ok = ok && e->decryptPassword(e->encryptPassword("pw")) == "pw";
            ok = ok && e->decryptPassword(kStoredWithProjectSeed) != kPlainOfStored;
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// In a fresh process: a database installed before the scrambler (the RPC server's) stays
// installed, and passwords still use the seed's key, not that database's.
TEST(EncrypterDeathTest, KeepsAnInstalledDatabase)
{
    EXPECT_EXIT(
        {
            TinydbDatabase* database = tinydb_database_new(); // its key: all zero
            tinydb_init(nullptr, database);
            Encrypter* e = Encrypter::getInstance();
            const bool ok =
                tinydb_get_database() == database && e->decryptPassword(kStoredWithProjectSeed) == kPlainOfStored;
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace

// The scrambler shuts the database down at exit, after the TLS library's process-wide objects
// made later are gone: that must not build a database server out of them. Run in a fresh
// process so the scrambler is made first, as in a user program.
TEST(EncrypterDeathTest, ExitAfterTlsWasUsedIsClean)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Encrypter::getInstance();
            zanto::ssl::SSLContext::ssl_library_init();
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
}
