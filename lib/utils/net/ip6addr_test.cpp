/*
 * Tests the text forms, bit operations and ordering of ip6addr against fixed examples, then
 * against Python's ipaddress module on random addresses. The helpers parse, compressed and full
 * wrap fromString and toString. parse records a failed expectation but still returns the address,
 * so one bad input does not stop the test.
 */
#include "utils/net/ip6addr.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace zanto::utils {
namespace {

ip6addr parse(const char* text)
{
    ip6addr a;
    EXPECT_TRUE(a.fromString(text)) << text;
    return a;
}

std::string compressed(const ip6addr& a)
{
    std::string s;
    return a.toString(s);
}

std::string full(const ip6addr& a)
{
    std::string s;
    return a.toString(s, true);
}

TEST(Ip6addr, TextForms)
{
    ip6addr a;
    EXPECT_TRUE(a.fromString("::"));
    EXPECT_TRUE(a.fromString("::1"));
    // The refused texts cover empty input, an IPv4 address, a prefix length, two "::", a
    // five-digit group and a zone index.
    for (const char* refused : {"", "1.2.3.4", "::1/64", "1::2::3", "12345::", "fe80::1%eth0"})
        EXPECT_FALSE(a.fromString(refused)) << refused;

    std::string s = "stale";
    // toString assigns rather than appends, so the stale text is gone from every result.
    EXPECT_EQ(ip6addr::IPV6_UNDEFINED_ADDR.toString(s, false, true), "");
    EXPECT_EQ(ip6addr::IPV6_UNDEFINED_ADDR.toString(s, false, false), "::");
    EXPECT_EQ(ip6addr::IPV6_UNDEFINED_ADDR.toString(s, true, false),
              "0000:0000:0000:0000:0000:0000:0000:0000");
    EXPECT_EQ(full(parse("::1")), "0000:0000:0000:0000:0000:0000:0000:0001");
    EXPECT_EQ(compressed(parse("FE80:0:0:0:0:0:0:ABCD")), "fe80::abcd");
    EXPECT_EQ(compressed(parse("::ffff:1.2.3.4")), "::ffff:1.2.3.4");

    char buf[40];
    memset(buf, 'x', sizeof buf);
    // A size of 39 is below MIN_STR_SIZE, so only the first byte is set to NUL; the 'x' after it
    // shows that nothing else was written.
    parse("::1").toStringBuffer(buf, 39, true, false);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(buf[1], 'x');
    parse("::1").toStringBuffer(buf, 40, true, false);
    EXPECT_STREQ(buf, "0000:0000:0000:0000:0000:0000:0000:0001");
    // A compressed form that does not fit leaves an empty, terminated buffer.
    char small[8];
    // The fifteen characters of this address do not fit in 8 bytes, and the buffer is below 40
    // bytes, so no fallback runs.
    parse("1:2:3:4:5:6:7:8").toStringBuffer(small, sizeof small, false, false);
    EXPECT_STREQ(small, "");
}

TEST(Ip6addr, BitOperationsAndOrder)
{
    ip6addr ones = ~ip6addr{};
    EXPECT_EQ(full(ones >> 1), "7fff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
    // A left shift of 100 bits leaves 28 one bits: seven f digits, then a 0 in the second group.
    EXPECT_EQ(full(ones << 100), "ffff:fff0:0000:0000:0000:0000:0000:0000");
    EXPECT_EQ(compressed(parse("::1") << 64), "0:0:0:1::");
    // 0:0:0:1:: is 2^64, and shifting it right by 63 gives 2.
    EXPECT_EQ(compressed(parse("0:0:0:1::") >> 63), "::2");
    EXPECT_EQ(compressed(parse("8000::") >> 127), "::1");
    EXPECT_EQ(compressed(parse("::1") << 127), "8000::");
    EXPECT_EQ((parse("::1") << 0), parse("::1"));
    EXPECT_EQ((parse("::1") << 128), ip6addr{});
    EXPECT_EQ(compressed(parse("fe80::1234") & parse("ffff:ffff::")), "fe80::");
    EXPECT_EQ(compressed(parse("fe80::") | parse("::1")), "fe80::1");

    EXPECT_TRUE(parse("::1") < parse("::2"));
    EXPECT_FALSE(parse("::2") < parse("::1"));
    // The first bytes decide the order: 0x00 in the mapped address is below 0xfe.
    EXPECT_TRUE(parse("::ffff:0:0") < parse("fe80::"));
    EXPECT_TRUE(parse("7fff::") < parse("8000::"));
    EXPECT_FALSE(parse("::1") < parse("::1"));

    EXPECT_FALSE(static_cast<bool>(ip6addr::IPV6_UNDEFINED_ADDR));
    EXPECT_TRUE(static_cast<bool>(parse("::1")));
    ip6addr r = parse("fe80::1");
    r.reset();
    EXPECT_EQ(r, ip6addr::IPV6_UNDEFINED_ADDR);
}

// Random addresses with runs of zero groups, checked against Python's ipaddress module:
// compressed and exploded forms, order, prefix masks and shifts. Addresses that the
// system prints with an embedded dotted quad are left out of the text comparison
// (Python never prints one).
TEST(Ip6addr, AgreesWithPythonIpaddress)
{
    std::mt19937_64 rng(4242);
    std::vector<ip6addr> values;
    for (int i = 0; i < 400; ++i) {
        ip6addr a;
        for (int g = 0; g < 8; ++g) {
            // Each group is zero one time in three, so runs of zeros occur for "::" compression. A
            // further one in seven is forced below 16, so groups with fewer digits also appear.
            unsigned v = (rng() % 3 == 0) ? 0 : static_cast<unsigned>(rng() % 0x10000);
            if (rng() % 7 == 0) v = static_cast<unsigned>(rng() % 16);
            a.addr.s6_addr[2 * g] = static_cast<unsigned char>(v >> 8);
            a.addr.s6_addr[2 * g + 1] = static_cast<unsigned char>(v);
        }
        values.push_back(a);
    }
    std::ostringstream input;
    std::vector<int> prefixes, shifts;
    for (const auto& a : values) {
        // Prefixes take every length from 0 to 128. Shifts stay between 1 and 127, away from the
        // counts that operator>> and operator<< treat specially.
        int prefix = static_cast<int>(rng() % 129);
        int shift = 1 + static_cast<int>(rng() % 127);
        prefixes.push_back(prefix);
        shifts.push_back(shift);
        input << full(a) << ' ' << prefix << ' ' << shift << '\n';
    }
    // For each line, the script prints the compressed form, the exploded form and the network
    // address for the prefix. It then prints whether the previous address is smaller ('x' on the
    // first line) and the two shifted values, masked to 128 bits to match logical shifts.
    static const char script[] = R"(
import ipaddress, sys
M = (1 << 128) - 1
prev = None
for line in sys.stdin:
    text, prefix, shift = line.split()
    a = ipaddress.IPv6Address(text)
    n = int(a)
    net = ipaddress.IPv6Network((a, int(prefix)), strict=False).network_address
    less = 'x' if prev is None else ('1' if prev < n else '0')
    print(str(a), a.exploded, str(net), less,
          ipaddress.IPv6Address((n >> int(shift)) & M).exploded,
          ipaddress.IPv6Address((n << int(shift)) & M).exploded)
    prev = n
)";
    // The address list is passed to the script, which reads it from standard input; the exit
    // status is checked before any output is read.
    auto result = zt::test::runCommand({"/usr/bin/python3", "-c", script}, input.str());
    ASSERT_EQ(result.exitCode, 0) << result.err;
    std::istringstream lines(result.out);
    for (size_t i = 0; i < values.size(); ++i) {
        std::string pyCompressed, pyFull, pyNet, pyLess, pyRight, pyLeft;
        ASSERT_TRUE(lines >> pyCompressed >> pyFull >> pyNet >> pyLess >> pyRight >> pyLeft);
        const ip6addr& a = values[i];
        std::string ours = compressed(a);
        if (ours.find('.') == std::string::npos) {
            EXPECT_EQ(ours, pyCompressed);
        }
        EXPECT_EQ(full(a), pyFull);
        ip6addr back;
        // Parsing Python's compressed form back must give the same bytes, even for the dotted
        // forms that are skipped above.
        ASSERT_TRUE(back.fromString(pyCompressed));
        EXPECT_EQ(back, a);

        // A prefix of p keeps the top p bits: 16 gives ~0 << 112, which is ffff::, and 0 gives the
        // zero mask.
        ip6addr mask = prefixes[i] == 0 ? ip6addr{} : (~ip6addr{}) << (128 - prefixes[i]);
        ip6addr expectedNet;
        ASSERT_TRUE(expectedNet.fromString(pyNet));
        EXPECT_EQ(a & mask, expectedNet) << pyCompressed << "/" << prefixes[i];

        if (i > 0) {
            // Order is compared only between neighbouring addresses, which matches the script's
            // prev.
            EXPECT_EQ(values[i - 1] < a, pyLess == "1") << pyCompressed;
        }
        EXPECT_EQ(full(a >> shifts[i]), pyRight) << pyCompressed << " >> " << shifts[i];
        EXPECT_EQ(full(a << shifts[i]), pyLeft) << pyCompressed << " << " << shifts[i];
    }
}

} // namespace
} // namespace zanto::utils
