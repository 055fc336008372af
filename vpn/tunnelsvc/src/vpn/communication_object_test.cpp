#include "tunnelsvc/src/vpn/communication_object.h"

#include "tunnelsvc/src/common/result_codes.h"
#include "utils/sys/unique_fd.h"
#include "utils/thread/test_clock.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>

using namespace vpn;

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::steady_clock;

// A channel without a connection, whose waits run in periods of the given length.
class WaitingChannel : public CommunicationObject {
public:
    explicit WaitingChannel(int periodMs) : CommunicationObject(0, false) { waitPeriodMs_ = periodMs; }
    void connectionClose() override {}
};

// The read end of a pipe that nobody writes: a read wait on it can only time out.
struct SilentPipe {
    zanto::utils::UniqueFd readEnd;
    zanto::utils::UniqueFd writeEnd;

    SilentPipe()
    {
        int ends[2] = {-1, -1};
        if (::pipe2(ends, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe2 failed";
        readEnd = zanto::utils::UniqueFd(ends[0]);
        writeEnd = zanto::utils::UniqueFd(ends[1]);
    }
};

constexpr std::uint64_t kMs = 1000000;

// The engine's clock keeps whole milliseconds: a wait that starts late in one must still last its
// periods of the clock, wherever in the millisecond it started and however the clock moves on
// while it waits.
TEST(ChannelWaitTest, ATimedOutWaitLastedItsPeriodsOfTheEnginesClock)
{
    constexpr int kPeriodMs = 2;
    constexpr int kCount = 3;
    constexpr std::uint64_t kWaitNs = kCount * kPeriodMs * kMs;
    struct Case {
        std::uint64_t startNs; // into a millisecond
        std::uint64_t stepNs;  // the clock's move at every reading
    };
    const Case cases[] = {
        {0, 700000}, {100000, 700000}, {900000, 700000}, {999999, 300000}, {500000, 999999}};
    SilentPipe pipe;
    WaitingChannel channel(kPeriodMs);
    zt::test::FakeClock clock;
    for (const Case& c : cases) {
        const std::uint64_t start = 5000 * kMs + c.startNs;
        clock.setMonotonicNs(start);
        clock.stepEachReading(c.stepNs);
        const int rc = channel.waitForRead(kCount, pipe.readEnd.get());
        // The wait's last reading came one step before where the clock stands now.
        const std::uint64_t waitedNs = clock.monotonicNs() - c.stepNs - start;
        clock.stepEachReading(0);
        SCOPED_TRACE(testing::Message()
                     << "ended after " << waitedNs << " ns of the clock; started " << c.startNs
                     << " ns into a millisecond, the clock moving " << c.stepNs << " ns at every reading");
        EXPECT_EQ(rc, result::kTimeout);
        EXPECT_GE(waitedNs, kWaitNs);
        EXPECT_LT(waitedNs, kWaitNs + kMs + c.stepNs) << "a millisecond late at most";
    }
}

// What a caller measures on the steady clock (the same monotonic clock, to the nanosecond): no
// wait ends before its time, whatever fraction of a millisecond it starts at. Many short waits
// start at many fractions.
TEST(ChannelWaitTest, NoWaitEndsBeforeItsTimeOnTheSteadyClock)
{
    constexpr int kPeriodMs = 2;
    constexpr int kCount = 3;
    constexpr int kWaits = 200;
    const milliseconds waitTime(kCount * kPeriodMs);
    SilentPipe pipe;
    WaitingChannel channel(kPeriodMs);
    int early = 0;
    nanoseconds shortest = nanoseconds::max();
    for (int i = 0; i < kWaits; ++i) {
        const auto started = steady_clock::now();
        const int rc = channel.waitForRead(kCount, pipe.readEnd.get());
        const nanoseconds took = steady_clock::now() - started;
        ASSERT_EQ(rc, result::kTimeout) << "wait " << i;
        if (took < waitTime) ++early;
        shortest = std::min(shortest, took);
    }
    EXPECT_EQ(early, 0) << early << " of " << kWaits << " waits of " << waitTime.count()
                        << " ms ended early, the shortest after " << shortest.count() << " ns";
}

} // namespace
