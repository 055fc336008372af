/*
 * Tests the text helpers: splitting host and user names, the digit-insensitive comparison and its
 * edge cases, hex digit values and lower-casing.
 */
#include "core/cmn/text.h"

#include <gtest/gtest.h>

namespace {

TEST(CmnText, SplitsNames)
{
    std::string host, user, domain;
    cmn::fqdn2hostname("vpn.example.com", host);
    EXPECT_EQ(host, "vpn");
    cmn::fqdn2hostname("localhost", host);
    EXPECT_EQ(host, "localhost");
    cmn::splitFQUN("alice@corp.example", user, domain);
    EXPECT_EQ(user, "alice");
    EXPECT_EQ(domain, "corp.example");
    // The same out-parameters are reused, so this also checks that an earlier domain is cleared.
    cmn::splitFQUN("bob", user, domain);
    EXPECT_EQ(user, "bob");
    EXPECT_EQ(domain, "");
}

TEST(CmnText, NumberInsensitiveComparison)
{
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    };
    const Case cases[] = {
        {"en0", "en12", true},
        {"en0", "en", false},
        {"utun3x", "utun10x", true},
        {"utun3x", "utun3y", false},
        {"a1b2", "a33b4", true},
        {"a1b2", "a1b", false},
        {"", "", true},
        {"eth0", "en0", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(cmn::numberInsensitiveStrcmp(c.a, c.b), c.equal) << c.a << " vs " << c.b;
}

TEST(CmnText, HexDigitsAndCase)
{
    EXPECT_EQ(hex_to_char('0'), 0);
    EXPECT_EQ(hex_to_char('9'), 9);
    EXPECT_EQ(hex_to_char('A'), 10);
    EXPECT_EQ(hex_to_char('f'), 15);
    // 'g' has code 103, and 103 - 87 = 16.
    EXPECT_EQ(hex_to_char('g'), 16) << "not refused";
    std::string text = "MiXeD 1";
    // Only letters change; the space and digit stay.
    stringToLower(text);
    EXPECT_EQ(text, "mixed 1");
}

} // namespace
