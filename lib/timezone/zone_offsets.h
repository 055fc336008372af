// ZTimeZoneCache: per zone fingerprint and year, the two instants at which a zone of two
// yearly observances switches and the offsets inside and outside that interval. The
// process-wide timezoneCache serves ZDateTime's zone offsets; rows are evicted oldest first.
#pragma once

#include "timezone/rrule.h"
#include "timezone/time_span.h"
#include "utils/thread/zmutex.h"

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>

namespace zanto::timezone {

class ZTimeZone;

class ZTimeZoneCache {
public:
    struct CacheRow {
        ZTimeSpan inside;    // from start (inclusive) to end (exclusive)
        ZTimeSpan outside;   // before start and from end on
        int64_t start = 0;
        int64_t end = 0;
    };

    explicit ZTimeZoneCache(uint32_t capacity);
    ZTimeZoneCache(const ZTimeZoneCache&) = delete;
    ZTimeZoneCache& operator=(const ZTimeZoneCache&) = delete;

    // The zone's offset at instant t; null when the cache cannot answer (no zone, not two
    // observances with valid rules, or rules without an occurrence in t's year). May fill
    // the zone's fingerprint.
    ZTimeSpan getOffset(int64_t t, const std::shared_ptr<ZTimeZone>& zone);

    // The year, zero-padded to four digits, followed by the fingerprint.
    static std::string getCacheKey(int year, const std::string& md5);

    // Rows held now, and lookups and hits so far (for tests and statistics).
    size_t size();
    struct Stats {
        uint64_t lookups = 0;
        uint64_t hits = 0;
    };
    Stats stats();

private:
    bool computeRow(int64_t t, int year, const ZTimeZone& zone, CacheRow& row);

    uint32_t capacity_;
    std::map<std::string, CacheRow, std::less<>> rows_;   // found by string_view, no allocation
    std::list<std::string> insertionOrder_;
    Stats stats_;
    tiny::ZMutex lock_;
};

// The n-th weekday of the rule's only month in t's UTC year, at timeOfDay after midnight UTC.
int64_t getSimpleDate(const RRule& rule, int64_t t, ZTimeSpan timeOfDay);

extern ZTimeZoneCache timezoneCache;

} // namespace zanto::timezone
