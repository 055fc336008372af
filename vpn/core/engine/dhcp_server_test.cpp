// The DHCP server's answers to requests built byte by byte, checked field by field.
#include "core/engine/dhcp_server.h"

#include "engine_test_util.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>

namespace vpncore {
namespace {

using test::Bytes;
using test::ip;

// The last byte is 0xFF so that the answer's source MAC, the client's with its last byte plus one,
// wraps to 0x00 as checked below.
const uint8_t kClientMac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0xFF};

// A BOOTREQUEST from the client with the given options (code, value); cookie replaceable.
Bytes request(const std::vector<std::pair<uint8_t, Bytes>>& options, uint8_t op = 1, uint32_t ciaddr = 0,
              bool goodCookie = true)
{
    // A DHCP message is 236 fixed bytes plus the 4-byte magic cookie, so options start at 240
    // (kOptionsOffset); htype 1 and hlen 6 describe an Ethernet hardware address of 6 bytes.
    Bytes dhcp(240, 0);
    dhcp[0] = op;
    dhcp[1] = 1;
    dhcp[2] = 6;
    dhcp[4] = 0xDE, dhcp[5] = 0xAD, dhcp[6] = 0xBE, dhcp[7] = 0xEF; // xid
    // ciaddr lies at offset 12 and chaddr at 28; both are copied as raw bytes, so ciaddr keeps the
    // byte order the caller passed.
    std::memcpy(dhcp.data() + 12, &ciaddr, 4);
    std::memcpy(dhcp.data() + 28, kClientMac, 6);
    // goodCookie false changes only the cookie's last byte, from 99 to 98.
    const uint8_t cookie[4] = {99, 130, 83, goodCookie ? uint8_t(99) : uint8_t(98)};
    std::memcpy(dhcp.data() + 236, cookie, 4);
    // Each option is written as its code, one length byte and the value.
    for (const auto& [code, value] : options) {
        dhcp.push_back(code);
        dhcp.push_back(uint8_t(value.size()));
        dhcp.insert(dhcp.end(), value.begin(), value.end());
    }
    // The end option 255 is the frame's last byte, which the tests that cut or replace it rely on.
    dhcp.push_back(255);
    const uint8_t broadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    return test::ipv4UdpFrame(0, 0xFFFFFFFF, 68, 67, dhcp, broadcast, kClientMac);
}

Bytes type(uint8_t t)
{
    return Bytes{t};
}

Bytes addr(const char* dotted)
{
    // The address bytes in memory order, the form in which the answer's address options are
    // compared.
    uint32_t a = ip(dotted);
    return Bytes(reinterpret_cast<uint8_t*>(&a), reinterpret_cast<uint8_t*>(&a) + 4);
}

VpnInterfaceConfig settings()
{
    VpnInterfaceConfig s;
    s.ip = ip("10.0.0.5");
    s.mask = ip("255.255.255.0");
    s.dns1 = ip("10.0.0.53");
    s.dns2 = ip("10.0.0.54");
    s.dnsSuffix = "corp.example";
    s.wins1 = ip("10.0.0.137");
    return s;
}

// The answer's parts, parsed.
struct Answer {
    Bytes frame;
    std::map<uint8_t, Bytes> options;
    std::vector<uint8_t> order;
    // 42 is the length of the Ethernet, IP and UDP headers; field() copies 4 raw bytes without
    // byte-order conversion, so callers compare with htonl or ip() values.
    const uint8_t* dhcp() const { return frame.data() + 42; }
    uint32_t field(size_t offset) const
    {
        uint32_t v;
        std::memcpy(&v, dhcp() + offset, 4);
        return v;
    }
};

// Adds big-endian 16-bit words, pads an odd last byte as a high byte and folds carries back in;
// e.g. 0x1FFFE folds to 0xFFFF. A header whose checksum is right sums to 0xFFFF.
uint16_t onesComplement(const uint8_t* data, size_t length, uint32_t sum = 0)
{
    for (size_t i = 0; i + 1 < length; i += 2)
        sum += (data[i] << 8) | data[i + 1];
    if (length & 1) sum += data[length - 1] << 8;
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return uint16_t(sum);
}

bool answer(DhcpServer& server, const Bytes& req, Answer& out)
{
    // Static so that the one large buffer is reused; its length is reset before each call because
    // a free packet's length is its capacity.
    static DriverPacket packet;
    packet.length = kFrameSpace;
    // Offsets 14 and 34 hold for an IP header without options, which is how request() builds
    // frames.
    const auto* iph = reinterpret_cast<const cmn::iphdr*>(req.data() + 14);
    const auto* udp = reinterpret_cast<const cmn::udphdr*>(req.data() + 34);
    if (!server.handleDhcpPacket(req.data(), iph, udp, uint32_t(req.size()), &packet)) return false;
    out.frame.assign(packet.frame, packet.frame + packet.length);
    // Walks the answer's options from 42 + 240 until the end option, skipping each by 2 plus its
    // length byte, and records their order.
    for (size_t i = 42 + 240; i < out.frame.size() && out.frame[i] != 255;) {
        out.order.push_back(out.frame[i]);
        out.options[out.frame[i]] =
            Bytes(out.frame.begin() + i + 2, out.frame.begin() + i + 2 + out.frame[i + 1]);
        i += 2 + out.frame[i + 1];
    }
    // Both checksums verify: the header sums to 0xFFFF, the UDP segment with its pseudo-header too.
    EXPECT_EQ(onesComplement(out.frame.data() + 14, 20), 0xFFFF);
    const uint8_t* ipHeader = out.frame.data() + 14;
    // The pseudo-header is the source and destination addresses (IP header bytes 12 to 19),
    // protocol 17 and the UDP length, which is the frame size minus 34; its sum seeds the
    // segment's sum.
    uint32_t pseudo = onesComplement(ipHeader + 12, 8) + 17 + (out.frame.size() - 34);
    EXPECT_EQ(onesComplement(out.frame.data() + 34, out.frame.size() - 34, pseudo), 0xFFFF);
    return true;
}

// Asks for mask (1), router (3), name servers (6), domain (15), WINS (44) and lease time (51).
const Bytes kAskAll = {1, 3, 6, 15, 44, 51};

TEST(DhcpServer, ServerIdentifierIsTheFirstOrSecondHostOfTheNetwork)
{
    struct Case {
        const char* ip;
        const char* expected;
    } cases[] = {{"10.0.0.5", "10.0.0.1"}, {"10.0.0.1", "10.0.0.2"}, {"172.16.9.200", "172.16.9.1"}};
    for (const Case& c : cases) {
        DhcpServer server;
        VpnInterfaceConfig s = settings();
        s.ip = ip(c.ip);
        server.enable(s);
        EXPECT_EQ(server.serverIdentifier(), ip(c.expected)) << c.ip;
    }
}

TEST(DhcpServer, DiscoverGetsAnOfferWithTheTunnelSettings)
{
    DhcpServer server;
    server.enable(settings());
    Answer a;
    ASSERT_TRUE(answer(server, request({{53, type(1)}, {55, kAskAll}}, 1, ip("1.2.3.4")), a));

    // Type and server identifier come first, then mask, lease and renewal times, then the asked
    // name servers, domain and WINS; the asked router (3) is not sent.
    EXPECT_EQ(a.order, (std::vector<uint8_t>{53, 54, 1, 51, 58, 6, 15, 44}));
    EXPECT_EQ(a.options[53], type(2));
    EXPECT_EQ(a.options[54], addr("10.0.0.1"));
    EXPECT_EQ(a.options[1], addr("255.255.255.0"));
    // 0x00015180 is 86400 (kLeaseSeconds) and 0x0000A8C0 is 43200 (kRenewalSeconds), both
    // big-endian.
    EXPECT_EQ(a.options[51], (Bytes{0x00, 0x01, 0x51, 0x80}));
    EXPECT_EQ(a.options[58], (Bytes{0x00, 0x00, 0xA8, 0xC0}));
    Bytes dns = addr("10.0.0.53");
    Bytes dns2 = addr("10.0.0.54");
    dns.insert(dns.end(), dns2.begin(), dns2.end());
    EXPECT_EQ(a.options[6], dns);
    // The domain is sent without its terminating NUL, hence end - 1.
    EXPECT_EQ(a.options[15], Bytes(std::begin("corp.example"), std::end("corp.example") - 1));
    EXPECT_EQ(a.options[44], addr("10.0.0.137"));

    EXPECT_EQ(a.dhcp()[0], 2);                // BOOTREPLY
    EXPECT_EQ(a.field(4), htonl(0xDEADBEEF)); // xid kept
    EXPECT_EQ(a.field(12), 0u);               // ciaddr cleared in an offer
    EXPECT_EQ(a.field(16), ip("10.0.0.5"));   // yiaddr
    EXPECT_EQ(a.field(20), ip("10.0.0.1"));   // siaddr
    EXPECT_EQ(0, std::memcmp(a.dhcp() + 28, kClientMac, 6));

    // Ethernet and IP: to the client from the server identifier, broadcast while it has no address.
    EXPECT_EQ(0, std::memcmp(a.frame.data(), kClientMac, 6));
    EXPECT_EQ(a.frame[11], 0x00); // the client's last MAC byte plus one, wrapped
    EXPECT_EQ(0, std::memcmp(a.frame.data() + 6, kClientMac, 5));
    uint32_t src, dst;
    std::memcpy(&src, a.frame.data() + 26, 4);
    std::memcpy(&dst, a.frame.data() + 30, 4);
    EXPECT_EQ(src, ip("10.0.0.1"));
    EXPECT_EQ(dst, 0xFFFFFFFFu);
    EXPECT_EQ(a.frame[34] << 8 | a.frame[35], 67);
    EXPECT_EQ(a.frame[36] << 8 | a.frame[37], 68);
    EXPECT_EQ(server.handledPacketsCount(), 1u);
}

TEST(DhcpServer, RequestsGetAckOrNakByTheAddressAsked)
{
    struct Case {
        const char* name;
        std::vector<std::pair<uint8_t, Bytes>> options;
        uint32_t ciaddr;
        uint8_t expectedType;
    } cases[] = {
        {"option 50 with the served address", {{53, type(3)}, {50, addr("10.0.0.5")}, {55, kAskAll}}, 0, 5},
        {"option 50 with another address", {{53, type(3)}, {50, addr("10.0.0.9")}, {55, kAskAll}}, 0, 6},
        {"no option 50, ciaddr 0", {{53, type(3)}, {55, kAskAll}}, 0, 5},
        {"no option 50, ciaddr served", {{53, type(3)}, {55, kAskAll}}, ip("10.0.0.5"), 5},
        {"no option 50, other ciaddr", {{53, type(3)}, {55, kAskAll}}, ip("10.0.0.6"), 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DhcpServer server;
        server.enable(settings());
        Answer a;
        ASSERT_TRUE(answer(server, request(c.options, 1, c.ciaddr), a));
        EXPECT_EQ(a.options[53], type(c.expectedType));
        if (c.expectedType == 6) {
            EXPECT_EQ(a.order, (std::vector<uint8_t>{53, 54}));
            EXPECT_EQ(a.field(16), 0u);
            // 258 is the UDP header (8), the 240-byte message, option 53 (3 bytes), option 54 (6
            // bytes) and the end byte.
            EXPECT_EQ(a.frame.size(), 14u + 20 + 258);
        } else {
            EXPECT_EQ(a.field(16), ip("10.0.0.5"));
            EXPECT_EQ(a.field(12), c.ciaddr); // an ACK keeps ciaddr
        }
    }
}

TEST(DhcpServer, OptionsFollowTheSettingsAndTheParameterRequestList)
{
    VpnInterfaceConfig oneDns = settings();
    oneDns.dns2 = 0;
    VpnInterfaceConfig noDns = settings();
    noDns.dns1 = noDns.dns2 = 0;
    struct Case {
        const char* name;
        VpnInterfaceConfig settings;
        Bytes asked;
        std::vector<uint8_t> order;
        size_t dnsLength;
    } cases[] = {
        {"one name server", oneDns, kAskAll, {53, 54, 1, 51, 58, 6, 15, 44}, 4},
        {"no name server: no domain either", noDns, kAskAll, {53, 54, 1, 51, 58, 44}, 0},
        {"domain and WINS not asked", settings(), {1, 6}, {53, 54, 1, 51, 58, 6}, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DhcpServer server;
        server.enable(c.settings);
        Answer a;
        ASSERT_TRUE(answer(server, request({{53, type(1)}, {55, c.asked}}), a));
        EXPECT_EQ(a.order, c.order);
        EXPECT_EQ(a.options[6].size(), c.dnsLength);
    }
}

TEST(DhcpServer, RequestsThatGetNoAnswer)
{
    Bytes tooShort = request({{53, type(1)}, {55, kAskAll}});
    // One byte short of the 240 bytes up to and including the cookie.
    tooShort.resize(14 + 20 + 8 + 239);
    Bytes noEnd = request({{53, type(1)}, {55, kAskAll}});
    noEnd.back() = 0; // the end option becomes a pad: the options run off the end
    Bytes cutOption = request({{53, type(1)}});
    cutOption.pop_back();    // drop the end byte ...
    cutOption.push_back(55); // ... and leave an option without its length byte
    Bytes overlong = request({{53, type(1)}});
    overlong.pop_back();
    overlong.insert(overlong.end(), {55, 200, 1}); // claims 200 bytes, has 1

    struct Case {
        const char* name;
        Bytes frame;
        // Only the first case leaves the server disabled.
        bool enabled = true;
    } cases[] = {
        {"server disabled", request({{53, type(1)}, {55, kAskAll}}), false},
        {"239-byte message", tooShort},
        {"options without end", noEnd},
        {"option without length", cutOption},
        {"option longer than the message", overlong},
        {"BOOTREPLY", request({{53, type(1)}, {55, kAskAll}}, 2)},
        {"no message type", request({{55, kAskAll}})},
        {"discover without parameter request list", request({{53, type(1)}})},
        {"release", request({{53, type(7)}, {55, kAskAll}})},
        {"inform", request({{53, type(8)}, {55, kAskAll}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DhcpServer server;
        if (c.enabled) server.enable(settings());
        Bytes exact(c.frame);
        Answer a;
        EXPECT_FALSE(answer(server, exact, a));
        // The count rises only for answered requests.
        EXPECT_EQ(server.handledPacketsCount(), 0u);
    }
}

TEST(DhcpServer, WrongCookieIsLoggedButAnswered)
{
    DhcpServer server;
    server.enable(settings());
    Answer a;
    EXPECT_TRUE(answer(server, request({{53, type(1)}, {55, kAskAll}}, 1, 0, false), a));
}

TEST(DhcpServer, EnableRestartsTheCountAndDisableStopsAnswers)
{
    DhcpServer server;
    server.enable(settings());
    Answer a;
    ASSERT_TRUE(answer(server, request({{53, type(1)}, {55, kAskAll}}), a));
    EXPECT_EQ(server.handledPacketsCount(), 1u);
    // Enabling again restarts the count at zero.
    server.enable(settings());
    EXPECT_EQ(server.handledPacketsCount(), 0u);
    server.disable();
    EXPECT_FALSE(answer(server, request({{53, type(1)}, {55, kAskAll}}), a));
}

} // namespace
} // namespace vpncore
