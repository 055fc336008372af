/*
 * Checks IPAddress with GoogleTest, covering the default value, numeric parsing and its refusals,
 * text forms, classification tables, masks and prefixes, equality and order across families, and
 * endpoints read from real sockets. Most cases build values with the ip helper and compare their
 * numeric text. One test sends random same-family pairs to /usr/bin/python3 and its ipaddress
 * module, then checks order, equality and masked networks against the printed answers, so it needs
 * that interpreter to run.
 */
#include "utils/net/ip_address.h"

#include "test_support.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace zanto::utils {
namespace {

// Parses numeric text only and reports the text on failure; a refused text leaves the none
// address, which then gets the given port.
IPAddress ip(const char* text, uint16_t port = 0)
{
    IPAddress a;
    EXPECT_TRUE(IPAddress::createFromString(a, text)) << text;
    a.setPort(port);
    return a;
}

TEST(IPAddress, DefaultIsTheIPv4NoneAddress)
{
    IPAddress a;
    EXPECT_TRUE(a.isIPv4());
    EXPECT_TRUE(a.isNoneAddress());
    EXPECT_EQ(a.getPort(), 0);
    EXPECT_EQ(a.getAddressAsString(), "255.255.255.255");
    // The storage length is a fixed 128 bytes, while the used length follows the family.
    EXPECT_EQ(IPAddress::getlen_sockaddr_storage(), 128u);
    EXPECT_EQ(a.getlen_sockaddr(), sizeof(sockaddr_in));
}

TEST(IPAddress, NumericParsing)
{
    IPAddress a = ip("192.168.1.20");
    EXPECT_EQ(a.get_ipaddr(), inet_addr("192.168.1.20"));
    EXPECT_EQ(a.getAddressNet(), 0xc0a80114u);
    EXPECT_EQ(a.getInet4Address().toString(), "192.168.1.20");

    IPAddress six = ip("2001:db8::1");
    EXPECT_TRUE(six.isIPv6());
    EXPECT_EQ(six.get_ipaddr(), 0u);
    EXPECT_EQ(six.getlen_sockaddr(), sizeof(sockaddr_in6));

    // Refused texts leave the object as it was; value forms give the none address.
    for (const char* refused : {"localhost", "[::1]:80", "1.2.3.4:80", "", "1.2.3.256", "::1/64"}) {
        IPAddress keep = ip("10.9.8.7", 5);
        EXPECT_FALSE(IPAddress::createFromString(keep, refused)) << refused;
        EXPECT_EQ(keep.getAddressAndPortAsString(), "10.9.8.7:5") << refused;
        EXPECT_TRUE(IPAddress::createFromString(std::string(refused)).isNoneAddress()) << refused;
    }
    IPAddress keep;
    // The cast selects the pointer overload, whose null check refuses the input before getaddrinfo
    // is reached.
    EXPECT_FALSE(IPAddress::createFromString(keep, static_cast<const char*>(nullptr)));

    IPAddress fromInet;
    EXPECT_TRUE(IPAddress::createFrom_inet_addr(fromInet, "10.1.2.3"));
    EXPECT_EQ(fromInet.getAddressAsString(), "10.1.2.3");
    // inet_pton needs four dotted parts, so the three-part text fails and the earlier value
    // survives.
    EXPECT_FALSE(IPAddress::createFrom_inet_addr(fromInet, "10.1.2"));
    EXPECT_EQ(fromInet.getAddressAsString(), "10.1.2.3");
    EXPECT_EQ(IPAddress::createFrom_ipaddr_port(inet_addr("1.2.3.4"), 8080).getAddressAndPortAsString(),
              "1.2.3.4:8080");
    EXPECT_EQ(IPAddress::createFromInet4Address(Inet4Address(0x7f000001)).getAddressAsString(), "127.0.0.1");
    EXPECT_TRUE(IPAddress::createFromUnspecifiedAddress().isUnspecifiedAddress());
}

TEST(IPAddress, TextForms)
{
    // Each case gives the input, a port to set, and the expected text without and with the port;
    // carried IPv4 prints as a bare dotted quad and other IPv6 goes in brackets.
    struct Case {
        const char* text;
        uint16_t port;
        const char* address;
        const char* withPort;
    } cases[] = {
        {"10.1.2.3", 80, "10.1.2.3", "10.1.2.3:80"},
        {"::ffff:10.1.2.3", 80, "10.1.2.3", "10.1.2.3:80"},
        {"::10.1.2.3", 7, "10.1.2.3", "10.1.2.3:7"}, // IPv4-compatible carries it too
        {"::1", 22, "::1", "[::1]:22"},
        {"2001:db8::1", 443, "2001:db8::1", "[2001:db8::1]:443"},
        {"::", 0, "::", "[::]:0"},
    };
    for (const auto& c : cases) {
        IPAddress a = ip(c.text, c.port);
        EXPECT_EQ(a.getAddressAsString(), c.address) << c.text;
        EXPECT_EQ(a.getAddressAndPortAsString(), c.withPort) << c.text;
        // out starts non-empty to show that the object form replaces it.
        std::string out = "old";
        a.getAddressAndPortAsString(out);
        EXPECT_EQ(out, c.withPort);
    }
}

TEST(IPAddress, Classification)
{
    // The columns are the expected results of the four classification calls and of isIPv4OrMapped,
    // in that order.
    struct Case {
        const char* text;
        bool unspecified, none, loopback, local, v4OrMapped;
    } cases[] = {
        {"0.0.0.0", true, false, false, false, true},
        {"255.255.255.255", false, true, false, false, true},
        {"127.0.0.1", false, false, true, true, true},
        {"127.0.0.2", false, false, false, false, true},
        {"10.200.0.1", false, false, false, true, true},
        {"172.31.255.255", false, false, false, true, true},
        {"172.32.0.1", false, false, false, false, true},
        {"192.168.3.4", false, false, false, true, true},
        {"169.254.9.9", false, false, false, true, true},
        {"8.8.8.8", false, false, false, false, true},
        {"::", true, false, false, false, false},
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false, true, false, false, false},
        {"::ffff:255.255.255.255", false, true, false, false, true},
        {"::ffff:0.0.0.0", true, false, false, false, true},
        {"::1", false, false, true, true, false},
        {"::ffff:127.0.0.1", false, false, true, true, true},
        {"::ffff:10.1.2.3", false, false, false, true, true},
        {"::10.1.2.3", false, false, false, true, true},
        {"fe80::1", false, false, false, true, false},
        {"febf::1", false, false, false, true, false},
        {"fec0::1", false, false, false, true, false},
        {"fc00::1", false, false, false, false, false},
        {"2001:db8::1", false, false, false, false, false},
    };
    for (const auto& c : cases) {
        IPAddress a = ip(c.text);
        EXPECT_EQ(a.isUnspecifiedAddress(), c.unspecified) << c.text;
        EXPECT_EQ(a.isNoneAddress(), c.none) << c.text;
        EXPECT_EQ(a.isLoopbackAddress(), c.loopback) << c.text;
        EXPECT_EQ(a.isLocalAddress(), c.local) << c.text;
        EXPECT_EQ(a.isIPv4OrMapped(), c.v4OrMapped) << c.text;
    }
    // IPAddress has no link-local member, so the static form is called on the raw storage.
    sockaddr_storage s = ip("169.254.1.1").get_sockaddr_storage();
    EXPECT_TRUE(IPv4Address::isLinkLocalAddress(s));
    EXPECT_FALSE(IPv4Address::isLinkLocalAddress(ip("169.253.1.1").get_sockaddr_storage()));

    // Expected order: the IPv4 entries first, then the IPv6 ones.
    std::vector<std::string> unique;
    IPAddress::getUniqueLocalAddresses(unique);
    EXPECT_EQ(unique, (std::vector<std::string>{"10.0.0.0/255.0.0.0", "172.16.0.0/255.240.0.0",
                                                "192.168.0.0/255.255.0.0", "127.0.0.1", "fc00::/7",
                                                "fe80::/10", "::1"}));
}

TEST(IPAddress, MasksAndPrefixes)
{
    // Each case starts from 10.0.0.1. Dotted masks are stored even when refused, numeric prefixes
    // only on success, and accepted prefixes always become IPv6 masks.
    struct Case {
        const char* text;
        bool ok;
        const char* stored; // null: the object keeps its old value
    } cases[] = {
        {"255.255.255.255", false, "255.255.255.255"},
        {"255.255.255.0", true, "255.255.255.0"},
        {"0.0.0.0", true, "0.0.0.0"},
        {"255.0.255.0", false, "255.0.255.0"},
        {"24", true, "ffff:ff00::"},
        {" 8 trailing", true, "ff00::"},
        {"128", true, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
        {"1", true, "8000::"},
        {"0", false, nullptr},
        {"129", false, nullptr},
        {"-5", false, nullptr},
        {"abc", false, nullptr},
        {"99999999999999999999", false, nullptr},
        {"1.2", false, "1.0.0.2"}, // the system reads the short form; no contiguous mask
    };
    for (const auto& c : cases) {
        IPAddress a = ip("10.0.0.1");
        EXPECT_EQ(IPAddress::createFromPrefixOrMask(a, c.text), c.ok) << c.text;
        EXPECT_EQ(a.getAddressAsString(), c.stored ? c.stored : "10.0.0.1") << c.text;
    }
    // Prefix 63 means seven full bytes and then 0xfe in the eighth.
    IPAddress mask = ip("::");
    EXPECT_FALSE(IPv6Address::createFromPrefixLength(&mask, 0));
    EXPECT_TRUE(IPv6Address::createFromPrefixLength(&mask, 63));
    EXPECT_EQ(mask.getAddressAsString(), "ffff:ffff:ffff:fffe::");

    // Masking rebuilds the address, so the port drops to 0.
    IPAddress net = ip("192.168.77.200", 99);
    EXPECT_TRUE(net.applyMask(ip("255.255.255.0")));
    EXPECT_EQ(net.getAddressAndPortAsString(), "192.168.77.0:0");
    IPAddress net6 = ip("2001:db8:1:2::5", 99);
    EXPECT_TRUE(net6.applyMask(ip("ffff:ffff:ffff::")));
    EXPECT_EQ(net6.getAddressAndPortAsString(), "[2001:db8:1::]:0");
    // An IPv4 mask on a mapped address works on its IPv4 part; the result stays IPv6 but prints as
    // dotted text.
    IPAddress mapped = ip("::ffff:10.1.2.3", 99);
    EXPECT_TRUE(mapped.applyMask(ip("255.255.0.0")));
    EXPECT_TRUE(mapped.isIPv6());
    EXPECT_EQ(mapped.getAddressAndPortAsString(), "10.1.0.0:0");
    IPAddress v4 = ip("10.1.2.3");
    // An IPv6 mask on an IPv4 address is refused and the value is left as it was.
    EXPECT_FALSE(v4.applyMask(ip("ffff::")));
    EXPECT_EQ(v4.getAddressAsString(), "10.1.2.3");

    // Inversion also rebuilds the address, so port 5 becomes 0.
    EXPECT_EQ((~ip("255.255.255.0", 5)).getAddressAndPortAsString(), "0.0.0.255:0");
    EXPECT_EQ((~ip("ffff:ffff::")).getAddressAsString(), "::ffff:ffff:ffff:ffff:ffff:ffff");
    // Any non-IPv4 value passes the mask validity check.
    EXPECT_TRUE(IPv4Address::isValidNetworkMask(&net6));
}

TEST(IPAddress, EqualityAndOrderAcrossFamilies)
{
    EXPECT_EQ(ip("1.2.3.4", 1), ip("1.2.3.4", 2)); // the port is ignored
    EXPECT_EQ(ip("0.0.0.0"), ip("::"));
    EXPECT_EQ(ip("1.2.3.4"), ip("::ffff:1.2.3.4"));
    EXPECT_EQ(ip("255.255.255.255"), ip("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"));
    EXPECT_NE(ip("1.2.3.4"), ip("::1.2.3.4"));
    EXPECT_NE(ip("1.2.3.4"), ip("1.2.3.5"));

    // Scope ids are set through raw storage: copy out, edit the sockaddr_in6, then copy back in.
    IPAddress a = ip("fe80::1"), b = ip("fe80::1");
    sockaddr_in6 withScope{};
    sockaddr_storage s = a.get_sockaddr_storage();
    memcpy(&withScope, &s, sizeof withScope);
    withScope.sin6_scope_id = 2;
    memcpy(&s, &withScope, sizeof withScope);
    IPAddress::createFrom_sockaddr_storage(a, s);
    EXPECT_EQ(a, b); // one scope is zero
    withScope.sin6_scope_id = 3;
    memcpy(&s, &withScope, sizeof withScope);
    IPAddress::createFrom_sockaddr_storage(b, s);
    EXPECT_NE(a, b);
    // isSame compares raw bytes, so the differing scope ids show up here.
    EXPECT_FALSE(IPAddress::isSame(a.get_sockaddr_storage(), b.get_sockaddr_storage()));
    EXPECT_TRUE(IPAddress::isSame(a.get_sockaddr_storage(), a.get_sockaddr_storage()));

    EXPECT_LT(ip("9.255.255.255"), ip("10.0.0.0"));
    EXPECT_LT(ip("::1"), ip("::2"));
    EXPECT_LT(ip("1.2.3.4"), ip("::ffff:1.2.3.5"));
    EXPECT_GT(ip("fe80::"), ip("1.2.3.4"));
    EXPECT_LE(ip("1.2.3.4"), ip("::ffff:1.2.3.4"));
    EXPECT_GE(ip("1.2.3.4"), ip("::ffff:1.2.3.4"));
    // > is built from < and ==, so equal cross-family values are neither greater nor less.
    EXPECT_FALSE(ip("1.2.3.4") > ip("::ffff:1.2.3.4"));

    EXPECT_EQ(ip("::ffff:10.0.0.1", 80).asIPv4().getAddressAndPortAsString(), "10.0.0.1:80");
    // asIPv4 takes the last four bytes of any IPv6 address, not only carried ones, so a00:1 there
    // gives 10.0.0.1.
    EXPECT_EQ(ip("2001:db8::a00:1", 80).asIPv4().getAddressAndPortAsString(), "10.0.0.1:80");
    // The widened form is mapped, so it is IPv6 yet prints in dotted form with its port.
    EXPECT_EQ(ip("10.0.0.1", 80).asIPv6().getAddressAndPortAsString(), "10.0.0.1:80");
    EXPECT_TRUE(ip("10.0.0.1").asIPv6().isIPv6());
    EXPECT_EQ(ip("255.255.255.255").asIPv6().getAddressAsString(), "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
    EXPECT_EQ(ip("0.0.0.0", 3).asIPv6().getAddressAndPortAsString(), "[::]:3");
}

// Same-family order and masks against Python's ipaddress on random values.
TEST(IPAddress, SameFamilyOrderAndMasksAgreeWithPython)
{
    // The fixed seed keeps the generated pairs the same on every run.
    std::mt19937 rng(99);
    std::ostringstream input;
    std::vector<std::pair<IPAddress, IPAddress>> pairs;
    std::vector<int> prefixes;
    for (int i = 0; i < 300; ++i) {
        // Even iterations use IPv4 and odd ones IPv6, so every pair is same-family.
        bool six = i % 2;
        auto randomAddress = [&] {
            if (!six) return IPAddress::createFrom_ipaddr(rng());
            // About a quarter of the bytes are zero, producing runs that the text form can
            // compress.
            in6_addr a;
            for (auto& b : a.s6_addr)
                b = static_cast<unsigned char>(rng() % 4 == 0 ? 0 : rng());
            a.s6_addr[0] |= 0x20; // keep clear of the IPv4-carrying forms
            return IPAddress::createFrom_ip6addr(a);
        };
        // About one pair in ten repeats a, so equality is exercised.
        IPAddress a = randomAddress(), b = rng() % 10 == 0 ? a : randomAddress();
        // Prefix lengths run from 1 to 32 for IPv4 and from 1 to 128 for IPv6.
        int prefix = 1 + static_cast<int>(rng() % (six ? 128 : 32));
        pairs.emplace_back(a, b);
        prefixes.push_back(prefix);
        // Each input line holds the two addresses and the prefix, in the order the script splits
        // them.
        input << a.getAddressAsString() << ' ' << b.getAddressAsString() << ' ' << prefix << '\n';
    }
    // Per line, the script prints whether a < b, whether a == b, and the network address and
    // netmask of a with the prefix; strict=False lets host bits be set.
    static const char script[] = R"(
import ipaddress, sys
for line in sys.stdin:
    a, b, p = line.split()
    x, y = ipaddress.ip_address(a), ipaddress.ip_address(b)
    net = ipaddress.ip_network((x, int(p)), strict=False)
    print(int(x < y), int(x == y), net.network_address, net.netmask)
)";
    // A failing interpreter stops the test and shows its error output.
    auto result = zt::test::runCommand({"/usr/bin/python3", "-c", script}, input.str());
    ASSERT_EQ(result.exitCode, 0) << result.err;
    std::istringstream lines(result.out);
    for (size_t i = 0; i < pairs.size(); ++i) {
        int less, equal;
        std::string network, netmask;
        // ASSERT ends the loop at the first line that does not parse, so short output fails once
        // rather than for every remaining pair.
        ASSERT_TRUE(lines >> less >> equal >> network >> netmask);
        const auto& [a, b] = pairs[i];
        EXPECT_EQ(a < b, less == 1) << a.getAddressAsString() << " < " << b.getAddressAsString();
        EXPECT_EQ(a == b, equal == 1);
        IPAddress mask;
        // IPv6 masks come from the prefix directly, because the colon netmask python prints has no
        // dot in its first four characters and would be read as a number; IPv4 masks go through
        // the dotted netmask text.
        if (a.isIPv6()) {
            ASSERT_TRUE(IPv6Address::createFromPrefixLength(&mask, prefixes[i]));
        } else {
            // The all-ones IPv4 mask is stored but not accepted as a network mask.
            EXPECT_EQ(IPAddress::createFromPrefixOrMask(mask, netmask.c_str()), netmask != "255.255.255.255");
        }
        // This also holds for the all-ones IPv4 mask, because the refused mask was stored anyway.
        EXPECT_EQ(mask.getAddressAsString(), netmask);
        IPAddress masked = a;
        // Same-family masking always succeeds.
        ASSERT_TRUE(masked.applyMask(mask));
        EXPECT_EQ(masked.getAddressAsString(), network);
    }
}

TEST(IPAddress, SocketEndpoints)
{
    // Bound to loopback with port 0, so the system assigns a port, which getsockname then reports.
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    IPAddress local;
    ASSERT_TRUE(IPAddress::createFromSocketGetLocalPoint(local, listener));
    EXPECT_TRUE(local.isLoopbackAddress());
    EXPECT_NE(local.getPort(), 0);

    int client = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_storage target = local.get_sockaddr_storage();
    // getlen_sockaddr gives the IPv4 length connect expects rather than the full storage size.
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&target),
                      static_cast<socklen_t>(local.getlen_sockaddr())),
              0);
    IPAddress remote;
    ASSERT_TRUE(IPAddress::createFromSocketGetRemotePoint(remote, client));
    EXPECT_EQ(remote.getAddressAndPortAsString(), local.getAddressAndPortAsString());
    IPAddress unchanged = ip("10.0.0.1");
    // A listening socket has no peer, so getpeername fails and the object keeps 10.0.0.1.
    EXPECT_FALSE(IPAddress::createFromSocketGetRemotePoint(unchanged, listener)); // not connected
    EXPECT_EQ(unchanged.getAddressAsString(), "10.0.0.1");
    close(client);
    close(listener);

    // A local-domain socket: another family altogether.
    int pair[2];
    // A socketpair end gives AF_UNIX storage, which has no IP family, no port and the full
    // 128-byte length.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    IPAddress unixEnd;
    ASSERT_TRUE(IPAddress::createFromSocketGetLocalPoint(unixEnd, pair[0]));
    EXPECT_FALSE(unixEnd.isIPv4());
    EXPECT_FALSE(unixEnd.isIPv6());
    EXPECT_EQ(unixEnd.getPort(), 0);
    EXPECT_EQ(unixEnd.getlen_sockaddr(), 128u);
    EXPECT_NE(unixEnd, ip("0.0.0.0"));
    EXPECT_NE(unixEnd, ip("::"));
    EXPECT_TRUE(unixEnd < ip("::")); // family numbers decide: AF_UNIX before AF_INET6
    // ~ leaves a non-IP value as the default none address.
    EXPECT_EQ((~unixEnd).getAddressAsString(), "255.255.255.255");
    close(pair[0]);
    close(pair[1]);

    // A family the system cannot print leaves the caller's text alone.
    sockaddr_storage packet{};
    // Zeroed AF_PACKET storage makes getnameinfo refuse the family, so the object forms leave text
    // alone and the value form returns an empty string.
    packet.ss_family = AF_PACKET;
    IPAddress other;
    IPAddress::createFrom_sockaddr_storage(other, packet);
    std::string text = "untouched";
    other.getAddressAsString(text);
    EXPECT_EQ(text, "untouched");
    other.getAddressAndPortAsString(text);
    EXPECT_EQ(text, "untouched");
    EXPECT_EQ(other.getAddressAsString(), "");
}

} // namespace
} // namespace zanto::utils
