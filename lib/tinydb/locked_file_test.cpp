#include "tinydb/locked_file.h"

#include "test_support.h"
#include "utils/sys/unique_fd.h"
#include "utils/thread/test_clock.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <chrono>
#include <cstdint>

using namespace zanto::tinydb;

namespace {

constexpr std::uint64_t kMs = 1000000;

// Sets the lock period for one test; the default comes back afterwards.
class LockPeriodForTest {
public:
    explicit LockPeriodForTest(std::chrono::milliseconds period) { LockedFile::setLockPeriod(period); }
    ~LockPeriodForTest() { LockedFile::setLockPeriod(std::chrono::seconds(30)); }
};

// The monotonic clock keeps whole milliseconds: an open of a file that another holder keeps
// locked gives up only once the whole period has passed on the clock, wherever in a millisecond
// it began. The clock moves on a little at every reading, as it does across the retries.
TEST(LockedFileTest, ABusyFileIsGivenUpOnlyAfterTheWholeLockPeriod)
{
    constexpr std::uint64_t kPeriodMs = 2;
    constexpr std::uint64_t kStepNs = 300000;
    zt::test::TempDir dir;
    const std::string path = dir.file("held");
    zt::test::writeFile(path, "");
    const zanto::utils::UniqueFd holder(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(holder.get() >= 0 && ZInterLockedFile::lockDescriptor(holder.get(), true));
    LockPeriodForTest period{std::chrono::milliseconds(kPeriodMs)};
    zt::test::FakeClock clock;
    for (std::uint64_t into : {500000u, 990000u}) { // ns into a millisecond
        const std::uint64_t start = 9000 * kMs + into;
        clock.setMonotonicNs(start);
        clock.stepEachReading(kStepNs);
        const LockedFile file(path, LockedFile::Write);
        // The open's last reading came one step before where the clock stands now.
        const std::uint64_t waitedNs = clock.monotonicNs() - kStepNs - start;
        clock.stepEachReading(0);
        SCOPED_TRACE(testing::Message() << "gave up after " << waitedNs << " ns of the clock; began " << into
                                        << " ns into a millisecond");
        EXPECT_FALSE(file.isOpened());
        EXPECT_TRUE(file.isTimedOut());
        EXPECT_GE(waitedNs, kPeriodMs * kMs);
        EXPECT_LT(waitedNs, (kPeriodMs + 1) * kMs + kStepNs) << "a millisecond late at most";
    }
}

} // namespace
