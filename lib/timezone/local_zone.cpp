/*
 * Builds location rows from the keeper's display and IANA zone tables, each list once per process,
 * and picks the row that matches the machine's local time. Each row becomes a standard observance
 * and, where it has a daylight offset, a daylight one with the two offsets crossed.
 * getLocalMachineZone keeps rows whose expected offset equals the offset now and that agree with
 * the machine on 1 February and 1 July. The first row that also agrees a day around both onsets
 * wins, else the first row that passed the seasonal checks. Separate mutexes guard the lists and
 * the machine zone.
 */
#include "timezone/local_zone.h"

#include "timezone/zone_tables.h"
#include "utils/thread/zmutex.h"

#include <atomic>

namespace zanto::timezone {

namespace {

// getLocalMachineZone holds lmzMutex while the lists fill under locMutex, so a single mutex would
// be locked twice by the same thread.
tiny::ZMutex locMutex;
tiny::ZMutex lmzMutex;

ZDateTime startFromText(const std::string& text)
{
    int64_t first = 0;
    int64_t last = 0;
    bool isDate = false;
    // The parse result is not checked, and only the first instant of the parsed range is used.
    ZDateTime::parseIsoString(text, first, last, isDate, nullptr);
    return ZDateTime::from64(first);
}

void appendLocations(const std::vector<TimeZone>& rows, std::vector<TZLocation>& out)
{
    out.reserve(out.size() + rows.size());
    for (const TimeZone& row : rows) {
        TZLocation loc;
        loc.name = row.name;
        loc.cdoIds = row.cdoIds;
        loc.standard.present = true;
        loc.standard.kind = TZProp::STANDARD;
        loc.daylight.kind = TZProp::DAYLIGHT;
        const ZTimeSpan standardOffset = offsetFromString(row.stdOffset);
        if (!row.dstOffset.empty()) {
            const ZTimeSpan daylightOffset = offsetFromString(row.dstOffset);
            loc.standard.start = startFromText(row.stdStart);
            // Standard time begins where daylight time ends, so its offsetFrom is the daylight
            // offset; the daylight observance mirrors this.
            loc.standard.offsetFrom = daylightOffset;
            loc.standard.offsetTo = standardOffset;
            loc.standard.rule.setRRule(row.stdRule);
            loc.daylight.present = true;
            loc.daylight.start = startFromText(row.dstStart);
            loc.daylight.offsetFrom = standardOffset;
            loc.daylight.offsetTo = daylightOffset;
            loc.daylight.rule.setRRule(row.dstRule);
        } else {
            // offset is set only for rows without daylight time and stays null for the others.
            loc.offset = standardOffset;
            // A row without daylight time gets a start one second after the epoch, the same offset
            // on both sides, and an empty rule, so its start and rule texts are ignored.
            loc.standard.start = ZDateTime(1, 1, 1970, 0, 0, 1, ZTimeSpan(0, 0, 0, 0, false));
            loc.standard.offsetFrom = standardOffset;
            loc.standard.offsetTo = standardOffset;
        }
        out.push_back(std::move(loc));
    }
}

// Fills list once; the flag is read without the lock, so it is an atomic.
const std::vector<TZLocation>& filledOnce(std::vector<TZLocation>& list, std::atomic<bool>& locFilled,
                                          bool includeUnixZones)
{
    // Double-checked filling. The acquire load pairs with the release store, so a caller that sees
    // true also sees the filled list. The relaxed load below is ordered by the mutex.
    if (locFilled.load(std::memory_order_acquire))
        return list;
    tiny::ZCommonGuard<tiny::ZMutex> guard(locMutex);
    if (!locFilled.load(std::memory_order_relaxed)) {
        TimeZoneKeeper* keeper = TimeZoneKeeper::getInstance();
        appendLocations(keeper->getTimeZones(), list);
        // IANA rows follow the display rows, so a scan in order meets display names first.
        if (includeUnixZones)
            appendLocations(keeper->getUnixZones(), list);
        locFilled.store(true, std::memory_order_release);
    }
    return list;
}

int64_t seconds(ZTimeSpan span)
{
    return span.toSecondCount64();
}

// Whether the zone and the machine agree at value once it is read in the zone.
bool agreesAt(ZDateTime value, const std::shared_ptr<ZTimeZone>& zone)
{
    value.setTimeZone(zone);
    // A value that becomes null on binding counts as disagreement.
    if (value.isNull())
        return false;
    // Compares the zone's offset with the machine's local offset that gmLocalOffset(true) reports
    // at the same instant.
    return seconds(value.gmtOffset()) == seconds(value.gmLocalOffset(true));
}

// Whether the zone and the machine agree a day before and after the rule's first onset of
// the year that begins on yearStart.
bool agreesAroundOnset(const TZProp& prop, const ZDateTime& yearStart, const std::shared_ptr<ZTimeZone>& zone)
{
    const ZDateTime onset = *prop.rule.begin(yearStart, false);
    if (onset.isNull())
        return false;
    const ZDateTime day = onset.toDate(true);
    const ZTimeSpan oneDay(1, 0, 0, 0, false);
    // Testing the day before and the day after the onset's date checks both observances without
    // landing on the switch itself.
    return agreesAt(day - oneDay, zone) && agreesAt(day + oneDay, zone);
}

} // namespace

std::shared_ptr<ZTimeZone> TZLocation::mkTimeZone() const
{
    auto zone = std::make_shared<ZTimeZone>();
    if (!standard.present)
        return zone;
    zone->setTZId(name);
    zone->setCdoTimeZoneIds(cdoIds);
    zone->addTZProp(standard);
    if (daylight.present)
        zone->addTZProp(daylight);
    return zone;
}

const std::vector<TZLocation>& getTZLocations()
{
    static std::vector<TZLocation> locations;
    static std::atomic<bool> locFilled{false};
    return filledOnce(locations, locFilled, false);
}

const std::vector<TZLocation>& getTZLocationsIncludeUnixZones()
{
    static std::vector<TZLocation> locations;
    static std::atomic<bool> locFilled{false};
    return filledOnce(locations, locFilled, true);
}

ZTimeZone ZTimeZone::getLocalMachineZone()
{
    // The lock is taken before the flag is read, so concurrent first calls wait, and the
    // detection, with its single reading of the clock, runs only once.
    tiny::ZCommonGuard<tiny::ZMutex> guard(lmzMutex);
    static ZTimeZone localMachineZone;
    static std::atomic<bool> zoneFound{false};
    if (zoneFound.load(std::memory_order_acquire))
        return localMachineZone;

    const ZDateTime now = ZDateTime::now();
    const std::vector<TZLocation>& locations = getTZLocationsIncludeUnixZones();
    const int64_t nowOffset = seconds(now.gmLocalOffset(true));
    const int year = now.getYear();
    // February and July are taken at 00:00 UTC, so the seasonal offsets do not depend on the
    // machine's zone.
    const ZTimeSpan utc(0, 0, 0, 0, false);
    const ZDateTime february(1, 2, year, 0, 0, 0, utc);
    const ZDateTime july(1, 7, year, 0, 0, 0, utc);
    // Daylight time is in force when the offset now is above the smaller of the year's two
    // seasonal offsets; this also holds where the zone data marks winter as daylight time.
    const int64_t smaller =
        std::min(seconds(february.gmLocalOffset(true)), seconds(july.gmLocalOffset(true)));
    // In Prague in July, +2 h now is above +1 h in February, so daylight time is in force. Dublin
    // in winter has the smaller offset and counts as standard time, even though its data calls
    // winter daylight time.
    const bool daylightNow = nowOffset > smaller;
    const ZDateTime yearStart(1, 1, year);

    for (const TZLocation& loc : locations) {
        const TZProp& expected = daylightNow ? loc.daylight : loc.standard;
        // Rows with a different expected offset are skipped before a zone is built.
        if (!expected.present || seconds(expected.offsetTo) != nowOffset)
            continue;
        const std::shared_ptr<ZTimeZone> zone = loc.mkTimeZone();
        if (!agreesAt(february, zone) || !agreesAt(july, zone))
            continue;
        // The first row that agrees on both seasonal dates is kept as the fallback in case no row
        // also matches around the onsets.
        if (!localMachineZone.isValid())
            localMachineZone = *zone;
        // A row that also agrees around both onsets replaces the fallback and ends the search.
        if (agreesAroundOnset(loc.daylight, yearStart, zone) && agreesAroundOnset(loc.standard, yearStart, zone)) {
            localMachineZone = *zone;
            break;
        }
    }
    // The flag is set even when no row matched, so an invalid zone is cached and returned by every
    // later call.
    zoneFound.store(true, std::memory_order_release);
    return localMachineZone;
}

} // namespace zanto::timezone
