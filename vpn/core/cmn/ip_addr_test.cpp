/*
 * Unit tests for the cmn address text helpers: IPv4, IPv6 and MAC formatting and parsing, mask and
 * prefix conversions, address classes, ipaddr_uni ordering and masking, reverse-lookup nibble
 * names, and host-and-port splitting. Two helpers build inputs: v4 gives an IPv4 address in
 * network order through inet_pton, and v6 parses through ip6addr::fromString and fails the running
 * test if that parse fails. The tests share no state, so they can run in any order. Table-driven
 * cases preset their outputs with junk values, so the expectations also show what each call writes
 * when it fails.
 */
#include "core/cmn/ip_addr.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

namespace {

using zanto::utils::ip6addr;

// The inet_pton result is not checked, so callers must pass well-formed dotted quads.
std::uint32_t v4(const char* text)
{
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

ip6addr v6(const char* text)
{
    ip6addr a;
    EXPECT_TRUE(a.fromString(text)) << text;
    return a;
}

TEST(CmnAddressText, Ipv4ToText)
{
    std::string text;
    // The same string is reused across calls, so each expectation also shows that ipToStr replaces
    // the old text rather than appending to it. The first flag set gives three-digit zero-padded
    // octets, and the second wraps the address in parentheses.
    cmn::ipToStr(text, v4("10.0.0.1"), true, false, false);
    EXPECT_EQ(text, "010.000.000.001");
    cmn::ipToStr(text, v4("10.0.0.1"), false, false, true);
    EXPECT_EQ(text, "(10.0.0.1)");
    // A zero address prints as an empty string even with the other flags set.
    cmn::ipToStr(text, 0, false, true, true);
    EXPECT_EQ(text, "");
    EXPECT_EQ(cmn::ipToStr<unsigned int>(v4("192.168.1.2")), "192.168.1.2");
    // kBracketsIpv6 leaves IPv4 bare; kBracketsAll puts parentheses around IPv4 and square
    // brackets around IPv6, as the ipaddr_uni lines below also show.
    EXPECT_EQ(cmn::ipToStr<unsigned int>(v4("192.168.1.2"), cmn::kBracketsIpv6), "192.168.1.2");
    EXPECT_EQ(cmn::ipToStr<unsigned int>(v4("192.168.1.2"), cmn::kBracketsAll), "(192.168.1.2)");
    EXPECT_EQ(cmn::ipToStr<ip6addr>(v6("fe80::1"), cmn::kBracketsIpv6), "[fe80::1]");
    // The trailing true asks for the full form, eight four-digit groups with no "::" compression.
    EXPECT_EQ(cmn::ipToStr<ip6addr>(v6("::1"), cmn::kBracketsNone, true),
              "0000:0000:0000:0000:0000:0000:0000:0001");
    EXPECT_EQ(cmn::ipToStr(cmn::ipaddr_uni::fromV6(v6("2001:db8::5")), cmn::kBracketsAll), "[2001:db8::5]");
    EXPECT_EQ(cmn::ipToStr(cmn::ipaddr_uni::fromV4(v4("1.2.3.4")), cmn::kBracketsAll), "(1.2.3.4)");
}

TEST(CmnAddressText, ParsesDottedQuads)
{
    struct Case {
        const char* text;
        bool strict;
        bool ok;
        const char* value;
    };
    // In these cases non-strict parsing accepts trailing text after a valid quad and strict
    // parsing refuses it; an octet above 255, a three-part address and an empty string are refused
    // in both modes.
    const Case cases[] = {
        {"1.2.3.4", true, true, "1.2.3.4"},   {"1.2.3.4x", true, false, nullptr},
        {"1.2.3.4x", false, true, "1.2.3.4"}, {"1.2.3.256", false, false, nullptr},
        {"1.2.3.256", true, false, nullptr},  {"1.2.3", false, false, nullptr},
        {"", false, false, nullptr},          {"255.255.255.255", true, true, "255.255.255.255"},
    };
    for (const Case& c : cases) {
        // The sentinel 77 shows that ipFromStr always writes the output, with zero on failure.
        std::uint32_t addr = 77;
        EXPECT_EQ(cmn::ipFromStr(c.text, addr, c.strict), c.ok) << c.text;
        EXPECT_EQ(addr, c.ok ? v4(c.value) : 0u) << c.text;
    }
    cmn::ipaddr_uni uni{};
    ASSERT_TRUE(cmn::ipFromStr("10.1.2.3", uni));
    EXPECT_EQ(uni.family, AF_INET);
    EXPECT_TRUE(uni == static_cast<int>(v4("10.1.2.3")));
    ASSERT_TRUE(cmn::ipFromStr("fd00::1", uni));
    EXPECT_EQ(uni.family, AF_INET6);
    EXPECT_FALSE(uni == 0);
    // The ipaddr_uni parser refuses a prefix suffix instead of ignoring it.
    EXPECT_FALSE(cmn::ipFromStr("10.1.2.3/8", uni));
}

TEST(CmnAddressText, MasksAndPrefixes)
{
    // A prefix above 32 saturates to the full mask and prefix 0 gives an empty mask; prefix 20
    // gives 255.255.240.0.
    EXPECT_EQ(cmn::prefix2Mask<unsigned int>(33), 0xFFFFFFFFu);
    EXPECT_EQ(cmn::prefix2Mask<unsigned int>(0), 0u);
    EXPECT_EQ(cmn::prefix2Mask<unsigned int>(20), v4("255.255.240.0"));
    EXPECT_EQ(cmn::mask2Prefix(v4("255.0.255.0")), 16u);
    EXPECT_EQ(cmn::prefix2Mask<ip6addr>(200), cmn::IpAddrValue<ip6addr>::fullMask);
    EXPECT_EQ(cmn::prefix2Mask<ip6addr>(60), v6("ffff:ffff:ffff:fff0::"));
    EXPECT_EQ(cmn::mask2Prefix(v6("ffff:ffff:ffff:fff0::")), 60u);
    EXPECT_EQ(cmn::mask2Prefix(cmn::IpAddrValue<ip6addr>::fullMask), 128u);
    EXPECT_EQ(cmn::prefix2Mask(24, AF_INET), cmn::ipaddr_uni::fromV4(v4("255.255.255.0")));
    EXPECT_EQ(cmn::prefix2Mask(64, AF_INET6).family, AF_INET6);

    for (const char* mask : {"0.0.0.0", "255.255.255.255", "255.255.255.128", "128.0.0.0"})
        EXPECT_TRUE(cmn::isMask(v4(mask))) << mask;
    for (const char* mask : {"255.0.255.0", "0.0.0.255", "255.255.255.253"})
        EXPECT_FALSE(cmn::isMask(v4(mask))) << mask;

    EXPECT_TRUE(cmn::isMulticast(v4("224.0.0.1")));
    EXPECT_TRUE(cmn::isMulticast(v4("239.255.255.250")));
    EXPECT_FALSE(cmn::isMulticast(v4("240.0.0.1")));
    EXPECT_TRUE(cmn::isMulticast(v6("ff02::1")));
    EXPECT_TRUE(isUla(v6("fd12::1")));
    EXPECT_FALSE(isUla(v6("fe80::1")));

    EXPECT_EQ(cmn::IpAddrValue<unsigned int>::localhost, v4("127.0.0.1"));
    EXPECT_EQ(cmn::IpAddrValue<ip6addr>::localhost, v6("::1"));
    EXPECT_EQ(cmn::IpAddrValue<ip6addr>::ONE_MASK, v6("8000::"));
}

TEST(CmnAddressText, UniOrderAndMasking)
{
    auto a = cmn::ipaddr_uni::fromV4(v4("10.0.0.2")), b = cmn::ipaddr_uni::fromV4(v4("9.255.0.1"));
    auto c = cmn::ipaddr_uni::fromV6(v6("::1"));
    EXPECT_TRUE(b < a) << "host-order comparison";
    EXPECT_TRUE(a < c) << "IPv4 before IPv6";
    EXPECT_FALSE(c < a);
    EXPECT_EQ(a & cmn::ipaddr_uni::fromV4(v4("255.255.0.0")), cmn::ipaddr_uni::fromV4(v4("10.0.0.0")));
    EXPECT_EQ(cmn::ipaddr_uni::fromV6(v6("fd00::1:2")) & cmn::prefix2Mask(64, AF_INET6),
              cmn::ipaddr_uni::fromV6(v6("fd00::")));
    // The undefined ipaddr_uni value equals an IPv4 zero address.
    EXPECT_EQ(cmn::IPADDR_UNI_UNDEFINED, cmn::ipaddr_uni::fromV4(0));
}

TEST(CmnAddressText, NibbleForm)
{
    const ip6addr addr = v6("2001:db8::567:89ab");
    const std::string nibble = cmn::ipToNibble(addr);
    // The nibbles run lowest first: the last hex digit of 89ab gives the leading "b" and the 2 of
    // 2001 comes last.
    EXPECT_EQ(nibble, "b.a.9.8.7.6.5.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2");
    ip6addr back;
    EXPECT_FALSE(cmn::ipFromNibble(nibble, back)) << "needs the trailing dot";
    // With the ".ip6.arpa" suffix the name parses back to the same address.
    ASSERT_TRUE(cmn::ipFromNibble(nibble + ".ip6.arpa", back));
    EXPECT_EQ(back, addr);
    std::string broken = nibble + ".";
    // Index 3 is a separator dot ("b.a." becomes "b.ax"), so the name no longer splits into single
    // nibbles.
    broken[3] = 'x';
    EXPECT_FALSE(cmn::ipFromNibble(broken, back));
}

TEST(CmnAddressText, MacTexts)
{
    struct Case {
        const char* text;
        bool strict;
        bool ok;
    };
    // Dash, colon and bare twelve-digit forms are accepted in mixed case; a trailing separator
    // passes only when not strict; five groups or non-hex digits are refused.
    const Case cases[] = {
        {"00-1a-2B-3c-4d-5e", true, true},   {"00:1a:2b:3c:4d:5e", true, true},
        {"001a2b3c4d5e", true, true},        {"00:1a:2b:3c:4d:5e:", true, false},
        {"00:1a:2b:3c:4d:5e:", false, true}, {"00:1a:2b:3c:4d", false, false},
        {"zz:1a:2b:3c:4d:5e", false, false},
    };
    for (const Case& c : cases) {
        // The preset 9s show that a failed parse zeroes the MAC, which then prints as all zeros.
        cmn::MacStruct mac{{9, 9, 9, 9, 9, 9}};
        EXPECT_EQ(cmn::macFromStr(c.text, mac, c.strict), c.ok) << c.text;
        std::string text;
        cmn::macToStr(text, mac, false, false);
        EXPECT_EQ(text, c.ok ? "00-1a-2b-3c-4d-5e" : "00-00-00-00-00-00") << c.text;
    }
    cmn::MacStruct mac{{1, 2, 171, 0, 0, 255}};
    std::string text;
    // Both flags set print each byte as three decimal digits with no separator: 1, 2, 171, 0, 0,
    // 255 gives "001002171000000255".
    cmn::macToStr(text, mac, true, true);
    EXPECT_EQ(text, "001002171000000255");
    cmn::macToStr(text, cmn::MACADDR_UNDEFINED, true, false);
    EXPECT_EQ(text, "");
}

TEST(CmnAddressText, NetworkTexts)
{
    std::string a, m;
    std::uint32_t addr = 0, mask = 0;
    // The address/mask pair is found inside surrounding words, and both the texts and the
    // network-order values are returned.
    ASSERT_TRUE(enumAddrMask("route 10.1.0.0/255.255.0.0 via", a, m, &addr, &mask));
    EXPECT_EQ(a, "10.1.0.0");
    EXPECT_EQ(m, "255.255.0.0");
    EXPECT_EQ(addr, v4("10.1.0.0"));
    EXPECT_EQ(mask, v4("255.255.0.0"));
    // A zero mask is accepted, while a zero address, a non-contiguous mask and an out-of-range
    // octet are each refused.
    EXPECT_TRUE(enumAddrMask("10.1.0.0/0.0.0.0", a, m, nullptr, nullptr));
    EXPECT_FALSE(enumAddrMask("0.0.0.0/255.0.0.0", a, m, nullptr, nullptr));
    EXPECT_FALSE(enumAddrMask("10.0.0.0/255.0.255.0", a, m, nullptr, nullptr));
    EXPECT_FALSE(enumAddrMask("10.0.0.300/255.0.0.0", a, m, nullptr, nullptr));

    ip6addr prefixAddr;
    unsigned prefix = 0;
    EXPECT_TRUE(parseIp6AddressPrefix("fd00::/48", prefixAddr, prefix));
    EXPECT_EQ(prefix, 48u);
    EXPECT_FALSE(parseIp6AddressPrefix("fd00::/129", prefixAddr, prefix));
    EXPECT_EQ(prefix, 129u) << "stored even when refused";
    EXPECT_FALSE(parseIp6AddressPrefix("fd00::", prefixAddr, prefix));
    // More than one slash is refused.
    EXPECT_FALSE(parseIp6AddressPrefix("fd00::/4/8", prefixAddr, prefix));
    std::string printed;
    printIp6AddressPrefix(printed, v6("fd00::"), 48);
    EXPECT_EQ(printed, "fd00::/48");
}

TEST(CmnAddressText, ServerAndPort)
{
    struct Case {
        const char* text;
        bool hostOrder;
        const char* host;
        std::uint16_t port;
    };
    // When hostOrder is false the port comes back in network order. A missing, empty or
    // out-of-range port falls back to the default 443. An unclosed bracket is kept verbatim as the
    // host. A leading space and trailing junk after the digits are tolerated, and port 0 is
    // accepted.
    const Case cases[] = {
        {"[2001:db8::1]:4090", false, "2001:db8::1", htons(4090)},
        {"[2001:db8::1]:4090", true, "2001:db8::1", 4090},
        {"[2001:db8::1]", false, "2001:db8::1", 443},
        {"[2001:db8::1", false, "[2001:db8::1", 443},
        {"vpn.example.com:99999", false, "vpn.example.com", 443},
        {"vpn.example.com: 8443x", true, "vpn.example.com", 8443},
        {"vpn.example.com:", false, "vpn.example.com", 443},
        {"vpn.example.com", false, "vpn.example.com", 443},
        {"10.0.0.1:0", true, "10.0.0.1", 0},
    };
    for (const Case& c : cases) {
        std::string host;
        std::uint16_t port = 1;
        parseServerPort(c.text, 443, host, port, c.hostOrder);
        EXPECT_EQ(host, c.host) << c.text;
        EXPECT_EQ(port, c.port) << c.text;
    }
    bool bracketed = false;
    EXPECT_EQ(getAddrPortDelimeter(nullptr, bracketed), nullptr);
    const char* text = "[::1]:80";
    // In "[::1]:80" offset 5 is the colon after the closing bracket, so the colons inside the
    // brackets are skipped.
    EXPECT_EQ(getAddrPortDelimeter(text, bracketed), text + 5);
    EXPECT_TRUE(bracketed);
}

} // namespace
