// RADIUS accounting stream against FreeRADIUS (its detail file shows what it accepted) and
// against a Python listener that checks the layout and the request authenticator byte by byte.
#include "log/net_stream_test_support.h"
#include "log/radius_protocol.h"
#include "log/radius_stream.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <cstring>
#include <memory>
#include <unistd.h>
#include <utility>

namespace zanto::log {
namespace {

using namespace zanto::log::test;

// freeradius -X with one accounting listener on 127.0.0.1, one client with the secret, the
// detail module writing every accepted request, and a dictionary naming our vendor attributes.
class FreeRadius {
public:
    explicit FreeRadius(const std::string& secret)
    {
        port = zt::test::startOnFreshPort([&](int candidate) { return start(secret, candidate); });
        EXPECT_TRUE(ready) << (process ? process->output() : std::string());
    }

    std::string url(const std::string& userInfo) const
    {
        return "radius://" + userInfo + "@127.0.0.1:" + std::to_string(port) + "/";
    }

    // The detail file once it holds n entries (each ends with its Timestamp line).
    std::string detail(size_t n)
    {
        std::string content;
        waitForFile(dir.file("detail"), [&](const std::string& text) {
            content = text;
            return countOf(text, "\tTimestamp = ") >= n;
        });
        return content;
    }

    zt::test::ChildProcess& server() { return *process; }
    std::string secretFile() const { return dir.file("secret"); }
    const std::string& configDir() const { return dir.path(); }

    int port = -1;
    bool ready = false;

private:
    zt::test::PortStart start(const std::string& secret, int port)
    {
        zt::test::writeFile(
            dir.file("radiusd.conf"),
            fillTemplate(R"(
prefix = /usr
exec_prefix = /usr
sysconfdir = /etc
sbindir = /usr/sbin
libdir = /usr/lib/freeradius
localstatedir = @DIR@
logdir = @DIR@
raddbdir = @DIR@
radacctdir = @DIR@
confdir = @DIR@
modconfdir = @DIR@
run_dir = @DIR@
db_dir = @DIR@
pidfile = @DIR@/radiusd.pid
name = freeradius
max_request_time = 30
cleanup_delay = 0
max_requests = 1024
hostname_lookups = no
log {
  destination = stdout
}
security {
  allow_core_dumps = no
  max_attributes = 200
  reject_delay = 0
  status_server = no
}
client local {
  ipaddr = 127.0.0.1
  secret = @SECRET@
}
modules {
  detail {
    filename = @DIR@/detail
    header = "%t"
    permissions = 0600
  }
}
server default {
  listen {
    type = acct
    ipaddr = 127.0.0.1
    port = @PORT@
  }
  accounting {
    detail
  }
}
)",
                         {{"@DIR@", dir.path()}, {"@SECRET@", secret}, {"@PORT@", std::to_string(port)}}));
        zt::test::writeFile(dir.file("dictionary"), "VENDOR\tZanto\t32473\n"
                                                    "BEGIN-VENDOR\tZanto\n"
                                                    "ATTRIBUTE\tZanto-Log-Type-1\t1\tstring\n"
                                                    "ATTRIBUTE\tZanto-Log-Type-23\t23\tinteger\n"
                                                    "ATTRIBUTE\tZanto-Log-Type-33\t33\toctets\n"
                                                    "ATTRIBUTE\tZanto-Log-Text\t254\tstring\n"
                                                    "END-VENDOR\tZanto\n");
        zt::test::writeFile(dir.file("secret"), secret);
        process = std::make_unique<zt::test::ChildProcess>(
            std::vector<std::string>{"freeradius", "-X", "-d", dir.path()});
        ready = process->waitForOutput("Ready to process requests");
        if (ready) return zt::test::PortStart::Started;
        // "Failed binding to ... Address already in use", and the server ends.
        return process->output().find("Address already in use") != std::string::npos ? zt::test::PortStart::Taken
                                                                                       : zt::test::PortStart::Failed;
    }

    zt::test::TempDir dir;
    std::unique_ptr<zt::test::ChildProcess> process;
};

// The entry of a detail file (entries end with an empty line) that contains marker; empty when
// there is none.
std::string entryWith(const std::string& detail, const std::string& marker)
{
    const size_t at = detail.find(marker);
    if (at == std::string::npos) return {};
    const size_t before = detail.rfind("\n\n", at);
    const size_t begin = before == std::string::npos ? 0 : before + 2;
    return detail.substr(begin, detail.find("\n\n", at) - begin);
}

// A structured message that carries only attributes.
class AttributeValue : public LogValue {
public:
    explicit AttributeValue(LogAttribute* first) : first(first) {}
    ~AttributeValue() override { delete first; }
    const char* getText() override { return nullptr; }
    LogAttribute* getAttributes() override { return std::exchange(first, nullptr); }
    void releaseText(const char*) override {}

private:
    LogAttribute* first;
};

LogAttribute* attribute(unsigned type, unsigned identifier, unsigned value, const char* data = nullptr)
{
    auto* a = new LogAttribute;
    a->type = type;
    a->attribute = identifier;
    a->value = data ? static_cast<unsigned>(std::strlen(data)) : value;
    a->data = data;
    return a;
}

// The nodes linked in order; the first owns the rest.
LogAttribute* chain(std::initializer_list<LogAttribute*> nodes)
{
    LogAttribute* previous = nullptr;
    for (LogAttribute* node : nodes) {
        if (previous) previous->next = node;
        previous = node;
    }
    return *nodes.begin();
}

class RadiusStreamTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!zt::test::haveProgram("freeradius")) GTEST_SKIP() << "freeradius is not installed";
    }
    const std::string pid = std::to_string(getpid());
};

TEST_F(RadiusStreamTest, TextMessagesReachTheDetailFile)
{
    FreeRadius radius("s3cret-shared");
    ASSERT_TRUE(radius.ready);

    // radclient proves the fixture first.
    const auto proof = zt::test::runCommand({"radclient", "-d", radius.configDir(), "-S", radius.secretFile(),
                                             "-x", "127.0.0.1:" + std::to_string(radius.port), "acct"},
                                            "Acct-Status-Type = Start, Acct-Session-Id = \"proof\"\n");
    ASSERT_EQ(proof.exitCode, 0) << proof.out << proof.err;
    ASSERT_NE(radius.detail(1).find("Acct-Session-Id = \"proof\""), std::string::npos);

    // User and password: NAS-Identifier, signed with the password.
    auto named = boost::make_shared<LSRadius>(nullptr, streamParam(radius.url("nas-7:s3cret-shared")));
    EXPECT_TRUE(named->log("tunnel up", 0));
    // Only a user: it is the secret, and NAS-IP-Address goes out instead.
    auto userOnly = boost::make_shared<LSRadius>(nullptr, streamParam(radius.url("s3cret-shared")));
    EXPECT_TRUE(userOnly->log("user only", 0));
    // A text longer than one vendor attribute carries its first 247 bytes.
    std::string longText(300, 'x');
    longText.replace(240, 10, "0123456789");
    EXPECT_TRUE(named->log(longText, 0));

    const std::string detail = radius.detail(4);
    const std::string tunnelUp = entryWith(detail, "Zanto-Log-Text = \"tunnel up\"");
    for (const std::string& line :
         {std::string("\tNAS-Identifier = \"nas-7\"\n"), "\tNAS-Port = " + pid + "\n",
          std::string("\tNAS-Port-Type = Virtual\n"), std::string("\tAcct-Session-Id = \"0\"\n"),
          std::string("\tAcct-Status-Type = Start\n")})
        EXPECT_NE(tunnelUp.find(line), std::string::npos) << line << " in " << detail;
    EXPECT_EQ(tunnelUp.find("NAS-IP-Address"), std::string::npos);

    const std::string userEntry = entryWith(detail, "Zanto-Log-Text = \"user only\"");
    EXPECT_NE(userEntry.find("\tNAS-IP-Address = 127.0.0.1\n"), std::string::npos) << detail;
    EXPECT_EQ(userEntry.find("NAS-Identifier"), std::string::npos);

    EXPECT_NE(detail.find("\tZanto-Log-Text = \"" + longText.substr(0, 247) + "\"\n"), std::string::npos)
        << detail;
}

TEST_F(RadiusStreamTest, WrongSecretIsRefusedWithoutAnEntry)
{
    FreeRadius radius("right-secret");
    ASSERT_TRUE(radius.ready);
    auto wrong = boost::make_shared<LSRadius>(nullptr, streamParam(radius.url("nas:wrong-secret")));
    EXPECT_TRUE(wrong->log("signed wrongly", 0)); // it went out; the server drops it
    EXPECT_TRUE(radius.server().waitForOutput("invalid Request Authenticator"));

    auto right = boost::make_shared<LSRadius>(nullptr, streamParam(radius.url("nas:right-secret")));
    EXPECT_TRUE(right->log("signed rightly", 0));
    const std::string detail = radius.detail(1);
    EXPECT_NE(detail.find("signed rightly"), std::string::npos) << detail;
    EXPECT_EQ(detail.find("signed wrongly"), std::string::npos) << detail;
}

TEST_F(RadiusStreamTest, StructuredValuesAreMappedOntoAttributes)
{
    FreeRadius radius("values");
    ASSERT_TRUE(radius.ready);
    auto stream = boost::make_shared<LSRadius>(nullptr, streamParam(radius.url("nas:values")));

    AttributeValue value(chain({
        attribute(LogAttribute::TypeInteger, 26, 12345),        // Acct-Input-Octets
        attribute(LogAttribute::TypeInteger2, 24, 1),           // Acct-Status-Type
        attribute(LogAttribute::TypeOctets, 28, 0, "sess-7"),   // Acct-Session-Id
        attribute(LogAttribute::TypeOctets, 21, 0, "called"),   // Called-Station-Id
        attribute(LogAttribute::TypeInteger, 46, 77),           // vendor type 23
        attribute(LogAttribute::TypeOctets, 55, 0, "\x01\x02"), // vendor type 33
        attribute(LogAttribute::TypeOctets, 56, 0, "first"),    // vendor type 1
        attribute(LogAttribute::TypeOctets, 100, 0, "other"),   // vendor type 254
        attribute(7, 22, 5),                                    // unknown type: skipped
    }));
    EXPECT_TRUE(stream->log(&value));

    const std::string detail = radius.detail(1);
    for (const char* line : {"\tAcct-Input-Octets = 12345\n", "\tAcct-Status-Type = Start\n",
                             "\tAcct-Session-Id = \"sess-7\"\n", "\tCalled-Station-Id = \"called\"\n",
                             "\tZanto-Log-Type-23 = 77\n", "\tZanto-Log-Type-33 = 0x0102\n",
                             "\tZanto-Log-Type-1 = \"first\"\n", "\tZanto-Log-Text = \"other\"\n"})
        EXPECT_NE(detail.find(line), std::string::npos) << line << " in " << detail;
    EXPECT_EQ(detail.find("Calling-Station-Id"), std::string::npos);

    // Nothing to send: no value, no attributes, a first attribute without type.
    AttributeValue empty(nullptr);
    AttributeValue untyped(attribute(0, 26, 1));
    EXPECT_FALSE(stream->log(static_cast<LogValue*>(nullptr)));
    EXPECT_FALSE(stream->log(&empty));
    EXPECT_FALSE(stream->log(&untyped));
}

// The bytes on the wire: layout, authenticator and the identifiers of consecutive requests.
TEST_F(RadiusStreamTest, RequestLayoutAuthenticatorAndIdentifiers)
{
    zt::test::TempDir dir;
    zt::test::writeFile(dir.file("secret"), "wire-secret");
    UdpCollector collector({"--radius-secret-file", dir.file("secret")});
    auto stream = boost::make_shared<LSRadius>(
        nullptr, streamParam("radius://nas:wire-secret@127.0.0.1:" + std::to_string(collector.port()) + "/"));
    EXPECT_EQ(stream->getFlags() & FLAG_SEE_REPEATS, FLAG_SEE_REPEATS);

    const unsigned seed = stream->getRandom();
    EXPECT_TRUE(stream->log("aaaa", 0));
    EXPECT_TRUE(stream->log("bbbb", 0));
    stream->setRandom(100);
    EXPECT_TRUE(stream->log("cccc", 0));

    char pidHex[9];
    snprintf(pidHex, sizeof pidHex, "%08x", static_cast<unsigned>(getpid()));
    unsigned previousId = 0;
    unsigned previousGrowth = 0;
    for (int n = 1; n <= 3; ++n) {
        auto lines = collector.datagram(n);
        const std::string& request = lines["radius"];
        ASSERT_FALSE(request.empty()) << lines["radius-error"];
        EXPECT_EQ(UdpCollector::field(request, "code"), "4");
        EXPECT_EQ(UdpCollector::field(request, "auth"), "ok");
        // 20 + NAS-Identifier 5 + NAS-Port 6 + NAS-Port-Type 6 + vendor 12 + session 3 + status 6
        EXPECT_EQ(UdpCollector::field(request, "length"), "58");
        EXPECT_EQ(UdpCollector::field(request, "attrs"),
                  std::string("32:6e6173,5:") + pidHex + ",61:00000005,44:30,40:00000001");
        const std::string text = std::string(4, static_cast<char>('a' + n - 1));
        EXPECT_EQ(UdpCollector::field(request, "vsa"), "32473/254:" + zt::test::toHex(text));

        // identifier = (high byte of the length + seed) mod 256; the seed grows by the previous
        // authenticator's bytes 0 + 3 * 5, and by what setRandom adds.
        const unsigned id = static_cast<unsigned>(std::stoi(UdpCollector::field(request, "id")));
        const unsigned expected = n == 1 ? seed : previousId + previousGrowth + (n == 3 ? 100 : 0);
        EXPECT_EQ(id, expected & 0xFF) << n;
        const auto authenticator = zt::test::fromHex(UdpCollector::field(request, "authenticator"));
        previousId = id;
        previousGrowth = authenticator[0] + static_cast<unsigned>(authenticator[3]) * authenticator[5];
    }
}

// Attributes that no longer fit are left out; the request stays within 4096 bytes and valid.
TEST_F(RadiusStreamTest, AFullRequestLeavesOutWhatDoesNotFit)
{
    zt::test::TempDir dir;
    zt::test::writeFile(dir.file("secret"), "full-secret");
    UdpCollector collector({"--radius-secret-file", dir.file("secret")});
    auto stream = boost::make_shared<LSRadius>(
        nullptr, streamParam("radius://full-secret@127.0.0.1:" + std::to_string(collector.port()) + "/"));

    const std::string vendorData(240, 'v'); // 248 bytes as a vendor attribute
    const std::string standardData(80, 's');
    const std::string tooLong(254, 't');
    std::vector<LogAttribute*> nodes;
    for (int i = 0; i < 20; ++i)
        nodes.push_back(attribute(LogAttribute::TypeOctets, 100, 0, vendorData.c_str()));
    nodes.push_back(attribute(LogAttribute::TypeOctets, 21, 0, tooLong.c_str()));
    nodes.push_back(attribute(LogAttribute::TypeOctets, 22, 0, standardData.c_str()));
    for (size_t i = 1; i < nodes.size(); ++i)
        nodes[i - 1]->next = nodes[i];
    AttributeValue value(nodes.front());
    EXPECT_TRUE(stream->log(&value));

    // 20 + NAS-IP-Address 6 + NAS-Port 6 + NAS-Port-Type 6 = 38; sixteen vendor attributes of
    // 248 bytes fit (4006), the seventeenth does not; a 254-byte value never goes; the last
    // attribute (82 bytes) still fits (4088).
    auto lines = collector.datagram(1);
    const std::string& request = lines["radius"];
    ASSERT_FALSE(request.empty()) << lines["radius-error"];
    EXPECT_EQ(UdpCollector::field(request, "auth"), "ok");
    EXPECT_EQ(UdpCollector::field(request, "length"), "4088");
    EXPECT_EQ(countOf(UdpCollector::field(request, "vsa"), "32473/254:"), 16u);
    EXPECT_EQ(UdpCollector::field(request, "attrs").find("30:"), std::string::npos);
    EXPECT_NE(UdpCollector::field(request, "attrs").find("31:" + zt::test::toHex(standardData)),
              std::string::npos);
}

// An unresolvable server gets nothing, not even a request to 0.0.0.0 (which Linux delivers
// locally); the default server is 127.0.0.1 port 1813.
TEST_F(RadiusStreamTest, UnresolvableHostSendsNothingAndDefaultsAreLocalPort1813)
{
    ZT_REQUIRE_ROOT();
    zt::test::NetNamespace ns;
    zt::test::TempDir dir;
    zt::test::writeFile(dir.file("secret"), "ns-secret");
    UdpCollector collector(
        {"--bind", "0.0.0.0", "--port", "1813", "--radius-secret-file", dir.file("secret")}, &ns);
    zt::test::NetNamespace::Enter inside(ns);

    auto unresolved =
        boost::make_shared<LSRadius>(nullptr, streamParam("radius://ns-secret@nohost.invalid/"));
    EXPECT_FALSE(unresolved->log("lost", 0));
    EXPECT_FALSE(unresolved->log("lost again", 0));
    auto local = boost::make_shared<LSRadius>(nullptr, streamParam("radius://ns-secret@/"));
    EXPECT_TRUE(local->log("local", 0));

    // Loopback keeps the order: the first request to arrive is the one sent last.
    auto lines = collector.datagram(1);
    EXPECT_EQ(UdpCollector::field(lines["radius"], "vsa"),
              "32473/254:" + zt::test::toHex(std::string("local")));
    EXPECT_NE(UdpCollector::field(lines["radius"], "attrs").find("4:7f000001"), std::string::npos)
        << lines["radius"];
}

} // namespace
} // namespace zanto::log
