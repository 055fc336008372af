/*
 * Reads time through a replaceable ClockSource (the system clocks unless a source is installed)
 * and turns monotonic readings into nonzero milliseconds for timers. It also gives rounded
 * wall-clock milliseconds, a sleep that can resume after signals, month and day names, thin
 * wrappers over the reentrant time calls, and the local offset from UTC.
 */
#include "utils/thread/zclock.h"

#include "utils/thread/zpthread.h"

#include <atomic>
#include <cerrno>
#include <strings.h>

namespace zanto::tiny {

namespace {

class SystemClock : public ClockSource {
public:
    timespec wallClock() const override { return read(CLOCK_REALTIME); }
    timespec monotonicClock() const override { return read(CLOCK_MONOTONIC); }

private:
    static timespec read(clockid_t id)
    {
        timespec ts{};
        clock_gettime(id, &ts);
        return ts;
    }
};

const SystemClock systemClock;
// Null means the system clock is used.
std::atomic<const ClockSource*> installedClock{nullptr};

const char* const monthTab[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const dayTab[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// roundUp adds 999999 ns before dividing. For tv_sec 5 and tv_nsec 1000001 this gives 5002 rounded
// down and 5003 rounded up, the extra 1 being the shift.
uint64_t monotonicMs(bool roundUp)
{
    const timespec now = clockSource().monotonicClock();
    const uint64_t nsec = static_cast<uint64_t>(now.tv_nsec) + (roundUp ? 999999 : 0);
    // Shifted by one so that no reading is 0, the mark of a stopped PeriodGuard.
    return static_cast<uint64_t>(now.tv_sec) * 1000 + nsec / 1000000 + 1;
}

} // namespace

// Release pairs with the acquire in clockSource(). An installed source must stay alive until it is
// replaced, as FakeClock does by uninstalling itself in its destructor.
void setClockSource(const ClockSource* source)
{
    installedClock.store(source, std::memory_order_release);
}

const ClockSource& systemClockSource()
{
    return systemClock;
}

const ClockSource& clockSource()
{
    const ClockSource* source = installedClock.load(std::memory_order_acquire);
    return source ? *source : systemClock;
}

int64_t millisec64()
{
    timeval tv;
    pthreadGetTimeOfday(&tv);
    int64_t ms = static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
    // Rounds to the nearest millisecond: tv_usec 1500 gives 1, plus 1 from the remainder of 500,
    // so 2.
    if (tv.tv_usec % 1000 >= 500) ++ms;
    return ms;
}

uint32_t millisec()
{
    // Keeps only the low 32 bits, so the value wraps about every 49.7 days.
    return static_cast<uint32_t>(millisec64());
}

uint64_t getMs64()
{
    return monotonicMs(false);
}

uint64_t getMs64RoundedUp()
{
    return monotonicMs(true);
}

void msleep(int ms, bool resume)
{
    // Splits the milliseconds, so 1500 becomes 1 s and 500000000 ns.
    timespec request{ms / 1000, (ms % 1000) * 1000000L};
    timespec remaining{};
    // When a signal interrupts the sleep, resume sleeps again for the time still left; without
    // resume the call returns early.
    while (nanosleep(&request, &remaining) == -1 && errno == EINTR && resume)
        request = remaining;
}

const char* getMonthName(int i)
{
    // An index out of range gives the first entry, "Jan".
    return (i >= 0 && i < 12) ? monthTab[i] : monthTab[0];
}

// Matches whole names without regard to case. Null or an unknown name gives 0, the same as "Jan".
int getMonthNum(const char* name)
{
    if (!name) return 0;
    for (int i = 0; i < 12; ++i) {
        if (strcasecmp(name, monthTab[i]) == 0) return i;
    }
    return 0;
}

const char* getDayName(int i)
{
    return (i >= 0 && i < 7) ? dayTab[i] : dayTab[0];
}

void getLocalTime(struct tm* out)
{
    time_t now = ::time(nullptr);
    localtime_r(&now, out);
}

struct tm* z_localtime_r(const time_t* t, struct tm* out)
{
    return localtime_r(t, out);
}

char* z_asctime_r(const struct tm* t, char* buf)
{
    return asctime_r(t, buf);
}

char* z_ctime_r(const time_t* t, char* buf)
{
    return ctime_r(t, buf);
}

struct tm* z_gmtime_r(const time_t* t, struct tm* out)
{
    return gmtime_r(t, out);
}

int timezoneOffset(time_t t)
{
    struct tm g;
    struct tm l;
    if (!gmtime_r(&t, &g) || !localtime_r(&t, &l)) return 0;
    // Gives the offset in minutes east of UTC. At UTC 23:30 on December 31 with local time 00:30
    // of the next year, the fields give 30 - 1380 - 30 = -1380, and the later local year adds
    // 1440, so the result is 60.
    int offset = l.tm_min + (l.tm_hour - g.tm_hour) * 60 - g.tm_min;
    if (l.tm_year < g.tm_year)
        offset -= 1440;
    else if (l.tm_year > g.tm_year)
        offset += 1440;
    else if (l.tm_yday < g.tm_yday)
        offset -= 1440;
    else if (l.tm_yday > g.tm_yday)
        offset += 1440;
    return offset;
}

} // namespace zanto::tiny
