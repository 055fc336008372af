// The library's clocks and time texts: wall-clock and monotonic millisecond counters, the
// millisecond sleep, month and day names, local-time and time-zone helpers.
// Both clocks are read through a replaceable ClockSource so tests can move time at will.
#pragma once

#include <cstdint>
#include <ctime>
#include <sys/time.h>

namespace zanto::tiny {

// Where the library reads the time. The default reads CLOCK_REALTIME and CLOCK_MONOTONIC.
class ClockSource {
public:
    virtual ~ClockSource() = default;
    virtual timespec wallClock() const = 0;
    virtual timespec monotonicClock() const = 0;
};

// Installs a clock source (not owned; must outlive its use); null restores the system clocks.
void setClockSource(const ClockSource* source);
// The installed source, or the system's.
const ClockSource& clockSource();
// The system's own clocks, whatever is installed.
const ClockSource& systemClockSource();

// Wall-clock milliseconds since the epoch, rounded to the nearest millisecond; wraps at 2^32.
uint32_t millisec();
// The same without wrapping.
int64_t millisec64();
// Monotonic milliseconds with an arbitrary zero point; never 0 (0 marks a stopped PeriodGuard).
// The fraction of the current millisecond is dropped.
uint64_t getMs64();
// The same reading with the fraction rounded up: the start of a time-out. A deadline of it + n
// is reached on getMs64() only once n whole milliseconds have passed, where one taken from
// getMs64() could come up to a millisecond early.
uint64_t getMs64RoundedUp();

// Sleeps ms milliseconds. resume: an interrupting signal does not shorten the sleep.
void msleep(int ms, bool resume);

// "Jan".."Dec" for 0..11, "Jan" otherwise.
const char* getMonthName(int i);
// Index 0..11 of the month name, ignoring case; 0 when unknown or null.
int getMonthNum(const char* name);
// "Sun".."Sat" for 0..6, "Sun" otherwise.
const char* getDayName(int i);

// The current local broken-down time.
void getLocalTime(struct tm* out);

struct tm* z_localtime_r(const time_t* t, struct tm* out);
char* z_asctime_r(const struct tm* t, char* buf);
char* z_ctime_r(const time_t* t, char* buf);
struct tm* z_gmtime_r(const time_t* t, struct tm* out);

// Minutes to add to UTC to get local time at instant t; 0 when a conversion fails.
int timezoneOffset(time_t t);

} // namespace zanto::tiny
