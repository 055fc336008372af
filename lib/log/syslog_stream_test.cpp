// Syslog stream against rsyslogd (its RFC 5424 parser reads every field back) and against a
// Python listener that checks the raw bytes against the RFC 5424 grammar.
#include "log/net_stream_test_support.h"
#include "log/syslog_stream.h"
#include "utils/sys/os_info.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <memory>

namespace zanto::log {
namespace {

using namespace zanto::log::test;

constexpr long JANUARY = 1768471200; // 2026-01-15T10:00:00Z
constexpr long JULY = 1784109600;    // 2026-07-15T10:00:00Z

// HOSTNAME as the stream looks it up.
std::string localHostField()
{
    std::string name = zanto::utils::OSInfo::getHostByName();
    if (name.empty()) name = zanto::utils::OSInfo::getHostname();
    return LSSysLog::fieldText(name, LSSysLog::MAX_HOSTNAME);
}

// rsyslogd with one UDP input on 127.0.0.1:port writing the parsed fields of each message
// as one line "VERSION PRI TIMESTAMP HOSTNAME APP-NAME [MSG]".
class Rsyslog {
public:
    explicit Rsyslog(int port, const zt::test::NetNamespace* ns = nullptr)
    {
        const std::string conf = fillTemplate(R"(
global(workDirectory="@DIR@" processInternalMessages="on" parser.escapeControlCharactersOnReceive="off")
module(load="imudp")
template(name="fields" type="string"
         string="%PROTOCOL-VERSION% %PRI% %TIMESTAMP:::date-rfc3339% %HOSTNAME% %APP-NAME% [%msg%]\n")
ruleset(name="collected") {
  action(type="omfile" file="@DIR@/messages" template="fields")
}
input(type="imudp" address="127.0.0.1" port="@PORT@" ruleset="collected")
*.* action(type="omfile" file="@DIR@/internal")
)",
                                              {{"@DIR@", dir.path()}, {"@PORT@", std::to_string(port)}});
        zt::test::writeFile(dir.file("rsyslog.conf"), conf);
        std::vector<std::string> argv = {"rsyslogd", "-n",           "-f", dir.file("rsyslog.conf"),
                                         "-i",       dir.file("pid")};
        process = std::make_unique<zt::test::ChildProcess>(ns ? ns->exec(argv) : argv);
        // The start message follows the activation of the inputs.
        ready = waitForFile(dir.file("internal"), [](const std::string& text) {
            return text.find("] start") != std::string::npos;
        });
        EXPECT_TRUE(ready) << "rsyslogd did not start: " << process->output();
    }

    // Whether the UDP input got its port: rsyslogd goes on without it when the bind fails.
    bool listening() const
    {
        return ready && zt::test::readFile(dir.file("internal")).find("Could not create udp listener") ==
                            std::string::npos;
    }

    // The first n lines rsyslogd wrote; fewer after a time-out.
    std::vector<std::string> lines(size_t n)
    {
        std::string content;
        waitForFile(dir.file("messages"), [&](const std::string& text) {
            content = text;
            return countOf(text, "]\n") >= n;
        });
        std::vector<std::string> out;
        for (size_t at = 0; out.size() < n;) {
            const size_t end = content.find("]\n", at);
            if (end == std::string::npos) break;
            out.push_back(content.substr(at, end + 1 - at));
            at = end + 2;
        }
        return out;
    }

    bool ready = false;

private:
    zt::test::TempDir dir;
    std::unique_ptr<zt::test::ChildProcess> process;
};

class SyslogStreamTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!zt::test::haveProgram("rsyslogd")) GTEST_SKIP() << "rsyslogd is not installed";
    }
};

// One message through the log driver: the manager, a log and its stream, as a program sends it.
TEST_F(SyslogStreamTest, RsyslogReadsEveryFieldAndTheRawBytesFollowTheGrammar)
{
    struct Case {
        const char* user;     // URL user part, "" for none
        const char* fragment; // URL fragment, "" for none
        const char* appName;  // the manager's application name
        const char* zone;
        long time;
        std::string text;
        int pri;
        std::string app;
        const char* stamp;
    };
    const std::string longName(60, 'a');
    const Case cases[] = {
        {"", "", "", "UTC", JANUARY, "plain text", 14, "-", "2026-01-15T10:00:00Z"},
        {"16", "", "tunnelsvc", "UTC", JANUARY, "local0", 134, "tunnelsvc", "2026-01-15T10:00:00Z"},
        {"24", "frag", "tunnelsvc", "UTC", JANUARY, "facility out of range", 14, "frag",
         "2026-01-15T10:00:00Z"},
        {"abc", "", "", "UTC", JANUARY, "facility not a number", 6, "-", "2026-01-15T10:00:00Z"},
        {"", "", "", "Europe/Prague", JANUARY, "winter", 14, "-", "2026-01-15T11:00:00+01:00"},
        {"", "", "", "Europe/Prague", JULY, "summer", 14, "-", "2026-07-15T12:00:00+02:00"},
        {"", "", "", "Asia/Kolkata", JANUARY, "half hour", 14, "-", "2026-01-15T15:30:00+05:30"},
        {"", "", "my app", "UTC", JANUARY, "blank in the name", 14, "my_app", "2026-01-15T10:00:00Z"},
        {"", "caf\xC3\xA9", "", "UTC", JANUARY, "\xC5\xBEluťoučký kůň", 14, "caf__", "2026-01-15T10:00:00Z"},
        {"", "", longName.c_str(), "UTC", JANUARY, "long name", 14, longName.substr(0, 48),
         "2026-01-15T10:00:00Z"},
    };
    std::unique_ptr<Rsyslog> started;
    const int rsyslogPort = zt::test::startOnFreshPort([&](int port) {
        started = std::make_unique<Rsyslog>(port);
        if (started->listening()) return zt::test::PortStart::Started;
        return started->ready ? zt::test::PortStart::Taken : zt::test::PortStart::Failed;
    });
    ASSERT_GT(rsyslogPort, 0);
    Rsyslog& rsyslog = *started;
    UdpCollector collector({"--syslog"});
    zt::test::TempDir root;
    const std::string host = localHostField();

    auto url = [](const Case& c, int port) {
        std::string text = "syslog://";
        if (*c.user) text += std::string(c.user) + "@";
        text += "127.0.0.1:" + std::to_string(port);
        if (*c.fragment) text += std::string("#") + c.fragment;
        return text;
    };
    for (const Case& c : cases) {
        zt::test::runOrFail({"env", std::string("TZ=") + c.zone,
                             zt::test::buildDir() + "/tests/logdriver/log_driver", "--root", root.path(),
                             "--url", url(c, rsyslogPort), "--url", url(c, collector.port()), "--app-name",
                             c.appName, "--time", std::to_string(c.time), c.text});
    }

    const size_t count = std::size(cases);
    const std::vector<std::string> parsed = rsyslog.lines(count);
    ASSERT_EQ(parsed.size(), count);
    for (size_t i = 0; i < count; ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parsed[i], "1 " + std::to_string(c.pri) + " " + c.stamp + " " + host + " " + c.app + " [" +
                                 BOM + " " + c.text + "]");

        auto lines = collector.datagram(static_cast<int>(i) + 1);
        ASSERT_EQ(lines.count("syslog"), 1u) << lines["syslog-error"];
        const std::string& fields = lines["syslog"];
        EXPECT_EQ(UdpCollector::field(fields, "pri"), std::to_string(c.pri));
        EXPECT_EQ(UdpCollector::field(fields, "timestamp"), c.stamp);
        EXPECT_EQ(UdpCollector::field(fields, "hostname"), host);
        EXPECT_EQ(UdpCollector::field(fields, "app"), c.app);
        EXPECT_EQ(UdpCollector::field(fields, "procid") + UdpCollector::field(fields, "msgid") +
                      UdpCollector::field(fields, "sd"),
                  "---");
        // The message: the byte-order mark with one space on each side, then the text unchanged.
        EXPECT_EQ(UdpCollector::field(fields, "msg"), zt::test::toHex(BOM + " " + c.text));
    }
}

TEST_F(SyslogStreamTest, DefaultPort514InANamespace)
{
    ZT_REQUIRE_ROOT();
    zt::test::NetNamespace ns;
    Rsyslog rsyslog(514, &ns);
    ASSERT_TRUE(rsyslog.ready);
    zt::test::TempDir root;
    const auto result =
        ns.run({zt::test::buildDir() + "/tests/logdriver/log_driver", "--root", root.path(), "--url",
                "syslog://127.0.0.1", "--time", std::to_string(JANUARY), "to the default port"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const auto parsed = rsyslog.lines(1);
    ASSERT_EQ(parsed.size(), 1u);
    EXPECT_NE(parsed[0].find(" 14 2026-01-15T"), std::string::npos) << parsed[0];
    EXPECT_NE(parsed[0].find(BOM + " to the default port]"), std::string::npos) << parsed[0];
}

TEST_F(SyslogStreamTest, StandaloneStreamDefaultsAndFailures)
{
    UdpCollector collector({"--syslog"});
    const std::string url = "syslog://127.0.0.1:" + std::to_string(collector.port());

    // Without a log: user facility, informational severity, no application name.
    auto stream = boost::make_shared<LSSysLog>(nullptr, streamParam(url));
    EXPECT_EQ(stream->getPri(), 14u);
    EXPECT_EQ(stream->getAppName(), "-");
    EXPECT_EQ(stream->getProtocolType(), IpConfig::ProtocolUdp);

    // A message that no datagram can hold is reported as not written.
    EXPECT_FALSE(stream->log(std::string(70000, 'x'), JANUARY));

    // Created disabled: neither resolved nor bound, but it sends once enabled.
    auto disabled = boost::make_shared<LSSysLog>(nullptr, streamParam(url, FLAG_DISABLED));
    disabled->enable();
    EXPECT_TRUE(disabled->log("enabled later", JANUARY));
    auto lines = collector.datagram(1);
    EXPECT_EQ(UdpCollector::field(lines["syslog"], "msg"), zt::test::toHex(BOM + " enabled later"));
}

} // namespace
} // namespace zanto::log
