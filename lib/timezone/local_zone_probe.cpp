// Prints the local machine zone as the library detects it: its TZID and how often the wall
// clock was read. Arguments: [now as Unix seconds] [threads calling at once] (default 1).
#include "timezone/time_zone.h"
#include "utils/thread/zclock.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <thread>
#include <vector>

namespace {

class FixedClock : public zanto::tiny::ClockSource {
public:
    explicit FixedClock(time_t now) : now_(now) {}
    timespec wallClock() const override
    {
        ++reads;
        return timespec{now_, 0};
    }
    timespec monotonicClock() const override { return zanto::tiny::systemClockSource().monotonicClock(); }

    mutable std::atomic<int> reads{0};

private:
    time_t now_;
};

} // namespace

int main(int argc, char** argv)
{
    const time_t now = argc > 1 ? static_cast<time_t>(std::strtoll(argv[1], nullptr, 10)) : time(nullptr);
    const int threads = argc > 2 ? std::atoi(argv[2]) : 1;
    FixedClock clock(now);
    zanto::tiny::setClockSource(&clock);

    std::vector<std::string> seen(static_cast<size_t>(threads > 0 ? threads : 1));
    // All threads make their first call together.
    std::latch start(static_cast<std::ptrdiff_t>(seen.size()));
    std::vector<std::thread> workers;
    for (size_t i = 0; i < seen.size(); ++i)
        workers.emplace_back([&, i] {
            start.arrive_and_wait();
            seen[i] = zanto::timezone::ZTimeZone::getLocalMachineZone().getTZId();
        });
    for (std::thread& t : workers)
        t.join();
    const zanto::timezone::ZTimeZone again = zanto::timezone::ZTimeZone::getLocalMachineZone();
    bool same = true;
    for (const std::string& s : seen)
        same = same && s == again.getTZId();
    std::printf("%s\n%d\n%s\n", again.getTZId().c_str(), clock.reads.load(), same ? "same" : "different");
    zanto::tiny::setClockSource(nullptr);
    return 0;
}
