/*
 * Tests vpn::CipherAES through its public calls alone. They cover the size query and byte layout
 * of the configuration block, and that two generated keys differ and never show up in captured log
 * lines. A table of blocks fixes the result code and log text of processConfigMessage. The last
 * test checks that debug identifiers count up.
 */
#include "tunnelsvc/src/vpn/cipher_aes.h"

#include "test_support.h"
#include "tunnelsvc/src/vpn/test_engine_api.h"

#include <gtest/gtest.h>

using namespace vpn;
using zt::test::fromHex;
using zt::test::toHex;

TEST(CipherAES, BlockSizeQueryAndLayout)
{
    CipherAES cipher(1);
    std::size_t size = 0;
    // With no buffer and size 0 the call only reports the needed size, even before any key exists:
    // 3 header bytes plus a 16-byte key gives 19.
    EXPECT_EQ(cipher.generateConfigMessage(nullptr, size), 194);
    EXPECT_EQ(size, 19u);
    ASSERT_EQ(cipher.generateConfig(), 0);
    std::vector<std::uint8_t> block(19);
    // One byte short still fails with 194 and rewrites small to the needed 19, so a caller can
    // retry with that size.
    std::size_t small = 18;
    EXPECT_EQ(cipher.generateConfigMessage(block.data(), small), 194);
    EXPECT_EQ(small, 19u);
    ASSERT_EQ(cipher.generateConfigMessage(block.data(), size), 0);
    // The three header bytes in hex equal the default key, IV and tag lengths 16, 12 and 16.
    EXPECT_EQ(toHex(block.data(), 3), "100c10");
    EXPECT_EQ(cipher.getType(), 1);
    EXPECT_EQ(cipher.slot(), 1);
}

TEST(CipherAES, KeysAreRandomAndNeverLogged)
{
    test::HubCapture hub;
    CipherAES a(0), b(0);
    ASSERT_EQ(a.generateConfig(), 0);
    ASSERT_EQ(b.generateConfig(), 0);
    const auto blockA = a.configBlock();
    const auto blockB = b.configBlock();
    ASSERT_EQ(blockA.size(), 19u);
    EXPECT_NE(blockA, blockB);
    EXPECT_NE(toHex(blockA.data() + 3, 16), std::string(32, '0'));
    // Neither the key's bytes in hex nor its bytes as text appear in any log line.
    const std::string keyHex = toHex(blockA.data() + 3, 16);
    for (const std::string& line : hub.lines()) {
        EXPECT_EQ(line.find(keyHex), std::string::npos) << line;
        EXPECT_EQ(line.find(std::string(blockA.begin() + 3, blockA.end())), std::string::npos);
    }
    EXPECT_TRUE(hub.contains("AES parameters generated"));
}

TEST(CipherAES, ProcessConfigMessageTable)
{
    struct Case {
        const char* name;
        std::string block;
        int result;
        const char* logged;
    };
    const std::string key = "000102030405060708090a0b0c0d0e0f";
    // The "18 bytes" case drops one key byte, so 3 + 15 bytes disagree with the declared 16 and
    // the result is 150. "two bytes" cannot hold the header and gives 148. The last case declares
    // and carries an 8-byte key and is accepted, so the key length is read from the block.
    const Case cases[] = {
        {"valid", "100c10" + key, 0, "configured from message"},
        {"iv 8", "10080c" + key, 151, "ivLen= 8, only 12 is supported"},
        {"tag 8", "100c08" + key, 151, "tagLen= 8, only 16 is supported"},
        {"18 bytes", "100c10" + key.substr(2), 150, "incorrect structure (16/12/18)"},
        {"two bytes", "100c", 148, "too short"},
        {"short key declared",
         "080c10"
         "0001020304050607",
         0, "configured from message"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::HubCapture hub;
        CipherAES cipher(0);
        const auto bytes = fromHex(c.block);
        EXPECT_EQ(cipher.processConfigMessage(bytes.data(), bytes.size()), c.result);
        EXPECT_TRUE(hub.contains(c.logged));
        if (c.result == 0) {
            // On success the block written back must equal the input byte for byte, so configuring
            // from a block and generating one round-trip.
            EXPECT_EQ(cipher.configBlock(), bytes);
        }
    }
}

TEST(CipherAES, DebugIdentifiersCountUp)
{
    CipherAES first(0);
    CipherAES second(1);
    // Two constructions in a row get consecutive identifiers, whatever slot they are given.
    EXPECT_EQ(second.debugId(), first.debugId() + 1);
}
