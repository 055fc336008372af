// Texts of date-time values: ISO 8601 out and in, RFC 1123 out, RFC 822 dates and zone
// names in, IMAP INTERNALDATE in. The readers walk terminated or sized texts one character
// at a time and never look past the end; a text that does not match gives the failure value.
#include "timezone/date_time_text.h"

#include "timezone/date_time.h"
#include "utils/thread/zclock.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <strings.h>

namespace zanto::timezone {

namespace {

// A zone abbreviation and its offset in minutes east of UTC, negative to the west.
struct USZone {
    const char* name;
    int minutes;
};

// Matched without regard to case and only at exactly the same length, by usZoneOf.
const USZone usZones[] = {
    {"gmt", 0},    {"edt", -240}, {"est", -300}, {"cdt", -300}, {"cst", -360},
    {"mdt", -360}, {"mst", -420}, {"pdt", -420}, {"pst", -480},
};

// Indexed 0..11 like tm_mon; used both to read month names and to write RFC 1123 text.
const char* const AMonthName[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Monday first, so an ISO weekday of 1..7 indexes it after subtracting 1.
const char* const rfc1123DayNames[7] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};

// First letters of the North American zone families, increasing distance west.
const char zoneFamilies[] = "aecmpyhb";

// ASCII-only tests that do not depend on the current locale.
bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}
bool isLetter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
char lower(char c)
{
    // tolower needs a value representable as unsigned char, hence the casts around it.
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

// Offset in minutes of a three-letter family name ("est", "pdt"); false when it is none.
bool familyZone(const char* name, int& minutes)
{
    const char first = lower(name[0]);
    // Without this guard, strchr would find the terminator of zoneFamilies for '\0' and report a
    // family.
    const char* family = first == '\0' ? nullptr : std::strchr(zoneFamilies, first);
    if (family == nullptr || lower(name[2]) != 't') return false;
    // The position in zoneFamilies gives the hours west: standard time is -(4 + position) h and
    // daylight time one hour less. "pst" has p at position 4, giving -480; "adt" gives -180.
    const int position = static_cast<int>(family - zoneFamilies);
    const char kind = lower(name[1]);
    if (kind == 's')
        minutes = -(4 + position) * 60;
    else if (kind == 'd')
        minutes = -(3 + position) * 60;
    else
        return false;
    return true;
}

// Letters a..m give +1..+13 h and n..y give -1..-12 h: 'a' is +60, 'm' +780, 'n' -60 and 'y' -720.
// Every other letter, z included, gives 0.
int militaryZone(char letter)
{
    const char c = lower(letter);
    if (c >= 'a' && c <= 'm') return (c - 'a' + 1) * 60;
    if (c >= 'n' && c <= 'y') return -(c - 'n' + 1) * 60;
    return 0;
}

bool usZoneOf(const char* name, size_t length, int& minutes)
{
    for (const USZone& zone : usZones) {
        // Requiring the lengths to be equal stops a shorter name such as "es" from matching the
        // start of "est".
        if (std::strlen(zone.name) == length && strncasecmp(zone.name, name, length) == 0) {
            minutes = zone.minutes;
            return true;
        }
    }
    return false;
}

// Reads exactly n digits at p; false (p unchanged) when they are not all there.
bool readDigits(const char*& p, int n, int& value)
{
    int v = 0;
    for (int i = 0; i < n; ++i) {
        // The loop stops at the first non-digit, a terminator included, so it never reads past the
        // end of a terminated text.
        if (!isDigit(p[i])) return false;
        v = v * 10 + (p[i] - '0');
    }
    value = v;
    p += n;
    return true;
}

// One or two digits of a day, a leading blank read as "0".
bool readDay(const char*& p, int& day)
{
    // " 5" reads as 5; "05" and "5" also read as 5, and "15" as 15.
    if (p[0] == ' ' && isDigit(p[1])) {
        day = p[1] - '0';
        p += 2;
        return true;
    }
    if (!isDigit(p[0])) return false;
    day = p[0] - '0';
    ++p;
    if (isDigit(p[0])) {
        day = day * 10 + (p[0] - '0');
        ++p;
    }
    return true;
}

bool readMonth(const char*& p, int& month0)
{
    // The three letters are checked first, so strncasecmp never compares past the end of a shorter
    // text. The month comes out 0-based.
    for (int i = 0; i < 3; ++i)
        if (!isLetter(p[i])) return false;
    for (int m = 0; m < 12; ++m) {
        if (strncasecmp(p, AMonthName[m], 3) == 0) {
            month0 = m;
            p += 3;
            return true;
        }
    }
    return false;
}

// HH:MM:SS with the hour and minute range-checked; maxSecond < 0: no check of the second.
bool readTime(const char*& p, struct tm& t, int maxSecond)
{
    int hour, minute, second;
    // The hour is range-checked only after its two digits are read. On a failure p has already
    // moved, and every caller then gives up on the text.
    if (!readDigits(p, 2, hour) || hour > 23 || *p != ':') return false;
    ++p;
    if (!readDigits(p, 2, minute) || minute > 59 || *p != ':') return false;
    ++p;
    // The RFC 822 reader passes 60 here, which admits a leap second.
    if (!readDigits(p, 2, second) || (maxSecond >= 0 && second > maxSecond)) return false;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return true;
}

// A year of two digits, or four digits from "19" on; four-digit tells which was read.
bool readYear(const char*& p, int& year, bool& fourDigit)
{
    int yy;
    if (!readDigits(p, 2, yy)) return false;
    fourDigit = false;
    if (isDigit(*p)) {
        int rest;
        // "1999" reads as 1999 and "99" as 99, but a four-digit year below 1900 such as "0999"
        // fails on the "19" test.
        if (yy < 19 || !readDigits(p, 2, rest)) return false;
        year = yy * 100 + rest;
        fourDigit = true;
    } else {
        year = yy;
    }
    return true;
}

int64_t utcSeconds(struct tm t, int zoneMinutes)
{
    // mkTime reads the fields as UTC, so subtracting the zone gives the instant: 12:00 at +0100
    // becomes 11:00Z. t is taken by value, so mkTime's normalising rewrite does not reach the
    // caller.
    return ZDateTime::mkTime(&t) - int64_t(zoneMinutes) * 60;
}

bool toLocalTm(bool parsed, int64_t seconds, struct tm* out)
{
    if (!parsed || out == nullptr) return false;
    const time_t t = static_cast<time_t>(seconds);
    struct tm local;
    // The instant is read as machine-local fields; out is written only when that succeeds.
    if (zanto::tiny::z_localtime_r(&t, &local) == nullptr) return false;
    *out = local;
    return true;
}

} // namespace

bool testForUSZones(const char* name, int& minutes)
{
    // Zeroed first, so a name that is not found leaves 0.
    minutes = 0;
    if (name == nullptr) return false;
    return usZoneOf(name, std::strlen(name), minutes);
}

int parseRFC822Timezone(const char* text)
{
    if (text == nullptr) return 0;
    if (text[0] == '+' || text[0] == '-') {
        const int sign = text[0] == '-' ? -1 : 1;
        const char* p = text + 1;
        int digits = 0;
        // Counting stops at five digits, so four digits are told apart from longer runs. "+0130"
        // gives 90, "-5" gives -300 and "+05" gives 300; three or five digits give 0.
        while (isDigit(p[digits]) && digits < 5)
            ++digits;
        int value = 0;
        if (digits == 4 && readDigits(p, 4, value)) return sign * (value / 100 * 60 + value % 100);
        if ((digits == 1 || digits == 2) && readDigits(p, digits, value)) return sign * value * 60;
        return 0;
    }
    size_t letters = 0;
    while (isLetter(text[letters]))
        ++letters;
    // One letter is a military zone, and three letters are tried in the US table and then as a
    // family. Any other text, "UT" among it, gives 0.
    if (letters == 1) return militaryZone(text[0]);
    int minutes = 0;
    if (letters == 3 && (usZoneOf(text, 3, minutes) || familyZone(text, minutes))) return minutes;
    return 0;
}

bool parseRFC822Date64(const char* text, int64_t* out)
{
    if (text == nullptr || out == nullptr) return false;
    const char* p = text;
    // Everything up to the first comma, such as a weekday name, is skipped together with the
    // blanks after it.
    if (const char* comma = std::strchr(text, ',')) {
        p = comma + 1;
        while (*p == ' ')
            ++p;
    }
    struct tm t = {};
    int year;
    bool fourDigit;
    if (!readDay(p, t.tm_mday) || *p++ != ' ') return false;
    if (!readMonth(p, t.tm_mon) || *p++ != ' ') return false;
    if (!readYear(p, year, fourDigit) || *p++ != ' ') return false;
    // Two-digit years 00..69 fall in the 2000s and 70..99 in the 1900s.
    if (!fourDigit) year += year <= 69 ? 2000 : 1900;
    t.tm_year = year - 1900;
    // The time must be followed by a blank. An empty text after that blank counts as offset 0.
    if (!readTime(p, t, 60) || *p++ != ' ') return false;
    const int64_t seconds = utcSeconds(t, *p != '\0' ? parseRFC822Timezone(p) : 0);
    // A result of -1 is taken as failure.
    if (seconds == -1) return false;
    *out = seconds;
    return true;
}

bool parseRFC822Date(const char* text, long* out)
{
    int64_t seconds;
    if (out == nullptr || !parseRFC822Date64(text, &seconds)) return false;
    *out = static_cast<long>(seconds);
    return true;
}

bool parseRFC822Date_tm(const char* text, struct tm* out)
{
    int64_t seconds = 0;
    const bool parsed = out != nullptr && parseRFC822Date64(text, &seconds);
    return toLocalTm(parsed, seconds, out);
}

bool parseInternaldate(const char* text, long* out)
{
    if (text == nullptr || out == nullptr) return false;
    const char* p = text;
    struct tm t = {};
    int year;
    bool fourDigit;
    // The expected form is "dd-Mon-yy hh:mm:ss-zzz" or "dd-Mon-yyyy hh:mm:ss +hhmm".
    if (!readDay(p, t.tm_mday) || *p++ != '-') return false;
    if (!readMonth(p, t.tm_mon) || *p++ != '-') return false;
    if (!readYear(p, year, fourDigit) || *p++ != ' ') return false;
    // A two-digit year is stored directly as years since 1900, so "99" means 1999 and "05" means
    // 1905.
    t.tm_year = fourDigit ? year - 1900 : year;
    if (!readTime(p, t, -1)) return false;

    int minutes = 0;
    // A four-digit year requires a numeric offset that ends the text. A two-digit year requires
    // "-" followed by a letter zone of one to three letters.
    if (fourDigit) {
        if (*p++ != ' ' || (*p != '+' && *p != '-')) return false;
        const int sign = *p++ == '-' ? -1 : 1;
        int hhmm;
        if (!readDigits(p, 4, hhmm) || *p != '\0') return false;
        minutes = sign * (hhmm / 100 * 60 + hhmm % 100);
    } else {
        if (*p++ != '-') return false;
        size_t letters = 0;
        while (isLetter(p[letters]))
            ++letters;
        if (letters == 0 || letters > 3 || p[letters] != '\0') return false;
        if (letters == 1)
            minutes = militaryZone(p[0]);
        else if (letters == 2 && strncasecmp(p, "UT", 2) != 0)
            return false;
        else if (letters == 3 && !usZoneOf(p, 3, minutes) && !familyZone(p, minutes))
            return false;
    }
    const int64_t seconds = utcSeconds(t, minutes);
    if (seconds == -1) return false;
    *out = static_cast<long>(seconds);
    return true;
}

bool parseInternaldate_tm(const char* text, struct tm* out)
{
    long seconds = 0;
    const bool parsed = out != nullptr && parseInternaldate(text, &seconds);
    return toLocalTm(parsed, seconds, out);
}

std::string ZDateTime::toIsoString(unsigned flags) const
{
    // Null and infinity have no text.
    if (isNull() || isInfinity()) return {};
    const bool extended = (flags & 1) != 0;
    const bool asDate = isDate_ && (flags & 0x10) == 0;
    struct tm t;
    wallFields(&t);
    const int year = t.tm_year + 1900;
    // Wall years outside 1900..9999 give an empty string.
    if (year < 1900 || year > 9999) return {};

    char text[64];
    if (asDate) {
        std::snprintf(text, sizeof text, extended ? "%04d-%02d-%02d" : "%04d%02d%02d", year, t.tm_mon + 1,
                      t.tm_mday);
        return text;
    }
    std::snprintf(text, sizeof text, extended ? "%04d-%02d-%02dT%02d:%02d:%02d" : "%04d%02d%02dT%02d%02d%02d",
                  year, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    std::string result = text;
    if (flags & 2) result += ".000";
    // Values in the machine's local time carry neither "Z" nor an offset.
    if (binding_ == BIND_LOCAL) return result;

    const char* separator = extended ? ":" : "";
    const ZTimeSpan offset = gmtOffset();
    const bool noZ = (flags & 4) != 0;
    const bool noOffset = (flags & 8) != 0;
    // A null offset is written as UTC: "Z", or "+00:00" (basic form "+0000") when flag 4 forbids
    // Z.
    if (offset.isNull()) {
        if (!noZ)
            result += 'Z';
        else if (!noOffset)
            result += std::string("+00") + separator + "00";
    } else if (offset.toSecondCount64() == 0 && !noZ) {
        result += 'Z';
    } else if (!noOffset) {
        // The sign comes from isNegative and the digits from the span's hours and minutes: -5:30
        // in extended form is "-05:30".
        std::snprintf(text, sizeof text, "%c%02d%s%02d", offset.isNegative() ? '-' : '+', offset.getHours(),
                      separator, offset.getMinutes());
        result += text;
    }
    return result;
}

namespace {

// A cursor over a sized text: every look past the end sees '\0'.
struct Cursor {
    std::string_view text;
    size_t pos = 0;

    // Reading past the end yields '\0', so chained tests fail there without separate bounds
    // checks.
    char peek(size_t ahead = 0) const { return pos + ahead < text.size() ? text[pos + ahead] : '\0'; }
    bool atEnd() const { return pos >= text.size(); }
    bool skip(char c)
    {
        if (peek() != c) return false;
        ++pos;
        return true;
    }
    bool twoDigitsAhead() const { return isDigit(peek()) && isDigit(peek(1)); }
    // Call only after twoDigitsAhead has been checked.
    int readTwo()
    {
        const int v = (peek() - '0') * 10 + (peek(1) - '0');
        pos += 2;
        return v;
    }
};

// The number of days of a month given 1-based, or 31 when the month is out of range.
int lastDayOf(int year, int month)
{
    // 2024 month 2 gives 29 and 1900 month 2 gives 28.
    if (month < 1 || month > 12) return 31;
    const bool leap = year % 400 == 0 || (year % 4 == 0 && year % 100 != 0);
    return daysInMonth[month - 1] + (month == 2 && leap ? 1 : 0);
}

} // namespace

// from starts at the beginning of every field the text omits and to at its end, so the text names
// a span. "2024-02" gives 2024-02-01T00:00:00 to 2024-02-29T23:59:59, and "2024-02-10T09" gives
// 09:00:00 to 09:59:59 of that day.
bool ZDateTime::parseIsoString(std::string_view text, int64_t& first, int64_t& last, bool& isDate,
                               ZTimeSpan* offset)
{
    // The outputs are zeroed first, so every failure leaves first, last and isDate as 0, 0 and
    // false.
    first = 0;
    last = 0;
    isDate = false;
    Cursor c{text};
    if (text.size() < 4 || !isDigit(c.peek()) || !isDigit(c.peek(1)) || !isDigit(c.peek(2)) ||
        !isDigit(c.peek(3)))
        return false;

    struct tm from = {};
    from.tm_mday = 1;
    struct tm to = {};
    to.tm_mday = 31;
    to.tm_mon = 11;
    to.tm_hour = 23;
    to.tm_min = 59;
    to.tm_sec = 59;

    const int century = c.readTwo();
    const int year = century * 100 + c.readTwo();
    from.tm_year = to.tm_year = year - 1900;
    bool dateOnly = false;
    ZTimeSpan zone;
    if (!c.atEnd()) {
        // The hyphens are optional, so both the basic and the extended forms are read.
        c.skip('-');
        if (!c.twoDigitsAhead()) return false;
        const int month = c.readTwo();
        from.tm_mon = to.tm_mon = month - 1;
        // The last instant of a month lies in that month, whatever its length.
        to.tm_mday = lastDayOf(year, month);
    }
    if (!c.atEnd()) {
        c.skip('-');
        if (!c.twoDigitsAhead()) return false;
        from.tm_mday = to.tm_mday = c.readTwo();
        // A day with no "T" after it makes the value date-only.
        if (c.atEnd() || c.peek() != 'T') {
            dateOnly = true;
        } else {
            c.skip('T');
            if (!c.twoDigitsAhead()) return false;
            from.tm_hour = to.tm_hour = c.readTwo();
            from.tm_min = 0;
            to.tm_min = 59;
            from.tm_sec = 0;
            to.tm_sec = 59;
            // Minutes, then seconds: each optional, but a ":" must be followed by two digits.
            int* const fields[2][2] = {{&from.tm_min, &to.tm_min}, {&from.tm_sec, &to.tm_sec}};
            for (auto& field : fields) {
                const bool colon = c.skip(':');
                if (!c.twoDigitsAhead()) {
                    if (colon) return false;
                    break;
                }
                *field[0] = *field[1] = c.readTwo();
            }
            // A fraction of a second is skipped; it is not kept in either output.
            if (c.skip('.') || c.skip(',')) {
                while (isDigit(c.peek()))
                    ++c.pos;
            }
            while (c.skip(' ')) {
            }
            if (c.skip('Z')) {
                zone = ZTimeSpan::fromSecondCount(0);
            } else if (!c.atEnd()) {
                int sign = 1;
                if (c.peek() == '+' || c.peek() == '-') {
                    sign = c.peek() == '-' ? -1 : 1;
                    ++c.pos;
                }
                if (c.twoDigitsAhead()) {
                    const int hours = c.readTwo();
                    c.skip(':');
                    const int minutes = c.twoDigitsAhead() ? c.readTwo() : 0;
                    zone = ZTimeSpan::fromSecondCount(sign * (int64_t(hours) * 3600 + minutes * 60));
                    // Subtracting the offset turns the wall fields into UTC: 10:00+02:00 becomes
                    // tm_hour 8, and mkTime normalises any negative result.
                    for (struct tm* t : {&from, &to}) {
                        t->tm_hour -= sign * hours;
                        t->tm_min -= sign * minutes;
                    }
                }
            }
        }
    }
    first = mkTime(&from);
    last = mkTime(&to);
    isDate = dateOnly;
    if (offset != nullptr) *offset = zone;
    return true;
}

ZDateTime ZDateTime::fromIsoString(std::string_view text, const std::shared_ptr<ZTimeZone>& zone)
{
    int64_t first;
    int64_t last;
    bool isDate;
    ZTimeSpan offset;
    if (!parseIsoString(text, first, last, isDate, &offset)) return ZDateTime();
    ZDateTime result = from64(first);
    result.isDate_ = isDate;
    if (!offset.isNull()) {
        // An explicit offset is stored as the cached offset in minutes before any zone is applied.
        result.offsetMinutes_ = static_cast<int32_t>(offset.toSecondCount64() / 60);
        if (zone) result.setTimeZone(zone);
    } else if (zone) {
        // setTimeZone keeps the wall time, so the text's fields, parsed as UTC, become the wall
        // time in the zone.
        result.setTimeZone(zone);
    } else {
        // With neither an offset nor a zone, the fields are read as machine-local time. Under New
        // York summer time (-4 h), "2021-07-01T12:00" gives the instant 16:00Z.
        result.value_ = first - result.gmLocalOffset(false).toSecondCount64();
        result.binding_ = BIND_LOCAL;
        result.offsetMinutes_ = offsetUnset;
    }
    return result;
}

std::string ZDateTime::toRfc1123String() const
{
    struct tm t;
    wallFields(&t);
    // tm_wday gives Sunday as 0; mapping it to 7 lets weekday - 1 index the Monday-first table.
    const int weekday = t.tm_wday == 0 ? 7 : t.tm_wday;
    char text[64];
    std::snprintf(text, sizeof text, "%s, %d %s %04d %02d:%02d:%02d GMT", rfc1123DayNames[weekday - 1],
                  t.tm_mday, AMonthName[t.tm_mon], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
    return text;
}

} // namespace zanto::timezone
