/*
 * Answers a zone's UTC offset at an instant for zones with exactly two yearly observances, caching
 * per UTC year and zone fingerprint the two switch instants and the offsets between and around
 * them. getOffset builds a stack key from the year and fingerprint and looks it up under the lock.
 * On a miss, computeRow finds both onsets, by calendar arithmetic in getSimpleDate when both rules
 * are plain nth-weekday rules and by walking the rule iterator otherwise, and orders them so the
 * earlier becomes the row's start. Over capacity, rows are dropped in insertion order, and hits do
 * not renew them.
 */
#include "timezone/zone_offsets.h"

#include "timezone/time_zone.h"

#include <ctime>
#include <string_view>

namespace zanto::timezone {

// Eviction happens before each insert, so this instance holds at most 512 rows.
ZTimeZoneCache timezoneCache(512);

namespace {

// Room for a year of up to 11 characters and a 32-digit fingerprint.
constexpr size_t keyCapacity = 64;

// Writes the key into buf without allocating; returns its length (0 when it does not fit).
size_t formatKey(int year, const std::string& md5, char* buf)
{
    char digits[16];
    size_t n = 0;
    const bool negative = year < 0;
    // Negating in unsigned arithmetic keeps the most negative int from overflowing.
    unsigned magnitude = negative ? 0u - static_cast<unsigned>(year) : static_cast<unsigned>(year);
    do {
        digits[n++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    size_t width = n + (negative ? 1 : 0);
    size_t pos = 0;
    if (negative)
        buf[pos++] = '-';
    // Pads to four characters counting the sign: 812 gives "0812", and -5 gives "-005".
    for (; width < 4; ++width)
        buf[pos++] = '0';
    while (n > 0)
        buf[pos++] = digits[--n];
    if (pos + md5.size() > keyCapacity)
        return 0;
    md5.copy(buf + pos, md5.size());
    return pos + md5.size();
}

bool isSimpleRule(const RRule& r)
{
    // Only an endless rule that fires every year qualifies, with one month and one weekday entry.
    if (r.freq != TM_YEAR || r.interval != 1 || r.count != -1 || !r.until.isNull())
        return false;
    if (r.byLists[CT_MONTH].size() != 1 || r.byLists[CT_WEEKDAY].size() != 1)
        return false;
    const int32_t day = r.byLists[CT_WEEKDAY].front();
    // Entries 0..15 carry no ordinal in the bits above 8, such as every Sunday, so no single day
    // can be placed.
    if (day >= 0 && day <= 15)
        return false;
    // Any further list, such as the BYMONTHDAY of a rule like the first Friday from the 23rd,
    // sends the rule to the iterator path.
    for (int list : {int(CT_WEEKNO), int(CT_YEARDAY), int(CT_MONTHDAY), int(CT_HOUR), int(CT_MINUTE),
                     int(CT_SECOND), RRule::BYSETPOS})
        if (!r.byLists[static_cast<size_t>(list)].empty())
            return false;
    return true;
}

int utcYear(int64_t t)
{
    struct tm fields;
    ZDateTime::gmTime(t, &fields);
    return fields.tm_year + 1900;
}

// The first occurrence of the observance's rule in year or later, walked in the observance's
// wall time (its start read in offset-from); the last one when the rule ends earlier.
ZDateTime firstOccurrenceFrom(const TZProp& prop, int year)
{
    ZDateTime start = prop.start;
    // The start is read at offset-from, or the machine's local offset when that is absent, so
    // occurrences are walked in the wall time in force before the switch.
    if (start.binding() == ZDateTime::BIND_ZONE)
        start.clearTimeZone();
    if (prop.offsetFrom.isNull())
        start.setAsLocalMachine();
    else
        start.setGmtOffset(prop.offsetFrom);
    ZDateTime candidate;
    for (RRule::iterator it = prop.rule.begin(start, true); it != prop.rule.end(); ++it) {
        candidate = *it;
        if (candidate.getYear() >= year)
            break;
    }
    return candidate;
}

} // namespace

ZTimeZoneCache::ZTimeZoneCache(uint32_t capacity) : capacity_(capacity) {}

std::string ZTimeZoneCache::getCacheKey(int year, const std::string& md5)
{
    char buf[keyCapacity];
    const size_t n = formatKey(year, md5, buf);
    return std::string(buf, n);
}

size_t ZTimeZoneCache::size()
{
    tiny::ZCommonGuard<tiny::ZMutex> guard(lock_);
    return rows_.size();
}

ZTimeZoneCache::Stats ZTimeZoneCache::stats()
{
    tiny::ZCommonGuard<tiny::ZMutex> guard(lock_);
    return stats_;
}

ZTimeSpan ZTimeZoneCache::getOffset(int64_t t, const std::shared_ptr<ZTimeZone>& zone)
{
    if (!zone)
        return ZTimeSpan::null;
    // The year is UTC, so a row covers one UTC calendar year.
    const int year = utcYear(t);
    const std::vector<TZProp>& props = zone->getTZProps();
    if (props.size() != 2 || !props[0].rule.isValid() || !props[1].rule.isValid())
        return ZTimeSpan::null;

    tiny::ZCommonGuard<tiny::ZMutex> guard(lock_);
    // Filling the fingerprint under the lock keeps threads that share a zone from computing it at
    // the same time.
    if (zone->getMD5Hash().empty())
        zone->computeMD5Hash();
    // The stack buffer and the transparent comparator let a hit avoid allocation.
    char key[keyCapacity];
    const size_t keyLength = formatKey(year, zone->getMD5Hash(), key);
    const std::string_view keyView(key, keyLength);

    auto found = rows_.find(keyView);
    CacheRow row;
    ++stats_.lookups;
    if (found != rows_.end()) {
        ++stats_.hits;
        row = found->second;
    } else {
        // A failed computation inserts nothing, so the same miss is recomputed on every call.
        if (!computeRow(t, year, *zone, row))
            return ZTimeSpan::null;
        // Only insertion order counts, so a key read often is still evicted first.
        if (rows_.size() >= capacity_ && !insertionOrder_.empty()) {
            rows_.erase(insertionOrder_.front());
            insertionOrder_.pop_front();
        }
        if (rows_.emplace(std::string(keyView), row).second)
            insertionOrder_.emplace_back(keyView);
    }
    // For Prague in 2024, the row holds +02:00 from 31 March 01:00 UTC up to 27 October 01:00 UTC,
    // and +01:00 outside.
    return t < row.start || t >= row.end ? row.outside : row.inside;
}

bool ZTimeZoneCache::computeRow(int64_t t, int year, const ZTimeZone& zone, CacheRow& row)
{
    const TZProp& p0 = zone.getTZProps()[0];
    const TZProp& p1 = zone.getTZProps()[1];
    int64_t e0;
    int64_t e1;
    if (isSimpleRule(p0.rule) && isSimpleRule(p1.rule)) {
        // A start of 02:00 with offset-from +01:00 gives 01:00 UTC on the onset date.
        auto onset = [t](const TZProp& p) {
            // The UTC time of day of the onset: wall clock of the start minus offset-from.
            const ZTimeSpan timeOfDay = (p.start - p.offsetFrom) - p.start.dayBegin();
            return getSimpleDate(p.rule, t, timeOfDay);
        };
        e0 = onset(p0);
        e1 = onset(p1);
    } else {
        const ZDateTime c0 = firstOccurrenceFrom(p0, year);
        const ZDateTime c1 = firstOccurrenceFrom(p1, year);
        // A rule whose first occurrence comes after the year, because it starts later, yields no
        // row.
        if (c0.isNull() || c1.isNull() || c0.getYear() > year || c1.getYear() > year)
            return false;
        e0 = c0.value();
        e1 = c1.value();
    }
    // For Sydney, the April onset comes first, so inside is +10:00 from April to October and
    // outside is +11:00.
    if (e0 < e1) {
        row = {p0.offsetTo, p1.offsetTo, e0, e1};
    } else {
        row = {p1.offsetTo, p0.offsetTo, e1, e0};
    }
    return true;
}

int64_t getSimpleDate(const RRule& rule, int64_t t, ZTimeSpan timeOfDay)
{
    // Calendar arithmetic on the UTC fields of t, the same steps as changing the fields of a
    // value at offset 0 one by one, without building values.
    struct tm fields;
    ZDateTime::gmTime(t, &fields);
    fields.tm_mon = rule.byLists[CT_MONTH].front() - 1;
    fields.tm_mday = 1;
    fields.tm_hour = fields.tm_min = fields.tm_sec = 0;
    ZDateTime::mkTime(&fields);    // normalises a month outside 1..12 into the year
    const int32_t entry = rule.byLists[CT_WEEKDAY].front();
    // The ordinal is in the high bits and is negative for counts from the month's end; the weekday
    // runs from 1 (Monday) to 7 (Sunday).
    const int n = entry >> 8;
    const int w = entry & 0x0f;
    // Converts tm_wday, where 0 is Sunday, to 1 (Monday) through 7 (Sunday).
    auto mondayBased = [](int wday) { return (wday + 6) % 7 + 1; };
    if (n > 0) {
        const int f = mondayBased(fields.tm_wday);
        // For the second Sunday of March 2024, the 1st is a Friday (f=5), so the day is
        // 7-5+1+7=10.
        fields.tm_mday = w < f ? w - f + 1 + 7 * n : w - f + 1 + 7 * (n - 1);
    } else {
        const int year = fields.tm_year + 1900;
        const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
        const int length = daysInMonth[fields.tm_mon] + (fields.tm_mon == 1 && leap ? 1 : 0);
        fields.tm_mday = length;
        // This call only yields the weekday of the month's last day.
        ZDateTime::mkTime(&fields);
        const int f = mondayBased(fields.tm_wday);
        // For the last Sunday of October 2024, the 31st is a Thursday (f=4), so the day is
        // 31-4+7-7=27.
        fields.tm_mday = w > f ? length - f + w + 7 * n : length - f + w + 7 * n + 7;
    }
    const int64_t midnight = ZDateTime::mkTime(&fields);
    // A null timeOfDay gives midnight UTC.
    return timeOfDay.isNull() ? midnight : midnight + timeOfDay.toSecondCount64();
}

} // namespace zanto::timezone
