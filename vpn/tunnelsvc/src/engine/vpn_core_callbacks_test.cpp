// The tunnel engine's lines in the service's logs: which log each level bit reaches, and the
// packet threads' debug lines held back until packet tracing is turned on.
#include "tunnelsvc/src/engine/vpn_core_callbacks.h"

#include "core/cmn/engine_log.h"
#include "tunnelsvc/src/engine/engine_test_support.h"
#include "utils/thread/zthread.h"

#include <boost/shared_ptr.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

using engine_test::TestLogs;

struct SinkFixture : ::testing::Test {
    TestLogs logs;
    boost::shared_ptr<VpnCoreCallbacks> sink{new VpnCoreCallbacks(&logs.logs)};

    void SetUp() override { vpncore::setLogCallback(sink); }
    void TearDown() override
    {
        vpncore::setLogCallback(nullptr);
        setPacketTracing(false);
    }
};

// Runs body on a thread started under the given name, as the engine starts its threads.
void runOnThread(const char* name, void (*body)(void*), void* arg)
{
    pthread_t handle{};
    ASSERT_TRUE(zanto::tiny::createThread(body, arg, &handle, zanto::tiny::threadNameAttr(name)));
    zanto::tiny::waitForThreadClose(handle);
}

void writeEngineLines(void* tag)
{
    const std::string prefix = static_cast<const char*>(tag);
    vpncore::logDbg("%s frame line", prefix.c_str());
    vpncore::logErr(0, 5, "%s frame error", prefix.c_str());
}

} // namespace

TEST_F(SinkFixture, EachLevelBitWritesTheLineOnceToItsLog)
{
    struct Case {
        int level;
        int debugLines;
        int errorLines;
    };
    const Case cases[] = {{4, 1, 0}, {2, 1, 0}, {6, 2, 0}, {1, 0, 1}, {5, 1, 1}, {7, 2, 1}, {0, 0, 0}};
    for (const Case& c : cases) {
        const std::string text = "level-" + std::to_string(c.level) + " line";
        sink->log(c.level, "%s %d", text.c_str(), 42);
        // A different line after it, so that a held repeat is written out.
        sink->log(4, "after %d", c.level);
        const std::string expected = text + " 42";
        EXPECT_EQ(logs.debugCount("{vpnCore} " + expected), c.debugLines) << c.level;
        EXPECT_EQ(logs.errorHas("vpncore: " + expected), c.errorLines == 1) << c.level;
    }
}

TEST_F(SinkFixture, TimeAndValueArgumentsAreNotPartOfTheLine)
{
    sink->log(1, "value line");
    struct Forward {
        static void call(VpnCoreCallbacks& sink, const char* fmt, ...)
        {
            va_list args;
            va_start(args, fmt);
            sink.vlogTime(4, 1234567, 99, fmt, args);
            va_end(args);
        }
    };
    Forward::call(*sink, "timed %s", "line");
    EXPECT_EQ(logs.debugCount("{vpnCore} timed line"), 1);
    EXPECT_TRUE(logs.errorHas("vpncore: value line"));
}

TEST_F(SinkFixture, PacketThreadsDebugLinesPassOnlyWithPacketTracing)
{
    if (std::getenv("ZT_PACKET_TRACE") == nullptr) {
        ASSERT_FALSE(packetTracing()); // off by default
    }
    setPacketTracing(false);
    char reader[] = "reader-off";
    char receiver[] = "receiver-off";
    char timer[] = "timer-off";
    runOnThread("vpncore::reader", &writeEngineLines, reader);
    runOnThread("vpncore::receiver", &writeEngineLines, receiver);
    runOnThread("vpncore::timer", &writeEngineLines, timer);
    vpncore::logDbg("main-thread line");

    EXPECT_EQ(logs.debugCount("reader-off frame line"), 0);
    EXPECT_EQ(logs.debugCount("receiver-off frame line"), 0);
    EXPECT_EQ(logs.debugCount("timer-off frame line"), 1);
    EXPECT_EQ(logs.debugCount("main-thread line"), 1);
    // Errors of the packet threads always pass.
    EXPECT_TRUE(logs.errorHas("vpncore: reader-off frame error"));
    EXPECT_TRUE(logs.errorHas("vpncore: receiver-off frame error"));

    setPacketTracing(true);
    char readerOn[] = "reader-on";
    char receiverOn[] = "receiver-on";
    runOnThread("vpncore::reader", &writeEngineLines, readerOn);
    runOnThread("vpncore::receiver", &writeEngineLines, receiverOn);
    EXPECT_EQ(logs.debugCount("reader-on frame line"), 1);
    EXPECT_EQ(logs.debugCount("receiver-on frame line"), 1);
}

TEST(PacketTracingSetting, TheServiceEnvironmentTurnsItOn)
{
    // A fresh process reads the setting once, at its first use.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ::setenv("ZT_PACKET_TRACE", "1", 1);
    EXPECT_EXIT(std::exit(packetTracing() ? 0 : 1), ::testing::ExitedWithCode(0), "");
    ::setenv("ZT_PACKET_TRACE", "yes", 1);
    EXPECT_EXIT(std::exit(packetTracing() ? 0 : 1), ::testing::ExitedWithCode(1), "");
    ::unsetenv("ZT_PACKET_TRACE");
}
