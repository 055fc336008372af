// Mail-style date texts: RFC 822 dates and zone names, IMAP INTERNALDATE. The ISO 8601 and
// RFC 1123 texts are members of ZDateTime. Null arguments give false.
#pragma once

#include <cstdint>
#include <ctime>

namespace zanto::timezone {

// Looks a North American zone name (and "gmt") up; minutes east of UTC.
bool testForUSZones(const char* name, int& minutes);
// Minutes east of UTC of a numeric zone (+hhmm, -hh) or zone name; 0 for unknown ones.
int parseRFC822Timezone(const char* text);
// "[Wkd, ]D Mon YY[YY] HH:MM:SS zone" as seconds since 1970 UTC.
bool parseRFC822Date64(const char* text, int64_t* out);
bool parseRFC822Date(const char* text, long* out);
// The same as the machine's local broken-down time.
bool parseRFC822Date_tm(const char* text, struct tm* out);
// "D-Mon-YYYY HH:MM:SS +hhmm" or "D-Mon-YY HH:MM:SS-zone" as seconds since 1970 UTC.
bool parseInternaldate(const char* text, long* out);
bool parseInternaldate_tm(const char* text, struct tm* out);

} // namespace zanto::timezone
