#include "core/cmn/log_rate_limit.h"

#include "core/cmn/clock.h"
#include "core/cmn/log_callback.h"
#include "core/cmn/recording_sink.h"

#include <boost/shared_ptr.hpp>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace vpncore {
namespace {

TEST(LogRateLimit, AdmitsOneLinePerSecondAndHandsOverTheHeldBackCount)
{
    LogRateLimit limit;
    struct Step {
        std::uint64_t now;
        bool admitted;
        std::uint32_t suppressed; // when admitted
    } steps[] = {
        {5000, true, 0}, {5000, false, 0}, {5999, false, 0}, {6000, true, 2}, {6000, false, 0},
        {6500, false, 0}, {9000, true, 2},  {9001, false, 0}, {10000, true, 1}, {10000, false, 0},
        // A clock that goes back holds lines until the interval has passed.
        {4000, false, 0}, {11000, true, 2},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.now);
        std::uint32_t suppressed = 77;
        ASSERT_EQ(limit.admit(step.now, suppressed), step.admitted);
        if (step.admitted) {
            EXPECT_EQ(suppressed, step.suppressed);
        }
    }
}

// The held-back count a line carries, 0 for a line without the suffix.
unsigned suppressedIn(const std::string& text)
{
    static const std::string tail = " more suppressed)";
    if (text.size() < tail.size() || text.compare(text.size() - tail.size(), tail.size(), tail) != 0) return 0;
    return unsigned(std::stoul(text.substr(text.rfind(" (") + 2)));
}

// A host sink that overrides only the four-argument vlog, as the service does.
using cmn::test::RecordingSink;
using Line = RecordingSink::Line;

class LimitedLogTest : public ::testing::Test {
protected:
    void SetUp() override { offset_ = cmn::ms64Offset.load(); }
    void TearDown() override
    {
        cmn::ms64Offset = offset_;
        setLogCallback(nullptr);
    }
    void advance(std::uint64_t ms) { cmn::ms64Offset += ms; }

private:
    std::uint64_t offset_ = 0;
};

// A flood of 10,000 lines of one kind over five seconds gives one line a second, and every line
// is either written or counted in the suffix of the next one written.
TEST_F(LimitedLogTest, AFloodGivesALineASecondAndTheCountsAddUp)
{
    boost::shared_ptr<RecordingSink> sink(new RecordingSink(false));
    setLogCallback(sink);
    LogRateLimit limit;
    constexpr int kLines = 10000;
    for (int i = 0; i < kLines; ++i) {
        if (i % 2000 == 0 && i > 0) advance(1000);
        logErrLimited(limit, 7000, 11, "Invalid packet from %d.%d.%d.%d (%d)", 10, 0, 0, i % 250, i);
    }
    advance(1000);
    logErrLimited(limit, 7000, 11, "Invalid packet from %d.%d.%d.%d (%d)", 10, 0, 0, 1, kLines);

    ASSERT_EQ(sink->lines().size(), 6u);
    unsigned accounted = 0;
    for (const Line& line : sink->lines()) {
        EXPECT_EQ(line.level, cmn::LogCallback::kLevelError);
        EXPECT_EQ(line.value, 11);
        EXPECT_EQ(line.text.rfind("Invalid packet from 10.0.0.", 0), 0u) << line.text;
        accounted += 1 + suppressedIn(line.text);
    }
    EXPECT_EQ(suppressedIn(sink->lines()[0].text), 0u); // the first line of a kind shows at once
    EXPECT_EQ(sink->lines()[1].text, "Invalid packet from 10.0.0.0 (2000) (1999 more suppressed)");
    EXPECT_EQ(accounted, unsigned(kLines + 1));
}

TEST_F(LimitedLogTest, KindsAreLimitedApartAndDebugLinesOnlyWhenWanted)
{
    boost::shared_ptr<RecordingSink> quiet(new RecordingSink(false));
    setLogCallback(quiet);
    advance(5000); // away from what earlier tests left in the call-site limits
    for (int i = 0; i < 100; ++i)
        LOG_DBG_LIMITED("debug %d", i);
    EXPECT_TRUE(quiet->lines().empty());

    boost::shared_ptr<RecordingSink> sink(new RecordingSink(true));
    setLogCallback(sink);
    for (int i = 0; i < 100; ++i) {
        LOG_DBG_LIMITED("dbg %d", i);
        LOG_ERR_LIMITED(7001, 0, "err %d", i);
    }
    // An unlimited line of the engine's own state still shows at once.
    logErr(7002, 0, "state");
    ASSERT_EQ(sink->lines().size(), 3u);
    EXPECT_EQ(sink->lines()[0].text, "dbg 0");
    EXPECT_EQ(sink->lines()[0].level, cmn::LogCallback::kLevelDebug);
    EXPECT_EQ(sink->lines()[1].text, "err 0");
    EXPECT_EQ(sink->lines()[2].text, "state");
}

} // namespace
} // namespace vpncore
