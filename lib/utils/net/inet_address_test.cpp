/*
 * Checks dotted-quad detection, the resolution of numeric names without the resolver, the text
 * forms and name caches of both address types, and the iEqual helpers.
 */
#include "utils/net/inet_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>

namespace zanto::utils {
namespace {

TEST(InetAddress, DottedQuadTest)
{
    struct Case {
        const char* text;
        bool dotted;
    } cases[] = {
        {"255.255.255.255", true},
        {"0.0.0.0", true},
        {"10.0.0.1", true},
        {"010.1.1.1", true},
        {"256.1.1.1", false},
        {"1.2.3", false},
        {"1.2.3.4.", false},
        {".1.2.3.4", false},
        {"1..2.3", false},
        {"1.2.3.4.5", false},
        {"1.2.3.0255", false},
        {"", false},
        {"0", false},
        {"1.2.3.a", false},
        {"1.2.3.4 ", false},
        {"300.1.1.1", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Inet4Address::hostIsIp(c.text), c.dotted) << c.text;
    // The IPv6 type never reports a text as a dotted address.
    EXPECT_FALSE(Inet6Address::hostIsIp("::1"));
}

TEST(InetAddress, DottedNamesNeedNoResolver)
{
    Inet4Address a = Inet4Address::getByName("10.0.0.1");
    // getAddressNet returns network order, and 0x0a000001 is 10.0.0.1.
    EXPECT_EQ(a.getAddressNet(), htonl(0x0a000001));
    EXPECT_EQ(a.getHostName(), "10.0.0.1"); // the text is the name; no reverse lookup
    EXPECT_EQ(a.toString(), "10.0.0.1");

    // Leading zeros are refused by the system: an error, not 255.255.255.255.
    try {
        Inet4Address::getByName("010.1.1.1");
        FAIL() << "no exception";
    } catch (const CantResolveException& e) {
        // rfind at position 0 checks only that the message starts with this prefix; the system's
        // error text after it is not compared.
        EXPECT_EQ(std::string(e.what()).rfind("Cant resolve host: 010.1.1.1 (error ", 0), 0u) << e.what();
    }
}

TEST(InetAddress, TextFormsAndCachedNames)
{
    EXPECT_EQ(Inet4Address(0xc0a80102).toString(), "192.168.1.2");
    EXPECT_EQ(Inet4Address().toString(), "0.0.0.0");
    std::ostringstream hex;
    hex << std::hex;
    Inet4Address(0x0a0b0c0d).write(hex);
    EXPECT_EQ(hex.str(), "a.b.c.d"); // the caller's number format is kept
    std::ostringstream viaOperator;
    // Binding a temporary to a base reference checks that operator<< dispatches through the
    // virtual write.
    const InetAddress& base = Inet4Address(0x7f000001);
    viaOperator << base;
    EXPECT_EQ(viaOperator.str(), "127.0.0.1");

    EXPECT_EQ(Inet4Address().getHostName(), "0.0.0.0");
    EXPECT_EQ(Inet6Address().getHostName(), "::");
    // A name given at construction is returned as it is, with no lookup.
    EXPECT_EQ(Inet4Address(0x01020304, "given.name").getHostName(), "given.name");

    in6_addr six{};
    inet_pton(AF_INET6, "2001:db8::1", &six);
    Inet6Address v6(six, "v6.name");
    EXPECT_EQ(v6.toString(), "2001:db8::1");
    EXPECT_EQ(v6.getHostName(), "v6.name");
    // The copy keeps the cached name and the 16 address bytes that are compared below.
    Inet6Address copy = v6;
    EXPECT_EQ(copy.getHostName(), "v6.name");
    in6_addr stored = copy.getAddressNet();
    EXPECT_EQ(memcmp(&stored, &six, 16), 0);
}

TEST(InetAddress, IEqual)
{
    EXPECT_TRUE(iEqual(std::string("HTTP"), "http"));
    EXPECT_FALSE(iEqual(std::string("http"), "https"));
    EXPECT_FALSE(iEqual(std::string("htt"), "http"));
    EXPECT_FALSE(iEqual(std::string("caf\xc9"), "caf\xe9")); // only A-Z fold without a locale
    EXPECT_TRUE(iEqual(std::string("MiXeD"), "mixed", std::locale::classic()));
}

} // namespace
} // namespace zanto::utils
