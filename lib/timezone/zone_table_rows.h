// Constant rows of the built-in zone tables, as generated into zone_tables_data.cpp by
// tools/make_zone_tables.py. TimeZoneKeeper turns them into its default tables.
#pragma once

#include <cstddef>

namespace zanto::timezone::tables {

struct AbbrRow {
    const char* abbreviation;
    const char* offset;   // signed ISO 8601 duration, "+PT10H30M"
    bool daylight;
};

struct ZoneRow {
    const char* name;
    const char* stdOffset;
    const char* dstOffset;
    const char* stdStart;
    const char* dstStart;
    const char* stdRule;
    const char* dstRule;
    int cdoIds[4];        // -1 marks an empty slot
};

inline constexpr std::size_t abbreviationRowCount = 131;
inline constexpr std::size_t displayRowCount = 92;
inline constexpr std::size_t ianaRowCount = 570;
inline constexpr std::size_t cdoNameCount = 78;

// The tzdata version the IANA rows were generated from.
extern const char tzdataVersion[];
extern const AbbrRow abbreviationRows[abbreviationRowCount];
extern const ZoneRow displayRows[displayRowCount];
extern const ZoneRow ianaRows[ianaRowCount];
extern const char* const cdoNames[cdoNameCount];

} // namespace zanto::timezone::tables
