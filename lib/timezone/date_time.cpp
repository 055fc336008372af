// Calendar arithmetic of ZDateTime. The conversions count days from 1 March 1600, so that
// the leap day is the last day of each counted year and the 400-year cycle starts clean.
#include "timezone/date_time.h"

#include "utils/thread/zclock.h"

#include <algorithm>
#include <climits>

namespace zanto::timezone {

const ZDateTime ZDateTime::null;
const ZDateTime ZDateTime::minTime(ZDateTime::minValue, ZDateTime::BIND_FIXED, 0);
const ZDateTime ZDateTime::maxTime(ZDateTime::maxValue, ZDateTime::BIND_FIXED, 0);

namespace {

constexpr int64_t secondsPerDay = 86400;
// Seconds from 1600-03-01T00:00:00Z to the epoch, and the same counted from the day the
// field formula of mkTime calls day 0.
constexpr int64_t epochFromMarch1600 = 11670912000LL;
// This is one day more than epochFromMarch1600. mkTime's formula numbers 1 March 1600 as day 1 (y
// = 0, monthDays[0] = 0, mday = 1), so its day 0 is 29 February 1600.
constexpr int64_t epochFromFieldZero = 11670998400LL;
constexpr int64_t secondsPer400Years = 12622780800LL;
constexpr int64_t daysPer400Years = 146097;

// Also applied to years counted from 1600; since 1600 is a multiple of 400, that offset keeps the
// leap status.
bool isLeapYear(int64_t year)
{
    return year % 400 == 0 || (year % 4 == 0 && year % 100 != 0);
}

int daysOfMonth(int64_t year, int month0)
{
    return daysInMonth[month0] + (month0 == 1 && isLeapYear(year) ? 1 : 0);
}

int clampToInt(int64_t v)
{
    return static_cast<int>(std::clamp<int64_t>(v, INT_MIN, INT_MAX));
}

// Overflow can only go toward the sign of b, so that bound is returned.
int64_t saturatedAdd(int64_t a, int64_t b)
{
    int64_t sum;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return b > 0 ? INT64_MAX : INT64_MIN;
}

// C weekday (0 = Sunday) of 1 January of the year a broken-down time lies in.
int weekdayOfJanuaryFirst(const struct tm& t)
{
    // Steps back tm_yday days, kept in 0..6: tm_wday 3 with tm_yday 10 gives 0.
    return ((t.tm_wday - t.tm_yday) % 7 + 7) % 7;
}

int positiveMod7(int64_t v)
{
    return static_cast<int>((v % 7 + 7) % 7);
}

} // namespace

ZDateTime::ZDateTime(int64_t value, int32_t binding, int32_t offsetMinutes)
    : value_(value), offsetMinutes_(offsetMinutes), binding_(binding)
{
}

namespace {

// Converts the 1-based month and the full year to struct tm conventions in 64 bits, clamped so
// extreme ints cannot overflow.
struct tm fieldsOf(int day, int month, int year, int hour, int minute, int second)
{
    struct tm t = {};
    t.tm_mday = day;
    t.tm_mon = clampToInt(int64_t(month) - 1);
    t.tm_year = clampToInt(int64_t(year) - 1900);
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return t;
}

} // namespace

// The fields are read as UTC wall time; mkTime also normalizes out-of-range fields.
ZDateTime::ZDateTime(int day, int month, int year, int hour, int minute, int second) : binding_(BIND_FIXED)
{
    struct tm t = fieldsOf(day, month, year, hour, minute, second);
    value_ = mkTime(&t);
    offsetMinutes_ = 0;
}

ZDateTime::ZDateTime(int day, int month, int year, int hour, int minute, int second, ZTimeSpan offset)
{
    struct tm t = fieldsOf(day, month, year, hour, minute, second);
    const int64_t wall = mkTime(&t);
    // With a null offset the field seconds are stored unconverted and bound to the local machine.
    if (offset.isNull()) {
        value_ = wall;
        binding_ = BIND_LOCAL;
        return;
    }
    int64_t instant;
    // The instant is wall − offset, so 12:00 at +02:00 is stored as 10:00 UTC; overflow gives
    // nullValue. The stored minutes drop any seconds of the offset.
    value_ = __builtin_sub_overflow(wall, offset.toSecondCount64(), &instant) ? nullValue : instant;
    binding_ = BIND_FIXED;
    offsetMinutes_ = static_cast<int32_t>(offset.toSecondCount64() / 60);
}

ZDateTime::ZDateTime(int day, int month, int year) : ZDateTime(day, month, year, 0, 0, 0)
{
    isDate_ = true;
}

ZDateTime ZDateTime::from64(int64_t seconds)
{
    return ZDateTime(seconds, BIND_FIXED, 0);
}

ZDateTime ZDateTime::now()
{
    const int64_t seconds = zanto::tiny::clockSource().wallClock().tv_sec;
    return seconds < 0 ? ZDateTime() : from64(seconds);
}

ZDateTime ZDateTime::today()
{
    return now();
}

ZDateTime ZDateTime::fromUnixTime(int64_t seconds)
{
    return seconds < 0 ? ZDateTime() : from64(seconds);
}

ZDateTime ZDateTime::infinity()
{
    return from64(infinityValue);
}

int64_t ZDateTime::mkTime(struct tm* t)
{
    // Every step runs in 64 bits: the fields may hold any int values.
    int64_t year = t->tm_year;
    int64_t month = t->tm_mon;
    // Carries whole years out of tm_mon and borrows one when it is negative: tm_mon 13 becomes
    // year + 1, month 1; tm_mon −1 becomes year − 1, month 11.
    year += month / 12;
    month %= 12;
    if (month < 0) {
        month += 12;
        year -= 1;
    }
    // y counts years from 1600, clamped to 1600..30000.
    int64_t y = std::clamp<int64_t>(year + 300, 0, 28400);
    // January and February count as months 10 and 11 of the year before, so the leap day ends the
    // counted year.
    if (month < 2) {
        month += 10;
        y -= 1;
    } else {
        month -= 2;
    }
    // floor(365.25·y) − y/100 + y/400 gives the days before the counted year. The later fields are
    // only added, so out-of-range values roll over. For 1 January 1970: y = 369, days = 134777 − 3
    // + 306 + 1 = 135081, and 135081 × 86400 equals epochFromFieldZero, giving 0.
    const int64_t days = (y * 36525) / 100 - y / 100 + y / 400 + monthDays[month] + t->tm_mday;
    const int64_t seconds = ((days * 24 + t->tm_hour) * 60 + t->tm_min) * 60 + t->tm_sec - epochFromFieldZero;
    // Rewrites *t with normalized fields, including tm_wday and tm_yday, which weekNumberOf and
    // getItemCount rely on; the returned seconds are not clamped.
    gmTime(seconds, t);
    return seconds;
}

void ZDateTime::gmTime(int64_t seconds, struct tm* out)
{
    const int64_t t = std::clamp(seconds, minValue, maxValue);
    const int64_t s = t + epochFromMarch1600; // never negative after the clamp
    const int64_t d = s / secondsPerDay;

    // Splits d into 400-year cycles, centuries of 36524 days, 4-year blocks of 1461 days and years
    // of 365 days. The last day of a cycle or block is a leap day, given as day 365, which plain
    // division would push into the next unit.
    const int64_t cycles = s / secondsPer400Years;
    int64_t year = 400 * cycles;
    int64_t c = d - daysPer400Years * cycles;
    int64_t day;
    if (c == daysPer400Years - 1) {
        year += 399;
        day = 365;
    } else {
        year += 100 * (c / 36524);
        c %= 36524;
        year += 4 * (c / 1461);
        c %= 1461;
        if (c == 1460) {
            year += 3;
            day = 365;
        } else {
            year += c / 365;
            day = c % 365;
        }
    }

    // Finds the last month start not after day, where day 0..365 counts from 1 March.
    int i = 11;
    while (monthDays[i] > day)
        --i;
    *out = {};
    out->tm_mday = static_cast<int>(day - monthDays[i] + 1);
    // March to December stay in the counted year and add the 59 days of January and February, 60
    // in a leap year; January and February belong to the next calendar year. For 0 seconds: d =
    // 135080, year 369, day 306, i = 10, giving January, tm_yday 0, tm_year 70.
    if (i < 10) {
        out->tm_mon = i + 2;
        out->tm_yday = static_cast<int>(day + 59 + (isLeapYear(year) ? 1 : 0));
    } else {
        out->tm_mon = i - 10;
        out->tm_yday = static_cast<int>(day - 306);
        year += 1;
    }
    out->tm_year = static_cast<int>(year - 300);
    // Day 0, 1 March 1600, is weekday 3; for 1 January 1970, d = 135080 gives 135083 mod 7 = 4, a
    // Thursday.
    out->tm_wday = static_cast<int>((d + 3) % 7);
    const int64_t secondOfDay = s % secondsPerDay;
    out->tm_hour = static_cast<int>(secondOfDay / 3600);
    out->tm_min = static_cast<int>(secondOfDay % 3600 / 60);
    out->tm_sec = static_cast<int>(secondOfDay % 60);
    out->tm_isdst = -1;
}

int64_t ZDateTime::wallTime() const
{
    return saturatedAdd(value_, gmtOffset().toSecondCount());
}

void ZDateTime::wallFields(struct tm* out) const
{
    gmTime(wallTime(), out);
}

int ZDateTime::getYear() const
{
    struct tm t;
    wallFields(&t);
    return t.tm_year + 1900;
}

int ZDateTime::getMonth() const
{
    struct tm t;
    wallFields(&t);
    return t.tm_mon + 1;
}

int ZDateTime::getDay() const
{
    struct tm t;
    wallFields(&t);
    return t.tm_mday;
}

int ZDateTime::getHour() const
{
    struct tm t;
    wallFields(&t);
    return t.tm_hour;
}

int ZDateTime::getMinute() const
{
    struct tm t;
    wallFields(&t);
    return t.tm_min;
}

int ZDateTime::getSecond() const
{
    struct tm t;
    wallFields(&t);
    return t.tm_sec;
}

int ZDateTime::getDayOfYear() const
{
    struct tm t;
    wallFields(&t);
    return t.tm_yday;
}

ZDateTime::DayOfWeek ZDateTime::getDayOfWeek() const
{
    struct tm t;
    wallFields(&t);
    // C numbering is kept for Monday to Saturday, while Sunday, 0 in C, maps to SUNDAY.
    return static_cast<DayOfWeek>(t.tm_wday == 0 ? SUNDAY : t.tm_wday);
}

namespace {

// ws is the week's first weekday in 0..6; week 1 is the week holding at least four January days. f
// and g are the positions of this year's and next year's 1 January within their weeks.
int weekNumberOf(const struct tm& t, int ws)
{
    const int64_t year = int64_t(t.tm_year) + 1900;
    const int jan1 = weekdayOfJanuaryFirst(t);
    const int nextJan1 = (jan1 + (isLeapYear(year) ? 366 : 365)) % 7;
    const int f = (jan1 - ws + 7) % 7;
    const int g = (nextJan1 - ws + 7) % 7;
    // When next 1 January is among the first four days of its week, the last g days of December
    // fall in that year's week 1: g = 2 makes 30 and 31 December week 1.
    if (g <= 3 && t.tm_mon == 11 && t.tm_mday >= 32 - g) return 1;
    // For example, f = 2 gives week 1 to tm_yday 0..4, and tm_yday 5 starts week 2.
    if (f < 4) return (f + t.tm_yday) / 7 + 1;
    if (t.tm_mon != 0 || t.tm_mday > 7 - f) return (f + t.tm_yday) / 7;
    // The first days of January belong to the last week of the year before.
    struct tm lastDay = {};
    lastDay.tm_mday = 31;
    lastDay.tm_mon = 11;
    lastDay.tm_year = t.tm_year - 1;
    ZDateTime::mkTime(&lastDay);
    // If normalizing cannot reach the year before, 1 is returned instead of recursing.
    if (lastDay.tm_year == t.tm_year) return 1;
    return weekNumberOf(lastDay, ws);
}

} // namespace

int ZDateTime::getWeekNumber(DayOfWeek weekStart) const
{
    struct tm t;
    wallFields(&t);
    return weekNumberOf(t, positiveMod7(weekStart));
}

int ZDateTime::getItem(CalendarTypes type, DayOfWeek weekStart) const
{
    switch (type) {
    case CT_YEAR:
        return getYear();
    case CT_MONTH:
        return getMonth();
    case CT_WEEKNO:
        return getWeekNumber(weekStart);
    case CT_YEARDAY:
        return getDayOfYear();
    case CT_MONTHDAY:
        return getDay();
    case CT_WEEKDAY:
        return getDayOfWeek();
    case CT_HOUR:
        return getHour();
    case CT_MINUTE:
        return getMinute();
    case CT_SECOND:
        return getSecond();
    }
    return 0;
}

namespace {

// Counts of the finer units in one day, hour and minute.
int countOfDays(int64_t days, TimeMeasures unit)
{
    switch (unit) {
    case TM_DAY:
        return static_cast<int>(days);
    case TM_HOUR:
        return static_cast<int>(days * 24);
    case TM_MINUTE:
        return static_cast<int>(days * 1440);
    case TM_SECOND:
        return static_cast<int>(days * 86400);
    default:
        return 0;
    }
}

} // namespace

// Counts how many units fit in the period of this value's wall-clock date; units coarser than the
// period give 0.
int ZDateTime::getItemCount(CalendarTypes period, TimeMeasures unit, DayOfWeek weekStart) const
{
    struct tm t;
    wallFields(&t);
    const int64_t year = int64_t(t.tm_year) + 1900;
    switch (period) {
    case CT_YEAR: {
        if (unit == TM_YEAR) return 1;
        if (unit == TM_MONTH) return 12;
        if (unit == TM_WEEK) {
            // The last day of the year that is not already in week 1 of the next year.
            const int ws = positiveMod7(weekStart);
            struct tm last = {};
            // At most the last three days of December can be in next year's week 1, so a day
            // before 29 December always gives the final week number.
            for (int day = 31; day > 24; --day) {
                last = {};
                last.tm_mday = day;
                last.tm_mon = 11;
                last.tm_year = t.tm_year;
                mkTime(&last);
                const int week = weekNumberOf(last, ws);
                if (week != 1) return week;
            }
            return 52;
        }
        return countOfDays(isLeapYear(year) ? 366 : 365, unit);
    }
    case CT_MONTH: {
        if (unit == TM_YEAR) return 0;
        if (unit == TM_MONTH) return 1;
        const int days = daysOfMonth(year, t.tm_mon);
        // Whole weeks only, so every month gives 4.
        if (unit == TM_WEEK) return days / 7;
        return countOfDays(days, unit);
    }
    case CT_WEEKNO:
        if (unit == TM_WEEK) return 1;
        return countOfDays(7, unit);
    case CT_YEARDAY:
    case CT_MONTHDAY:
    case CT_WEEKDAY:
        return countOfDays(1, unit);
    case CT_HOUR:
        return unit == TM_HOUR ? 1 : unit == TM_MINUTE ? 60 : unit == TM_SECOND ? 3600 : 0;
    case CT_MINUTE:
        return unit == TM_MINUTE ? 1 : unit == TM_SECOND ? 60 : 0;
    case CT_SECOND:
        return unit == TM_SECOND ? 1 : 0;
    }
    return 0;
}

ZTimeSpan ZDateTime::gmtOffset() const
{
    if (isNull() || isInfinity()) return ZTimeSpan::null;
    switch (binding_) {
    case BIND_ZONE:
        return gmTimeZoneOffset();
    case BIND_FIXED:
        return ZTimeSpan::fromSecondCount(int64_t(offsetMinutes_) * 60);
    case BIND_LOCAL:
        return gmLocalOffset(true);
    default:
        return ZTimeSpan::null;
    }
}

ZTimeSpan ZDateTime::gmLocalOffset(bool valueIsUtc) const
{
    // glibc converts the whole 64-bit range it can represent, so the value itself is used at
    // any date; conversions that fail give 0.
    time_t instant = static_cast<time_t>(value_);
    // Otherwise value_ is read as local wall time: its UTC fields go to mktime, which works out
    // DST itself.
    if (!valueIsUtc) {
        struct tm wall;
        if (zanto::tiny::z_gmtime_r(&instant, &wall) == nullptr) return ZTimeSpan::fromSecondCount(0);
        wall.tm_isdst = -1;
        instant = mktime(&wall);
    }
    struct tm utc;
    struct tm local;
    if (zanto::tiny::z_gmtime_r(&instant, &utc) == nullptr ||
        zanto::tiny::z_localtime_r(&instant, &local) == nullptr)
        return ZTimeSpan::fromSecondCount(0);
    // The offset is the field difference, corrected by a day when the dates differ: UTC 23:30 and
    // local 01:30 on the next day give 60 × (1 − 23) = −1320, plus 1440 = 120 minutes. Seconds are
    // ignored.
    int minutes = (local.tm_min - utc.tm_min) + 60 * (local.tm_hour - utc.tm_hour);
    if (local.tm_year < utc.tm_year || (local.tm_year == utc.tm_year && local.tm_yday < utc.tm_yday))
        minutes -= 1440;
    else if (local.tm_year > utc.tm_year || local.tm_yday > utc.tm_yday)
        minutes += 1440;
    return ZTimeSpan::fromSecondCount(int64_t(minutes) * 60);
}

ZTimeSpan ZDateTime::bindingOffsetAt(int64_t t) const
{
    ZDateTime probe(*this);
    probe.value_ = t;
    // The copy takes the binding's offset at t; for a zone binding its minutes are set to
    // offsetUnset, as each change of value_ here does.
    probe.offsetMinutes_ = binding_ == BIND_ZONE ? offsetUnset : offsetMinutes_;
    return probe.gmtOffset();
}

void ZDateTime::rereadWallTime(int64_t wall)
{
    if (binding_ == BIND_ZONE) offsetMinutes_ = offsetUnset;
    // Two passes: e is the offset taken at the wall value itself, t1 = wall − e, and h is the
    // offset at t1.
    const ZTimeSpan e = bindingOffsetAt(wall);
    int64_t t1 = wall;
    if (!e.isNull()) {
        t1 = saturatedAdd(wall, -e.toSecondCount64());
        // An offset that is not a whole number of days moves the value off midnight, so the date
        // flag is cleared.
        if (e.toSecondCount64() % secondsPerDay != 0) isDate_ = false;
    }
    const ZTimeSpan h = bindingOffsetAt(t1);
    value_ = t1;
    if (!e.isNull() && !h.isNull()) {
        const int64_t eo = e.toSecondCount64();
        const int64_t ho = h.toSecondCount64();
        // When the test holds, the result is t1 + e − h = wall − h; otherwise it stays wall − e.
        // For example, e = 3600 and h = 7200 give wall − 7200.
        if (eo > ho || (eo >= 0 && ho >= 0)) value_ = saturatedAdd(t1, eo - ho);
    }
    if (binding_ == BIND_ZONE) offsetMinutes_ = offsetUnset;
}

void ZDateTime::setGmtOffset(ZTimeSpan offset)
{
    // The wall clock is kept and only the binding changes: a fixed-UTC 10:00 set to +02:00 keeps
    // wall 10:00 and stores 08:00 UTC.
    const int64_t wall = wallTime();
    zone_.reset();
    int64_t shift;
    if (offset.isNull()) {
        binding_ = BIND_LOCAL;
        offsetMinutes_ = offsetUnset;
        // The local shift is the machine's offset at the instant numerically equal to the wall
        // time.
        shift = from64(wall).gmLocalOffset(true).toSecondCount64();
    } else {
        binding_ = BIND_FIXED;
        offsetMinutes_ = static_cast<int32_t>(offset.toSecondCount()) / 60;
        shift = int64_t(offsetMinutes_) * 60;
    }
    value_ = saturatedAdd(wall, -shift);
    if (shift % secondsPerDay != 0) isDate_ = false;
}

void ZDateTime::setAsLocalMachine()
{
    setGmtOffset(ZTimeSpan::null);
}

void ZDateTime::moveBy(int64_t seconds)
{
    int64_t moved;
    // Overflow gives nullValue; a move of whole days keeps the date flag.
    value_ = __builtin_add_overflow(value_, seconds, &moved) ? nullValue : moved;
    if (binding_ == BIND_ZONE) offsetMinutes_ = offsetUnset;
    if (seconds % secondsPerDay != 0) isDate_ = false;
}

ZDateTime& ZDateTime::operator+=(ZTimeSpan span)
{
    if (!span.isNull() && !isNull() && !isInfinity()) moveBy(span.toSecondCount64());
    return *this;
}

ZDateTime& ZDateTime::operator-=(ZTimeSpan span)
{
    if (!span.isNull() && !isNull() && !isInfinity()) {
        const int64_t seconds = span.toSecondCount64();
        if (seconds == INT64_MIN + 1 && value_ > 0)
            value_ = nullValue; // would pass INT64_MAX
        else
            moveBy(-seconds);
    }
    return *this;
}

ZDateTime ZDateTime::operator+(ZTimeSpan span) const
{
    ZDateTime copy(*this);
    return copy += span;
}

ZDateTime ZDateTime::operator-(ZTimeSpan span) const
{
    ZDateTime copy(*this);
    return copy -= span;
}

ZTimeSpan ZDateTime::operator-(const ZDateTime& other) const
{
    // Null, infinity or a difference that overflows all give a null span.
    if (isNull() || isInfinity() || other.isNull() || other.isInfinity()) return ZTimeSpan::null;
    int64_t difference;
    if (__builtin_sub_overflow(value_, other.value_, &difference)) return ZTimeSpan::null;
    return ZTimeSpan::fromSecondCount(difference);
}

ZDateTime ZDateTime::toDate(bool keepZone) const
{
    if (isNull() || isInfinity() || isDate_) return *this;
    struct tm t;
    wallFields(&t);
    t.tm_hour = t.tm_min = t.tm_sec = 0;
    // The date holds the wall-clock midnight as a UTC value; only a zone binding is attached
    // again, and only when keepZone is set.
    ZDateTime date = from64(mkTime(&t));
    if (keepZone && binding_ == BIND_ZONE) date.setTimeZone(zone_);
    date.isDate_ = true;
    return date;
}

namespace {

ZDateTime wallClockOf(const struct tm& fields, int hour, int minute, int second)
{
    struct tm t = fields;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return ZDateTime::from64(ZDateTime::mkTime(&t));
}

} // namespace

ZDateTime ZDateTime::dayBegin() const
{
    struct tm t;
    wallFields(&t);
    ZDateTime result = wallClockOf(t, 0, 0, 0);
    // For fixed and local bindings, rebindLike keeps the wall time: 15:00 at +02:00 gives wall
    // 00:00, stored as 22:00 UTC on the day before.
    result.rebindLike(*this);
    return result;
}

ZDateTime ZDateTime::dayEnd() const
{
    struct tm t;
    wallFields(&t);
    ZDateTime result = wallClockOf(t, 23, 59, 59);
    result.rebindLike(*this);
    return result;
}

void ZDateTime::rebindLike(const ZDateTime& source)
{
    switch (source.binding_) {
    case BIND_ZONE:
        setTimeZone(source.zone_);
        break;
    case BIND_FIXED:
        setGmtOffset(ZTimeSpan::fromSecondCount(int64_t(source.offsetMinutes_) * 60));
        break;
    case BIND_LOCAL:
        setAsLocalMachine();
        break;
    default:
        break;
    }
    isDate_ = false;
}

void ZDateTime::setItem(CalendarTypes type, int v, DayOfWeek weekStart)
{
    struct tm t;
    wallFields(&t);
    const int ws = positiveMod7(weekStart);
    switch (type) {
    case CT_YEAR:
        t.tm_year = clampToInt(int64_t(v) - 1900);
        break;
    case CT_MONTH: {
        t.tm_mon = clampToInt(int64_t(v) - 1);
        int64_t year = int64_t(t.tm_year) + 1900 + t.tm_mon / 12;
        int month0 = t.tm_mon % 12;
        if (month0 < 0) {
            month0 += 12;
            year -= 1;
        }
        // The day is cut to the new month's length, with years carried as in mkTime: 31 January
        // with v = 2 in a common year gives 28 February.
        t.tm_mday = std::min(t.tm_mday, daysOfMonth(year, month0));
        break;
    }
    case CT_WEEKNO: {
        const int g = (weekdayOfJanuaryFirst(t) - ws + 7) % 7;
        // The weekday is kept, and week 1 starts g days before 1 January when g < 4. For g = 2, v
        // = 1 and a week-start day, this gives day −1, which mkTime makes 30 December of the year
        // before.
        const int64_t day = (int64_t(v) - (g < 4 ? 1 : 0)) * 7 + 1 + (t.tm_wday - ws + 7) % 7 - g;
        t.tm_mon = 0;
        t.tm_mday = clampToInt(day);
        break;
    }
    case CT_YEARDAY:
        // January is allowed to overflow to reach any day of the year; v counts from 1, so 60 is 1
        // March in a common year.
        t.tm_mon = 0;
        t.tm_mday = v;
        break;
    case CT_MONTHDAY:
        t.tm_mday = v;
        break;
    case CT_WEEKDAY: {
        const int p = (t.tm_wday - ws + 7) % 7;
        // Moves within the week starting on ws: ws = 1, tm_wday 3 (p = 2) and v = 0 give +4 days.
        t.tm_mday += positiveMod7(int64_t(v) - ws) - p;
        break;
    }
    case CT_HOUR:
        t.tm_hour = v;
        isDate_ = false;
        break;
    case CT_MINUTE:
        t.tm_min = v;
        isDate_ = false;
        break;
    case CT_SECOND:
        t.tm_sec = v;
        isDate_ = false;
        break;
    default:
        return;
    }
    const int64_t wall = mkTime(&t);
    if (wall < minValue || wall > maxValue) {
        // Outside the calendar: the value says so instead of sticking at a bound.
        value_ = nullValue;
        if (binding_ == BIND_ZONE) offsetMinutes_ = offsetUnset;
        return;
    }
    // Maps the new wall time back to an instant under the unchanged binding.
    rereadWallTime(wall);
}

bool ZTimeInterval::intersect(const ZTimeInterval& other)
{
    const ZDateTime newStart = start > other.start ? start : other.start;
    const ZDateTime newEnd = other.end < end ? other.end : end;
    // Touching intervals, where newEnd equals newStart, still count as intersecting.
    if (newEnd < newStart) {
        start = ZDateTime::null;
        end = ZDateTime::null;
        return false;
    }
    start = newStart;
    end = newEnd;
    return true;
}

std::list<ZTimeInterval> operator+(std::list<ZTimeInterval>& a, std::list<ZTimeInterval>& b)
{
    // Both arguments are sorted in place, which is why they are non-const references.
    a.sort();
    b.sort();
    std::list<ZTimeInterval> merged;
    auto i = a.begin();
    auto j = b.begin();
    while (i != a.end() && j != b.end()) {
        // A b interval is dropped only when it equals the a interval at the merge front;
        // overlapping intervals stay separate, and on equal starts b's comes first.
        if (j->start == i->start && j->end == i->end) {
            ++j; // exact duplicate of the first list's interval
        } else if (j->start <= i->start) {
            merged.push_back(*j++);
        } else {
            merged.push_back(*i++);
        }
    }
    merged.insert(merged.end(), i, a.end());
    merged.insert(merged.end(), j, b.end());
    return merged;
}

std::list<ZTimeInterval>& operator+=(std::list<ZTimeInterval>& list, const ZTimeInterval& interval)
{
    list.push_back(interval);
    return list;
}

} // namespace zanto::timezone
