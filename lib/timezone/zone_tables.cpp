/*
 * Converts the generated constant rows into the keeper's default tables and implements the
 * process-wide keeper that serves them. The keeper starts with copies of the defaults.
 * setTimeArrays can replace all four tables until the first getter call; that call sets frozen_,
 * and later replacements return false. A successful replacement runs initZoneFixStructs, which
 * turns every display and IANA row into a ZTimeZone and fills both a list of zones with distinct
 * observances and a name map. findCorrectZone searches these, first by name and then by equal
 * offsets and rules. Freezing and replacement both use getInstanceMutex.
 */
#include "timezone/zone_tables.h"

#include "timezone/zone_table_rows.h"
#include "utils/thread/singleton.h"
#include "utils/thread/zmutex.h"

namespace zanto::timezone {

namespace {

// Copies each generated row into a TimeZone and passes all four id slots; the TimeZone constructor
// drops the -1 slots after the first. Reserving count up front lets emplace_back fill the vector
// without reallocating.
std::vector<TimeZone> rowsOf(const tables::ZoneRow* rows, size_t count)
{
    std::vector<TimeZone> out;
    out.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const tables::ZoneRow& r = rows[i];
        out.emplace_back(r.name, r.stdOffset, r.dstOffset, r.stdStart, r.dstStart, r.stdRule, r.dstRule,
                         r.cdoIds[0], r.cdoIds[1], r.cdoIds[2], r.cdoIds[3]);
    }
    return out;
}

// Does the same conversion for abbreviation rows; the daylight flag is copied as is.
std::vector<TimeAbbr> abbreviationsOf(const tables::AbbrRow* rows, size_t count)
{
    std::vector<TimeAbbr> out;
    out.reserve(count);
    for (size_t i = 0; i < count; ++i)
        out.emplace_back(rows[i].abbreviation, rows[i].offset, rows[i].daylight);
    return out;
}

// The range constructor turns each C string into a std::string, so count must not exceed the
// array's length.
std::vector<std::string> textsOf(const char* const* texts, size_t count)
{
    return std::vector<std::string>(texts, texts + count);
}

bool sameSpan(ZTimeSpan a, ZTimeSpan b)
{
    return a == b;
}

} // namespace

void TimeAbbr::clear()
{
    abbreviation.clear();
    offset.clear();
    daylight = false;
}

TimeZone::TimeZone(std::string name_, std::string stdOffset_, std::string dstOffset_, std::string stdStart_,
                   std::string dstStart_, std::string stdRule_, std::string dstRule_, int id1, int id2, int id3,
                   int id4)
    : name(std::move(name_)), stdOffset(std::move(stdOffset_)), dstOffset(std::move(dstOffset_)),
      stdStart(std::move(stdStart_)), dstStart(std::move(dstStart_)), stdRule(std::move(stdRule_)),
      dstRule(std::move(dstRule_))
{
    // The first id is kept even when negative, so every row has at least one id. For example, ids
    // 5, -1, 7, -1 give {5, 7}, and a lone -3 gives {-3}.
    cdoIds.push_back(id1);
    for (int id : {id2, id3, id4})
        if (id >= 0)
            cdoIds.push_back(id);
}

void TimeZone::clear()
{
    name.clear();
    stdOffset.clear();
    dstOffset.clear();
    stdStart.clear();
    dstStart.clear();
    stdRule.clear();
    dstRule.clear();
    cdoIds.clear();
}

// These are built during static initialization from the generated arrays. The getDefault* methods
// hand them out unchanged, even after setTimeArrays has replaced the keeper's own copies.
const std::vector<TimeAbbr> TimeZoneKeeper::timeAbbr_default =
    abbreviationsOf(tables::abbreviationRows, tables::abbreviationRowCount);
const std::vector<TimeZone> TimeZoneKeeper::timeZones_default =
    rowsOf(tables::displayRows, tables::displayRowCount);
const std::vector<TimeZone> TimeZoneKeeper::unixTimeZones_default =
    rowsOf(tables::ianaRows, tables::ianaRowCount);
const std::vector<std::string> TimeZoneKeeper::cdoToUnix_default =
    textsOf(tables::cdoNames, tables::cdoNameCount);
tiny::ZMutex TimeZoneKeeper::getInstanceMutex;

TimeZoneKeeper* TimeZoneKeeper::getInstance()
{
    return utils::SingletonFactory<TimeZoneKeeper, utils::DestroyAtExit>::getInstance();
}

// The keeper starts with copies of the defaults but does not call initZoneFixStructs, so
// findCorrectZone finds nothing until a setTimeArrays call succeeds.
TimeZoneKeeper::TimeZoneKeeper()
    : timeAbbrs_(timeAbbr_default), zones_(timeZones_default), unixZones_(unixTimeZones_default),
      cdoToUnix_(cdoToUnix_default)
{
}

TimeZoneKeeper::~TimeZoneKeeper() = default;

void TimeZoneKeeper::freeze()
{
    // No code here clears frozen_ once it is set, so after the first read each getter costs only
    // an atomic load.
    if (frozen_.load(std::memory_order_acquire))
        return;
    // The store is made under the same mutex that setTimeArrays holds while it checks and writes.
    tiny::ZCommonGuard<tiny::ZMutex> guard(getInstanceMutex);
    frozen_.store(true, std::memory_order_release);
}

const std::vector<TimeAbbr>& TimeZoneKeeper::getTimeAbbrs()
{
    // Each getter freezes before returning, so a later setTimeArrays can no longer reassign the
    // vector behind the returned reference.
    freeze();
    return timeAbbrs_;
}

const std::vector<TimeZone>& TimeZoneKeeper::getTimeZones()
{
    freeze();
    return zones_;
}

const std::vector<TimeZone>& TimeZoneKeeper::getUnixZones()
{
    freeze();
    return unixZones_;
}

const std::vector<std::string>& TimeZoneKeeper::getCdoToUnix()
{
    freeze();
    return cdoToUnix_;
}

// Reads the static defaults rather than the current tables, and does not freeze. The count is
// written through the pointer, which must not be null.
const TimeZone* TimeZoneKeeper::getDefaultTimeZones(size_t* count) const
{
    *count = timeZones_default.size();
    return timeZones_default.data();
}

const TimeZone* TimeZoneKeeper::getDefaultUnixZones(size_t* count) const
{
    *count = unixTimeZones_default.size();
    return unixTimeZones_default.data();
}

const std::string* TimeZoneKeeper::getDefaultCdoToUnix(size_t* count) const
{
    *count = cdoToUnix_default.size();
    return cdoToUnix_default.data();
}

bool TimeZoneKeeper::setTimeArrays(const std::vector<TimeAbbr>& abbrs, const std::vector<TimeZone>& zones,
                                   const std::vector<TimeZone>& unixZones,
                                   const std::vector<std::string>& cdoToUnix)
{
    // The first check returns without locking. The second check, made under the mutex, catches a
    // freeze that happened between the two.
    if (frozen_.load(std::memory_order_acquire))
        return false;
    tiny::ZCommonGuard<tiny::ZMutex> guard(getInstanceMutex);
    if (frozen_.load(std::memory_order_acquire))
        return false;
    // All four tables are replaced together while the mutex is held.
    timeAbbrs_ = abbrs;
    zones_ = zones;
    unixZones_ = unixZones;
    cdoToUnix_ = cdoToUnix;
    // Building zones reads the abbreviations, which freezes the tables when any row exists.
    initZoneFixStructs();
    return true;
}

void TimeZoneKeeper::initZoneFixStructs()
{
    // Display rows are processed before IANA rows. When rows from both tables have equal
    // observances, distinctZones_ keeps the zone from the display row.
    for (const std::vector<TimeZone>* table : {&zones_, &unixZones_}) {
        for (const TimeZone& row : *table) {
            ZTimeZone zone = ZTimeZone::fromTimeZone(row);
            bool known = false;
            // Each zone is compared with every distinct zone found so far, so the build is
            // quadratic in the number of distinct zones.
            for (const ZTimeZone& existing : distinctZones_) {
                if (compareZones(zone, existing)) {
                    known = true;
                    break;
                }
            }
            if (!known)
                distinctZones_.push_back(zone);
            // emplace leaves an existing entry alone, so when a name appears more than once, the
            // first row seen keeps the map entry.
            zonesByName_.emplace(row.name, zone);
        }
    }
}

bool TimeZoneKeeper::compareProps(const TZProp& a, const TZProp& b)
{
    // Two absent props are equal, and a present prop never equals an absent one.
    if (a.present != b.present)
        return false;
    if (!a.present)
        return true;
    if (!sameSpan(a.offsetFrom, b.offsetFrom) || !sameSpan(a.offsetTo, b.offsetTo))
        return false;
    // Two invalid rules count as equal whatever their text; only valid rules are compared field by
    // field.
    if (a.rule.isValid() != b.rule.isValid())
        return false;
    if (!a.rule.isValid())
        return true;
    if (a.rule.freq != b.rule.freq || a.rule.interval != b.rule.interval || a.rule.wkst != b.rule.wkst)
        return false;
    // Every by-list from CT_YEAR through CT_SECOND must compare equal.
    for (int t = CT_YEAR; t <= CT_SECOND; ++t)
        if (a.rule.byLists[t] != b.rule.byLists[t])
            return false;
    return true;
}

// Only the standard and daylight props are compared; names, start times and ids play no part.
bool TimeZoneKeeper::compareZones(const ZTimeZone& a, const ZTimeZone& b)
{
    return compareProps(a.getStdProp(), b.getStdProp()) && compareProps(a.getDstProp(), b.getDstProp());
}

std::shared_ptr<ZTimeZone> TimeZoneKeeper::findCorrectZone(ZTimeZone& zone)
{
    // A name match wins even when its rules differ from zone's. The rule search runs only for
    // unknown names and returns the first equal zone in distinctZones_ order.
    auto named = zonesByName_.find(zone.getTZId());
    if (named != zonesByName_.end())
        return std::make_shared<ZTimeZone>(named->second);
    for (const ZTimeZone& candidate : distinctZones_)
        if (compareZones(zone, candidate))
            return std::make_shared<ZTimeZone>(candidate);
    return nullptr;
}

std::string TimeZoneKeeper::getUnixTzidFromCdoId(int id) const
{
    // Negative ids, ids past the table's end and id 52 all give Etc/GMT. With the 78 built-in
    // names, for example, 77 is the last id that reads the table.
    if (id < 0 || static_cast<size_t>(id) >= cdoToUnix_.size() || id == 52)
        return "Etc/GMT";
    return cdoToUnix_[static_cast<size_t>(id)];
}

} // namespace zanto::timezone
