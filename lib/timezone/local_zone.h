// Finding the machine's zone among the built-in zones. The machine's zone reaches the library
// only through the C library's local-time conversion (TZ, else /etc/localtime), so a zone is
// recognised by its offsets: now, on 1 February, on 1 July and around this year's onsets.
// TZLocation is a table row prepared once for that comparison.
#pragma once

#include "timezone/time_zone.h"

#include <memory>
#include <string>
#include <vector>

namespace zanto::timezone {

struct TZLocation {
    std::string name;
    ZTimeSpan offset;         // the standard offset of a row without daylight time, else null
    TZProp standard;          // present in every location
    TZProp daylight;          // present only for rows with a daylight offset
    std::vector<int> cdoIds;

    // A new zone of this location; empty when the standard observance is not present.
    std::shared_ptr<ZTimeZone> mkTimeZone() const;
};

// The display-table locations, built on first call.
const std::vector<TZLocation>& getTZLocations();
// The display-table locations followed by the IANA-table ones, built on first call.
const std::vector<TZLocation>& getTZLocationsIncludeUnixZones();

} // namespace zanto::timezone
