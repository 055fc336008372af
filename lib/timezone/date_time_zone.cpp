// The zone binding of ZDateTime: offsets of zone-bound values from the zone's observances,
// and the operations that bind, re-bind and release zones.
#include "timezone/date_time.h"

#include "timezone/rrule.h"

#include "timezone/time_zone.h"
#include "timezone/zone_offsets.h"
#include "utils/base/exception.h"

namespace zanto::timezone {

namespace {

// A zone counts only when the pointer is set and the zone reports itself valid. The binding
// operations below return without change for any other zone.
bool usable(const std::shared_ptr<ZTimeZone>& zone)
{
    return zone && zone->isValid();
}

} // namespace

// The offset must be read while zone_ is still set, since it comes from the zone. It is kept in
// whole minutes, with a null offset stored as 0. The cached id is reset to -1.
void ZDateTime::clearTimeZone()
{
    if (!zone_) return;
    const ZTimeSpan offset = gmtOffset();
    binding_ = BIND_FIXED;
    offsetMinutes_ = offset.isNull() ? 0 : static_cast<int32_t>(offset.toSecondCount64() / 60);
    zone_.reset();
    cdoId_ = -1;
}

// value_ is left as it is, so the instant stays and its wall time follows the new zone. The offset
// is left unset, to be worked out on first use.
void ZDateTime::overwriteTimeZone(const std::shared_ptr<ZTimeZone>& zone)
{
    if (!usable(zone)) return;
    zone_ = zone;
    binding_ = BIND_ZONE;
    offsetMinutes_ = offsetUnset;
}

// The wall time is read in the old binding and reread in the new zone, so the wall clock stays and
// the instant moves. isDate_ is restored afterwards, so a date-only value stays date-only.
void ZDateTime::setTimeZone(const std::shared_ptr<ZTimeZone>& zone)
{
    if (!usable(zone)) return;
    const int64_t wall = wallTime();
    const bool wasDate = isDate_;
    zone_ = zone;
    binding_ = BIND_ZONE;
    offsetMinutes_ = offsetUnset;
    rereadWallTime(wall);
    if (wasDate) isDate_ = true;
}

// Keeps cdoId_ if the zone still lists it. Otherwise it takes the zone's first id and stores it.
// It returns -1 if there is no usable zone or no id.
int ZDateTime::getCdoTimeZoneId()
{
    if (!usable(zone_)) return -1;
    const std::vector<int>& ids = zone_->getCdoTimeZoneIds();
    if (ids.empty()) return -1;
    for (int id : ids)
        if (id == cdoId_) return cdoId_;
    cdoId_ = ids.front();
    return cdoId_;
}

// An id the zone lookup rejects with an exception falls back to the UTC zone with id 0. If that
// zone is not valid, it falls back to the local machine zone with id -1. The call returns false
// whenever a fallback was used.
bool ZDateTime::setCdoTimeZoneId(int id)
{
    std::shared_ptr<ZTimeZone> zone;
    bool found = true;
    try {
        zone = std::make_shared<ZTimeZone>(ZTimeZone::fromCdoTimeZoneId(id));
        cdoId_ = id;
    } catch (const zanto::utils::Exception&) {
        found = false;
        zone = std::make_shared<ZTimeZone>(ZTimeZone::fromTZID("(UTC) Universal Coordinated Time"));
        cdoId_ = 0;
        if (!zone->isValid()) {
            zone = std::make_shared<ZTimeZone>(ZTimeZone::getLocalMachineZone());
            cdoId_ = -1;
        }
    }
    setTimeZone(zone);
    return found;
}

namespace {

// An observance's start as a wall time in its offset-from (the local machine without one).
ZDateTime startInOffsetFrom(const TZProp& prop)
{
    // A zone-bound start is first released as a local wall time, so that setting the offset keeps
    // its clock fields.
    ZDateTime start = prop.start;
    if (start.binding() == ZDateTime::BIND_ZONE) start = start.unboundAsLocal();
    if (prop.offsetFrom.isNull())
        start.setAsLocalMachine();
    else
        start.setGmtOffset(prop.offsetFrom);
    return start;
}

} // namespace

ZDateTime ZDateTime::unboundAsLocal() const
{
    ZDateTime copy(*this);
    copy.zone_.reset();
    copy.binding_ = BIND_LOCAL;
    copy.offsetMinutes_ = offsetUnset;
    return copy;
}

// The sources are tried in order. A stored minute count is used first, then the single
// observance's offsetTo, then the shared cache when the zone has two observances. Only the general
// search stores its result, so a +05:30 result is kept as 330.
ZTimeSpan ZDateTime::gmTimeZoneOffset() const
{
    if (!usable(zone_)) return ZTimeSpan::null;
    if (offsetMinutes_ != offsetUnset) return ZTimeSpan::fromSecondCount(int64_t(offsetMinutes_) * 60);
    const std::vector<TZProp>& props = zone_->getTZProps();
    if (props.size() == 1) return props.front().offsetTo;
    if (props.size() == 2) {
        const ZTimeSpan cached = timezoneCache.getOffset(value_, zone_);
        if (!cached.isNull()) return cached;
    }
    const ZTimeSpan offset = generalZoneOffset();
    offsetMinutes_ = offset.isNull() ? 0 : static_cast<int32_t>(offset.toSecondCount64() / 60);
    return offset;
}

// Searches the observances for the latest transition at or before value_. If none of them has one,
// it takes the nearest transition after value_ and returns its offsetFrom.
ZTimeSpan ZDateTime::generalZoneOffset() const
{
    struct tm utc;
    gmTime(value_, &utc);
    const int year = utc.tm_year + 1900;

    const TZProp* chosen = nullptr;
    int64_t chosenTime = 0;
    bool before = false;
    for (const TZProp& prop : zone_->getTZProps()) {
        ZDateTime start = startInOffsetFrom(prop);
        int64_t candidate;
        if (prop.rule.isValid()) {
            // A start later than the instant's UTC year is moved to the year before. The rule can
            // then still yield an occurrence in or after that year.
            if (start.getYear() > year) start.setItem(CT_YEAR, year - 1, MONDAY);
            bool any = false;
            bool reached = false;
            RRule::iterator it = prop.rule.begin(start, true);
            for (; it != prop.rule.end(); ++it) {
                any = true;
                if (it->getYear() >= year) {
                    reached = true;
                    break;
                }
            }
            if (!any) continue;
            // Rules that end before the year count as a transition before every instant.
            candidate = reached ? it->value() : nullValue;
        } else {
            candidate = start.value();
        }
        // The first candidate is taken as it stands, and before records whether it lies after
        // value_. A later candidate replaces it if it is later yet still at or before value_, or
        // if it lies after value_ but earlier than the chosen one.
        if (chosen == nullptr) {
            chosen = &prop;
            chosenTime = candidate;
            before = value_ < candidate;
        } else if (candidate > chosenTime && candidate <= value_) {
            chosen = &prop;
            chosenTime = candidate;
            before = false;
        } else if (candidate > value_ && candidate < chosenTime) {
            chosen = &prop;
            chosenTime = candidate;
            before = true;
        }
    }
    if (chosen == nullptr) return ZTimeSpan::null;
    return before ? chosen->offsetFrom : chosen->offsetTo;
}

} // namespace zanto::timezone
