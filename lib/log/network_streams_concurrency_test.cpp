// Syslog streams written from several threads at once: the streams share the process-wide zone
// and host-name look-ups, which message times a minute apart keep refreshing. Also run under
// ThreadSanitizer.
#include "log/net_stream_test_support.h"
#include "log/syslog_stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/make_shared.hpp>
#include <thread>

namespace zanto::log {
namespace {

using namespace zanto::log::test;

TEST(NetworkStreamsConcurrencyTest, SyslogStreamsShareTheirLookUpsSafely)
{
    constexpr long JANUARY = 1768471200; // 2026-01-15T10:00:00Z
    constexpr int THREADS = 4;
    constexpr int MESSAGES = 25;
    UdpCollector collector({"--syslog"});
    const std::string url = "syslog://127.0.0.1:" + std::to_string(collector.port());
    const boost::shared_ptr<LSSysLog> streams[] = {
        boost::make_shared<LSSysLog>(nullptr, streamParam(url + "#even")),
        boost::make_shared<LSSysLog>(nullptr, streamParam(url + "#odd")),
    };

    std::vector<std::thread> writers;
    std::atomic<int> failed{0};
    for (int t = 0; t < THREADS; ++t) {
        writers.emplace_back([&, t] {
            for (int m = 0; m < MESSAGES; ++m)
                if (!streams[t % 2]->log("thread " + std::to_string(t), JANUARY + 61L * (t * MESSAGES + m)))
                    ++failed;
        });
    }
    for (auto& writer : writers)
        writer.join();
    EXPECT_EQ(failed, 0);

    int even = 0;
    for (int n = 1; n <= THREADS * MESSAGES; ++n) {
        auto lines = collector.datagram(n);
        ASSERT_EQ(lines.count("syslog"), 1u) << n << ": " << lines["syslog-error"];
        if (UdpCollector::field(lines["syslog"], "app") == "even") ++even;
    }
    EXPECT_EQ(even, THREADS * MESSAGES / 2);
}

} // namespace
} // namespace zanto::log
