// The built-in zone tables and their process-wide keeper: time-zone abbreviations, zones
// under display names and under IANA names, and the map from CDO ids to IANA names. Tables
// may be replaced before the first read; the first read freezes them for the process.
#pragma once

#include "timezone/time_zone.h"

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace zanto::tiny {
class ZMutex;
}

namespace zanto::timezone {

// An abbreviation and its offset as a signed ISO 8601 duration ("+PT10H30M").
struct TimeAbbr {
    TimeAbbr() = default;
    TimeAbbr(std::string abbr, std::string off, bool dst)
        : abbreviation(std::move(abbr)), offset(std::move(off)), daylight(dst) {}
    void clear();

    std::string abbreviation;
    std::string offset;
    bool daylight = false;     // informative only
};

// One zone row: name, offsets, starts (ISO 8601 basic wall times) and rule texts.
struct TimeZone {
    TimeZone() = default;
    // The first id is always kept; the other three only when they are 0 or above.
    TimeZone(std::string name, std::string stdOffset, std::string dstOffset, std::string stdStart,
             std::string dstStart, std::string stdRule, std::string dstRule, int id1, int id2 = -1,
             int id3 = -1, int id4 = -1);
    void clear();

    std::string name;
    std::string stdOffset;
    std::string dstOffset;
    std::string stdStart;
    std::string dstStart;
    std::string stdRule;
    std::string dstRule;
    std::vector<int> cdoIds;
};

class TimeZoneKeeper {
public:
    static TimeZoneKeeper* getInstance();

    TimeZoneKeeper();
    ~TimeZoneKeeper();
    TimeZoneKeeper(const TimeZoneKeeper&) = delete;
    TimeZoneKeeper& operator=(const TimeZoneKeeper&) = delete;

    // Each read freezes the tables.
    const std::vector<TimeAbbr>& getTimeAbbrs();
    const std::vector<TimeZone>& getTimeZones();
    const std::vector<TimeZone>& getUnixZones();
    const std::vector<std::string>& getCdoToUnix();

    const TimeZone* getDefaultTimeZones(size_t* count) const;
    const TimeZone* getDefaultUnixZones(size_t* count) const;
    const std::string* getDefaultCdoToUnix(size_t* count) const;

    // Replaces all four tables unless frozen; false when frozen.
    bool setTimeArrays(const std::vector<TimeAbbr>& abbrs, const std::vector<TimeZone>& zones,
                       const std::vector<TimeZone>& unixZones, const std::vector<std::string>& cdoToUnix);
    // Builds the distinct-zone list and the name map that findCorrectZone uses.
    void initZoneFixStructs();

    static bool compareProps(const TZProp& a, const TZProp& b);
    static bool compareZones(const ZTimeZone& a, const ZTimeZone& b);
    // A copy of the built-in zone of that name or with equal observances; empty when none.
    std::shared_ptr<ZTimeZone> findCorrectZone(ZTimeZone& zone);

    // "Etc/GMT" for ids outside the table and for the empty entry 52.
    std::string getUnixTzidFromCdoId(int id) const;
    int getTzDefinitionVersion() const { return 2042; }

    struct LessThanSecondString {
        bool operator()(const std::string& a, const std::string& b) const { return a < b; }
    };

    static const std::vector<TimeAbbr> timeAbbr_default;
    static const std::vector<TimeZone> timeZones_default;
    static const std::vector<TimeZone> unixTimeZones_default;
    static const std::vector<std::string> cdoToUnix_default;
    static tiny::ZMutex getInstanceMutex;

private:
    void freeze();

    std::vector<TimeAbbr> timeAbbrs_;
    std::vector<TimeZone> zones_;
    std::vector<TimeZone> unixZones_;
    std::vector<std::string> cdoToUnix_;
    std::atomic<bool> frozen_{false};
    std::vector<ZTimeZone> distinctZones_;
    std::map<std::string, ZTimeZone, LessThanSecondString> zonesByName_;
};

} // namespace zanto::timezone
