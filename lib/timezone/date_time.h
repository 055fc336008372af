// ZDateTime: one instant (seconds since 1970 UTC, 64 bits) with a binding that says in which
// local time it is read: a time-zone definition, a fixed offset, or the machine's local time.
// Calendar arithmetic is proleptic Gregorian over 1601..30000, done here rather than by the
// C library. ZTimeInterval is a start/end pair of such values.
#pragma once

#include "timezone/calendar_types.h"
#include "timezone/time_span.h"

#include <cstdint>
#include <ctime>
#include <list>
#include <memory>
#include <string>
#include <string_view>

namespace zanto::timezone {

class ZTimeZone;

class ZDateTime {
public:
    enum DayOfWeek : int32_t {
        MONDAY = 1,
        TUESDAY = 2,
        WEDNESDAY = 3,
        THURSDAY = 4,
        FRIDAY = 5,
        SATURDAY = 6,
        SUNDAY = 7,
    };

    // How the value's wall time is formed.
    enum Binding : int32_t {
        BIND_ZONE = 1,  // offset of the zone at the instant
        BIND_FIXED = 2, // fixed offset in minutes
        BIND_LOCAL = 3, // the machine's local time
    };

    static constexpr int64_t nullValue = INT64_MIN;
    static constexpr int64_t infinityValue = 67723044291792000LL;
    static constexpr int64_t minValue = -11644473600LL; // 1601-01-01T00:00:00Z
    static constexpr int64_t maxValue = 884541340800LL; // 30000-01-01T00:00:00Z
    static constexpr int32_t offsetUnset = 0x7fffffff;

    static const ZDateTime null;
    static const ZDateTime minTime;
    static const ZDateTime maxTime;

    // The null value.
    ZDateTime() = default;
    // That wall time read as UTC (month 1..12, full year; fields are normalised).
    ZDateTime(int day, int month, int year, int hour, int minute, int second);
    // That wall time read at the given offset; a null offset reads it as UTC in binding 3.
    ZDateTime(int day, int month, int year, int hour, int minute, int second, ZTimeSpan offset);
    // Midnight UTC of that date, marked date-only.
    ZDateTime(int day, int month, int year);

    static ZDateTime from64(int64_t seconds);
    // The current time from the library's clock source; null when the clock is negative.
    static ZDateTime now();
    static ZDateTime today();
    // Null for a negative argument.
    static ZDateTime fromUnixTime(int64_t seconds);
    static ZDateTime infinity();

    // Reads the fields of t as a UTC wall time (any values; out-of-range ones carry over),
    // rewrites t normalised and returns the instant.
    static int64_t mkTime(struct tm* t);
    // The UTC fields of an instant clamped to 1601..30000; tm_isdst is -1.
    static void gmTime(int64_t seconds, struct tm* out);

    bool isNull() const { return value_ == nullValue; }
    bool isInfinity() const { return value_ == infinityValue; }
    bool isDateOnly() const { return isDate_; }

    // Fields of the wall time.
    int getYear() const;
    int getMonth() const; // 1..12
    int getDay() const;   // 1..31
    int getHour() const;
    int getMinute() const;
    int getSecond() const;
    int getDayOfYear() const; // 0-based
    DayOfWeek getDayOfWeek() const;
    // Week of the year for weeks starting on weekStart; with MONDAY the ISO 8601 week.
    int getWeekNumber(DayOfWeek weekStart = MONDAY) const;
    int getItem(CalendarTypes type, DayOfWeek weekStart = MONDAY) const;
    // How many units the period containing the wall time holds.
    int getItemCount(CalendarTypes period, TimeMeasures unit, DayOfWeek weekStart = MONDAY) const;

    // The binding's offset east of UTC; null for the null and infinity values.
    ZTimeSpan gmtOffset() const;
    // The machine's offset at this value, taken as an instant (valueIsUtc) or a local wall time.
    ZTimeSpan gmLocalOffset(bool valueIsUtc) const;
    // The bound zone's offset at this instant (cached in the value); null without a valid zone.
    ZTimeSpan gmTimeZoneOffset() const;

    int64_t toUnixTime() const { return value_ < 0 ? 0 : value_; }
    int64_t value() const { return value_; }
    Binding binding() const { return static_cast<Binding>(binding_); }
    const std::shared_ptr<ZTimeZone>& timeZone() const { return zone_; }
    // A copy moved from the zone binding to the local machine's, keeping the instant.
    ZDateTime unboundAsLocal() const;
    int getCdoTimeZoneId();

    // Binds to the zone, keeping the instant. Empty or invalid zones change nothing.
    void overwriteTimeZone(const std::shared_ptr<ZTimeZone>& zone);
    // Binds to the zone, keeping the wall time. Empty or invalid zones change nothing.
    void setTimeZone(const std::shared_ptr<ZTimeZone>& zone);
    // Fixed offset (null: the local machine), keeping the wall time.
    void setGmtOffset(ZTimeSpan offset);
    // The local machine's time, keeping the wall time.
    void setAsLocalMachine();
    // A zone-bound value keeps its instant at the zone's current offset, as a fixed offset.
    void clearTimeZone();
    // Binds to the zone of a CDO id, keeping the wall time; false when the id has no zone
    // and a fallback zone was taken.
    bool setCdoTimeZoneId(int id);

    // Moves the instant; nothing for a null span or a null or infinity value.
    ZDateTime& operator+=(ZTimeSpan span);
    ZDateTime& operator-=(ZTimeSpan span);
    ZDateTime operator+(ZTimeSpan span) const;
    ZDateTime operator-(ZTimeSpan span) const;
    // The difference; null when either value is null or infinity, or it does not fit.
    ZTimeSpan operator-(const ZDateTime& other) const;

    // Compare the instants only.
    bool operator==(const ZDateTime& o) const { return value_ == o.value_; }
    bool operator!=(const ZDateTime& o) const { return value_ != o.value_; }
    bool operator<(const ZDateTime& o) const { return value_ < o.value_; }
    bool operator<=(const ZDateTime& o) const { return value_ <= o.value_; }
    bool operator>(const ZDateTime& o) const { return value_ > o.value_; }
    bool operator>=(const ZDateTime& o) const { return value_ >= o.value_; }

    // The wall date as a date-only value (midnight UTC), re-bound to the zone with keepZone.
    ZDateTime toDate(bool keepZone) const;
    // 00:00:00 and 23:59:59 of the wall date, bound like this value.
    ZDateTime dayBegin() const;
    ZDateTime dayEnd() const;
    // Changes one field of the wall time and reads the result again in the binding.
    void setItem(CalendarTypes type, int value, DayOfWeek weekStart = MONDAY);

    // Texts. Flags of toIsoString: 1 extended form, 2 ".000", 4 never "Z", 8 no offset,
    // 0x10 a date-only value as a date-time. Empty outside the years 1900..9999.
    std::string toIsoString(unsigned flags) const;
    // First and last instant that an ISO 8601 date or date-time denotes; false when the text
    // cannot be read (outputs 0, 0, false, offset untouched).
    static bool parseIsoString(std::string_view text, int64_t& first, int64_t& last, bool& isDate,
                               ZTimeSpan* offset);
    // The first instant of the text, read in its offset, in the zone, or in local time.
    static ZDateTime fromIsoString(std::string_view text, const std::shared_ptr<ZTimeZone>& zone = nullptr);
    // "Fri, 11 Dec 2026 20:23:29 GMT" from the wall time.
    std::string toRfc1123String() const;

private:
    ZDateTime(int64_t value, int32_t binding, int32_t offsetMinutes);

    // value + the binding's offset, saturated; the clamp of gmTime takes care of the rest.
    int64_t wallTime() const;
    void wallFields(struct tm* out) const;
    // Sets the instant from a wall time W (held as UTC) under the current binding.
    void rereadWallTime(int64_t wall);
    // Offset of the binding at instant t, without touching the cached zone offset.
    ZTimeSpan bindingOffsetAt(int64_t t) const;
    ZTimeSpan generalZoneOffset() const;
    // Binds this UTC wall time like source (zone, fixed offset or local machine).
    void rebindLike(const ZDateTime& source);
    void moveBy(int64_t seconds);

    int64_t value_ = nullValue;
    bool isDate_ = false;
    mutable int32_t offsetMinutes_ = offsetUnset;
    std::shared_ptr<ZTimeZone> zone_;
    int32_t binding_ = BIND_LOCAL;
    int32_t cdoId_ = -1;
};

// A start and an end, ordered by start.
struct ZTimeInterval {
    ZDateTime start;
    ZDateTime end;

    bool operator<(const ZTimeInterval& other) const { return start < other.start; }
    // Narrows this interval to the overlap; {null, null} and false when there is none.
    bool intersect(const ZTimeInterval& other);
};

// Both lists sorted by start, then merged; exact duplicates of the first list dropped.
std::list<ZTimeInterval> operator+(std::list<ZTimeInterval>& a, std::list<ZTimeInterval>& b);
std::list<ZTimeInterval>& operator+=(std::list<ZTimeInterval>& list, const ZTimeInterval& interval);

} // namespace zanto::timezone
