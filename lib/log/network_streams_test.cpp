// The network streams as a program meets them: the plain UDP stream byte for byte, the log
// driver reaching every network stream, a collector whose name
// resolves only after the streams were made, repeats on RADIUS, and the endpoints reported.
#include "log/log.h"
#include "log/log_manager.h"
#include "log/net_stream_test_support.h"
#include "log/radius_stream.h"
#include "log/syslog_stream.h"
#include "log/udp_log_stream.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <fstream>
#include <sched.h>
#include <sys/mount.h>

namespace zanto::log {
namespace {

using namespace zanto::log::test;

std::string logDriver()
{
    return zt::test::buildDir() + "/tests/logdriver/log_driver";
}

TEST(PlainUdpStreamTest, EachTextIsOneDatagramByteForByte)
{
    UdpCollector collector;
    auto stream = boost::make_shared<LSWinLog>(
        nullptr, streamParam("winlog://127.0.0.1:" + std::to_string(collector.port())));
    ASSERT_TRUE(stream->isOk());
    EXPECT_EQ(stream->getProtocolType(), IpConfig::ProtocolUdp);

    std::string everyByte;
    for (int b = 0; b < 256; ++b)
        everyByte += static_cast<char>(b);
    const std::string texts[] = {"first line\nsecond line\r\nthird line\n", "", everyByte,
                                 std::string(8000, 'q')};
    for (const std::string& text : texts)
        EXPECT_TRUE(stream->log(text, 0));
    // Nothing is cut or split: a text no datagram can hold is not written.
    EXPECT_FALSE(stream->log(std::string(70000, 'x'), 0));

    for (size_t i = 0; i < std::size(texts); ++i)
        EXPECT_EQ(collector.hex(static_cast<int>(i) + 1), zt::test::toHex(texts[i])) << i;
}

TEST(PlainUdpStreamTest, DefaultPort514AndAnUnresolvableHostInANamespace)
{
    ZT_REQUIRE_ROOT();
    zt::test::NetNamespace ns;
    UdpCollector collector({"--bind", "0.0.0.0", "--port", "514"}, &ns);
    zt::test::NetNamespace::Enter inside(ns);

    auto unresolved = boost::make_shared<LSWinLog>(nullptr, streamParam("winlog://nohost.invalid"));
    EXPECT_FALSE(unresolved->log("lost", 0));
    auto local = boost::make_shared<LSWinLog>(nullptr, streamParam("winlog://127.0.0.1"));
    EXPECT_TRUE(local->log("to the default port", 0));
    EXPECT_EQ(collector.hex(1), zt::test::toHex(std::string("to the default port")));
}

// Log driver: manager, log and streams as a program uses them, one message to all three.
TEST(NetworkStreamsTest, LogDriverReachesEveryNetworkStream)
{
    zt::test::TempDir dir;
    zt::test::writeFile(dir.file("secret"), "driver-secret");
    UdpCollector syslog({"--syslog"});
    UdpCollector radius({"--radius-secret-file", dir.file("secret")});
    UdpCollector plain;
    zt::test::runOrFail({logDriver(), "--root", dir.path(), "--app-name", "driver", "--url",
                         "syslog://127.0.0.1:" + std::to_string(syslog.port()), "--url",
                         "radius://driver-secret@127.0.0.1:" + std::to_string(radius.port()) + "/", "--url",
                         "winlog://127.0.0.1:" + std::to_string(plain.port()), "through the driver"});

    const std::string text = "through the driver";
    auto syslogLines = syslog.datagram(1);
    EXPECT_EQ(UdpCollector::field(syslogLines["syslog"], "app"), "driver") << syslogLines["syslog-error"];
    EXPECT_EQ(UdpCollector::field(syslogLines["syslog"], "msg"), zt::test::toHex(BOM + " " + text));
    auto radiusLines = radius.datagram(1);
    EXPECT_EQ(UdpCollector::field(radiusLines["radius"], "auth"), "ok") << radiusLines["radius-error"];
    EXPECT_EQ(UdpCollector::field(radiusLines["radius"], "vsa"), "32473/254:" + zt::test::toHex(text));
    EXPECT_EQ(plain.hex(1), zt::test::toHex(text));
}

// A private mount namespace (in a child process) in which the test's own files stand for
// /etc/hosts and /etc/resolv.conf; false with the failing step written to `why`.
bool privateHostFiles(const std::string& hosts, const std::string& resolvConf, std::string& why)
{
    if (unshare(CLONE_NEWNS) != 0) return why = "unshare", false;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return why = "make private", false;
    if (mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) return why = "bind hosts", false;
    if (mount(resolvConf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
        return why = "bind resolv.conf", false;
    return true;
}

// The collector's name is unknown when the streams are made and while they first write; once
// it resolves, each stream reaches it without being made again.
TEST(NetworkStreamsTest, HostThatResolvesOnlyAfterConstruction)
{
    ZT_REQUIRE_ROOT();
    zt::test::TempDir dir;
    zt::test::writeFile(dir.file("hosts"), "127.0.0.1 localhost\n");
    // A name server that answers nothing at once, so the unknown name fails fast.
    zt::test::writeFile(dir.file("resolv.conf"), "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
    zt::test::writeFile(dir.file("secret"), "late-secret");
    UdpCollector collector({"--radius-secret-file", dir.file("secret")});
    const std::string target = "late.example.test:" + std::to_string(collector.port());

    const bool done = zt::test::runThenKill([&] {
        std::string why;
        std::ofstream report(dir.file("why"));
        if (!privateHostFiles(dir.file("hosts"), dir.file("resolv.conf"), why)) {
            report << why;
            return false;
        }
        const boost::shared_ptr<LogStream> streams[] = {
            boost::make_shared<LSSysLog>(nullptr, streamParam("syslog://" + target)),
            boost::make_shared<LSWinLog>(nullptr, streamParam("winlog://" + target)),
            boost::make_shared<LSRadius>(nullptr, streamParam("radius://late-secret@" + target + "/")),
        };
        for (const auto& stream : streams)
            if (!stream->isOk() || stream->log("unresolved", 0))
                return report << "sent while unresolved", false;
        std::ofstream(dir.file("hosts"), std::ios::trunc)
            << "127.0.0.1 localhost\n127.0.0.1 late.example.test\n";
        for (const auto& stream : streams)
            if (!stream->log("resolved", 0)) return report << "not sent once resolved", false;
        return true;
    });
    ASSERT_TRUE(done) << zt::test::readFile(dir.file("why"));

    // The first three datagrams are the ones sent after the name resolved.
    const std::string resolved = zt::test::toHex(std::string("resolved"));
    const std::string syslogHex = collector.hex(1);
    EXPECT_EQ(syslogHex.substr(syslogHex.size() - resolved.size()), resolved);
    EXPECT_EQ(collector.hex(2), resolved);
    auto radius = collector.datagram(3);
    EXPECT_EQ(UdpCollector::field(radius["radius"], "vsa"), "32473/254:" + resolved);
    EXPECT_EQ(UdpCollector::field(radius["radius"], "auth"), "ok");
}

// RADIUS gets every repetition as a request of its own; other streams get the summary.
TEST(NetworkStreamsTest, RadiusSendsEveryRepetition)
{
    zt::test::TempDir dir;
    zt::test::writeFile(dir.file("secret"), "repeat-secret");
    UdpCollector radius({"--radius-secret-file", dir.file("secret")});
    UdpCollector plain;
    LogMan manager{LogManParams(dir.path())};
    Log log(&manager, "debug", DefaultLogParam());
    manager.setDefaultConfig();
    ASSERT_EQ(
        log.addStream(streamParam("radius://repeat-secret@127.0.0.1:" + std::to_string(radius.port()) + "/")),
        0u);
    ASSERT_EQ(log.addStream(streamParam("winlog://127.0.0.1:" + std::to_string(plain.port()))), 0u);

    for (const char* text : {"same", "same", "same", "other"})
        log.log(std::string(text));

    const char* requests[] = {"same", "same", "same", "other"};
    for (int n = 1; n <= 4; ++n)
        EXPECT_EQ(UdpCollector::field(radius.datagram(n)["radius"], "vsa"),
                  "32473/254:" + zt::test::toHex(std::string(requests[n - 1])));
    const char* lines[] = {"same", "Last message repeated 3 times", "other"};
    for (int n = 1; n <= 3; ++n)
        EXPECT_EQ(plain.hex(n), zt::test::toHex(std::string(lines[n - 1])));
}

TEST(NetworkStreamsTest, ManagerListsTheUdpEndpoints)
{
    zt::test::TempDir dir;
    LogMan manager{LogManParams(dir.path())};
    Log log(&manager, "debug", DefaultLogParam());
    manager.setDefaultConfig();
    for (const char* url : {"syslog://127.0.0.1:5140", "radius://secret@127.0.0.1:18130/",
                            "winlog://127.0.0.1:5141", "file:///debug.log"})
        ASSERT_EQ(log.addStream(streamParam(url)), 0u) << url;

    std::vector<IpConfig> endpoints;
    manager.getIpConfig(endpoints);
    ASSERT_EQ(endpoints.size(), 3u);
    const unsigned ports[] = {5140, 18130, 5141};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(endpoints[i].protocolType, IpConfig::ProtocolUdp);
        EXPECT_EQ(endpoints[i].ip, 0x7F000001u);
        EXPECT_EQ(endpoints[i].port, ports[i]);
    }
}

} // namespace
} // namespace zanto::log
