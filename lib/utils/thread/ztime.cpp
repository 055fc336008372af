/*
 * Computes local calendar times for recurring schedules. Each next* function takes a time_t, with
 * 0 meaning now, and breaks it into local time. It then moves the fields to the next matching
 * minute and lets mktime normalise fields that overflow and decide daylight saving. nextHour works
 * on raw seconds instead. time, time32 and leapYear are small helpers over the C clock.
 */
#include "utils/thread/ztime.h"

namespace zanto::utils {

namespace {

time_t nowIfZero(time_t t)
{
    return t == 0 ? ::time(nullptr) : t;
}

struct tm localOf(time_t t)
{
    struct tm out {};
    localtime_r(&t, &out);
    return out;
}

// Converts a local broken-down time, leaving daylight saving to the C library.
time_t convert(struct tm t)
{
    // -1 lets mktime decide whether daylight saving applies on the target date, rather than
    // keeping the flag of the source time.
    t.tm_isdst = -1;
    return mktime(&t);
}

} // namespace

int64_t Time::time(int64_t* out)
{
    int64_t now = ::time(nullptr);
    if (out) *out = now;
    return now;
}

int64_t Time::time32(int* out)
{
    int64_t now = ::time(nullptr);
    if (out) *out = static_cast<int>(now);
    return now;
}

bool Time::leapYear(int year)
{
    // Years below 1500 are read as tm_year offsets from 1900; for example, 124 becomes 2024, which
    // is a leap year.
    if (year < 1500) year += 1900;
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

void Time::localTime(struct tm& out, const time_t& t)
{
    localtime_r(&t, &out);
}

time_t Time::nextDay(time_t now, unsigned minute, unsigned hour)
{
    struct tm t = localOf(nowIfZero(now));
    const int h = static_cast<int>(hour);
    const int m = static_cast<int>(minute);
    // A target equal to the current minute counts as past: at 14:30, asking for 14:30 gives
    // tomorrow. mktime rolls a day past the month's end into the next month.
    if (h < t.tm_hour || (h == t.tm_hour && t.tm_min >= m)) ++t.tm_mday;
    t.tm_hour = h;
    t.tm_min = m;
    t.tm_sec = 0;
    return convert(t);
}

time_t Time::nextWeek(time_t now, unsigned minute, unsigned hour, unsigned weekday)
{
    struct tm t = localOf(nowIfZero(now));
    const int h = static_cast<int>(hour);
    const int m = static_cast<int>(minute);
    const int wanted = static_cast<int>(weekday);
    // tm_wday gives Sunday as 0; mapping it to 7 puts weekday on a 1..7 scale. Example: today
    // Friday (5) and wanted Monday (1) gives 1 - 5 + 7 = 4 days ahead.
    const int today = t.tm_wday == 0 ? 7 : t.tm_wday;
    if (today < wanted)
        t.tm_mday += wanted - today;
    else if (today == wanted)
        t.tm_mday += (h > t.tm_hour || (h == t.tm_hour && m > t.tm_min)) ? 0 : 7;
    else
        t.tm_mday += wanted - today + 7;
    t.tm_hour = h;
    t.tm_min = m;
    t.tm_sec = 0;
    // An hour that does not exist that day (a daylight-saving gap) is moved by one.
    time_t result = -1;
    for (int attempt = 0; attempt < 3; ++attempt) {
        result = convert(t);
        if (result != -1) break;
        t.tm_hour += (t.tm_hour <= 1) ? 1 : -1;
    }
    return result;
}

time_t Time::nextMonth(time_t now, unsigned minute, unsigned hour, unsigned day)
{
    struct tm t = localOf(nowIfZero(now));
    const int h = static_cast<int>(hour);
    const int m = static_cast<int>(minute);
    const int d = static_cast<int>(day);
    // Once the day has passed this month, tm_mon moves on; a day the month lacks, such as 31 in
    // April, is rolled by mktime into the following month.
    if (d < t.tm_mday || (d == t.tm_mday && (h < t.tm_hour || (h == t.tm_hour && t.tm_min >= m)))) ++t.tm_mon;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = m;
    t.tm_sec = 0;
    return convert(t);
}

time_t Time::nextHour(time_t now, unsigned minute)
{
    now = nowIfZero(now);
    // Example: now = 7300 and minute 5 give c = 7200 + 300 = 7500, which is later than now and is
    // returned; minute 0 gives c = 7200, so 10800 is returned.
    const time_t c = now - now % 3600 + static_cast<time_t>(minute) * 60;
    return now < c ? c : c + 3600;
}

time_t Time::nextYear(time_t now)
{
    struct tm t = localOf(nowIfZero(now));
    // The zeroed fields make this midnight on January 1 of the following year, in local time.
    struct tm next {};
    next.tm_year = t.tm_year + 1;
    next.tm_mon = 0;
    next.tm_mday = 1;
    return convert(next);
}

} // namespace zanto::utils
