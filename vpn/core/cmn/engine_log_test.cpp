/*
 * Checks the engine log functions against a recording sink: the silent default, the level and
 * value each entry point hands the sink, debug lines dropped when the sink reports debug off, and
 * release of a replaced sink. The sink slot is process-wide, so each test installs its own sink
 * and the fixture puts the default back afterwards.
 */
#include "core/cmn/engine_log.h"
#include "core/cmn/recording_sink.h"

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// A host sink that overrides only the four-argument vlog, as the service does.
using cmn::test::RecordingSink;

class EngineLogTest : public ::testing::Test {
protected:
    // Restores the silent default so that no later test writes into a sink this test owned.
    void TearDown() override { vpncore::setLogCallback(nullptr); }
};

TEST_F(EngineLogTest, DefaultSinkIsSilentAndSkipsDebugLines)
{
    vpncore::setLogCallback(nullptr);
    EXPECT_FALSE(vpncore::logDbgEnabled());
    // Nothing is observed here; with no host sink installed, these calls only have to return.
    vpncore::logDbg("frame %d", 1);
    vpncore::logWarn(7501, "warn %s", "x");
    vpncore::logErr(7501, 5, "err %s", "x");
}

TEST_F(EngineLogTest, EveryEntryPointReachesTheFourArgumentVlog)
{
    boost::shared_ptr<RecordingSink> sink(new RecordingSink);
    vpncore::setLogCallback(sink);

    vpncore::logDbg("dbg %d", 1);
    vpncore::logWarn(7520, "warn %d", 2);
    vpncore::logErr(7531, 104, "err %s", "three");
    sink->log(2, "base log %d", 4);
    auto viaTime = [&](const char* fmt, ...) {
        va_list args;
        va_start(args, fmt);
        sink->vlogTime(1, 12345, 9, fmt, args);
        va_end(args);
    };
    viaTime("time %d", 5);

    // Five lines, because the base log and vlogTime calls reach the same recording vlog as the
    // engine's entry points.
    ASSERT_EQ(sink->lines().size(), 5u);
    // Debug lines carry 0, warnings their code, errors the system error value.
    EXPECT_EQ(sink->lines()[0].level, 4);
    EXPECT_EQ(sink->lines()[0].value, 0);
    EXPECT_EQ(sink->lines()[0].text, "dbg 1");
    EXPECT_EQ(sink->lines()[1].level, 2);
    EXPECT_EQ(sink->lines()[1].value, 7520);
    EXPECT_EQ(sink->lines()[2].level, 1);
    EXPECT_EQ(sink->lines()[2].value, 104);
    EXPECT_EQ(sink->lines()[2].text, "err three");
    EXPECT_EQ(sink->lines()[3].level, 2);
    EXPECT_EQ(sink->lines()[3].value, 0);
    EXPECT_EQ(sink->lines()[3].text, "base log 4");
    // The third argument of vlogTime, 9, arrives as the value.
    EXPECT_EQ(sink->lines()[4].value, 9);
    EXPECT_EQ(sink->lines()[4].text, "time 5");
}

TEST_F(EngineLogTest, DebugLinesAreDroppedBeforeFormattingWhenDebugIsOff)
{
    boost::shared_ptr<RecordingSink> sink(new RecordingSink(false));
    vpncore::setLogCallback(sink);
    EXPECT_FALSE(vpncore::logDbgEnabled());
    vpncore::logDbg("dbg %d", 1);
    // Errors have no debug gate, so this is the only line recorded.
    vpncore::logErr(7509, 0, "still logged");
    ASSERT_EQ(sink->lines().size(), 1u);
    EXPECT_EQ(sink->lines()[0].text, "still logged");
}

TEST_F(EngineLogTest, ReplacingTheSinkReleasesTheOldOne)
{
    boost::shared_ptr<RecordingSink> first(new RecordingSink);
    vpncore::setLogCallback(first);
    // Two owners: the test's pointer and the sink slot. After the replacement, only the test's
    // pointer remains.
    EXPECT_EQ(first.use_count(), 2);
    vpncore::setLogCallback(boost::shared_ptr<RecordingSink>(new RecordingSink));
    EXPECT_EQ(first.use_count(), 1);
    vpncore::logDbg("to the second sink");
    EXPECT_TRUE(first->lines().empty());
}

} // namespace
