/*
 * Parses date texts into a DateTime's six fields, prints two log forms, converts to and from
 * time_t and compares values field by field. set(text, format) resets the value and strips leading
 * blanks. It then tries the two log forms on the whole text and the HTTP forms on what follows the
 * first blank, checking the layout by length and brackets for the log stamp and with
 * date_checkmask for the others, before reading fixed positions with field and monthAt. Every
 * successful parse ends in assign, which checks the month name before storing anything. An unset
 * field is marked by -1 in the time fields and 0 in the date fields, and compare stops at the
 * first one.
 */
#include "utils/stream/date_time.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "utils/thread/zclock.h"

namespace zanto::utils {

namespace {

// Mask characters are as documented at date_checkmask; a mask without a trailing '*' requires the
// text to end exactly there.
constexpr const char* MASK_LOG_PLAIN = "##/@$$/#### ##:##:##";
// Applied after the weekday: "~#" lets asctime's blank-padded day through, and the '*' accepts
// anything after the year.
constexpr const char* MASK_ASCTIME = "@$$ ~# ##:##:## ####*";
constexpr const char* MASK_RFC1123 = "## @$$ #### ##:##:## GMT";
// The one-digit-day variant, tried when the two-digit mask fails.
constexpr const char* MASK_RFC1123_SHORT = "# @$$ #### ##:##:## GMT";
// The year has two digits here; setRfc850 widens it.
constexpr const char* MASK_RFC850 = "##-@$$-## ##:##:## GMT";
// Upper bound on the characters compared by date_checkmask.
constexpr int MASK_COMPARE_LIMIT = 256;

// atoi of the n characters at text + pos (the caller has checked that they exist).
int field(const char* text, int pos, int n)
{
    // Zero-filled, so copying at most 4 digits leaves a terminator for atoi; atoi skips a leading
    // blank, so asctime's " 6" reads as 6.
    char digits[8] = {};
    std::memcpy(digits, text + pos, static_cast<size_t>(n));
    return std::atoi(digits);
}

std::string monthAt(const char* text, int pos)
{
    // Exactly three characters, which monthFromString compares case-sensitively.
    return std::string(text + pos, 3);
}

bool timeInRange(int hour, int min, int sec)
{
    // Seconds 60 and 61 pass; no lower bound is checked because every mask admits only digits at
    // these positions.
    return hour <= 23 && min <= 59 && sec <= 61;
}

} // namespace

DateTime::DateTime()
{
    reset();
}

DateTime::DateTime(const char* text, DateTimeFormat format)
{
    reset();
    set(text, format);
}

DateTime::~DateTime() = default;

void DateTime::reset()
{
    // compare treats -1 in the time fields and 0 in the date fields as unset.
    sec_ = min_ = hour_ = -1;
    day_ = month_ = year_ = 0;
}

bool DateTime::assign(int day, const char* monthName, int year, int hour, int min, int sec)
{
    // The name is checked first, so a failed lookup writes nothing.
    const int month = monthFromString(monthName);
    if (month == 0) return false;
    day_ = day;
    month_ = month;
    year_ = year;
    hour_ = hour;
    min_ = min;
    sec_ = sec;
    return true;
}

bool DateTime::setLogStamp(const char* text)
{
    // "[dd/Mon/yyyy hh:mm:ss]": fields by position, no range checks.
    if (std::strlen(text) <= 21 || text[0] != '[' || text[21] != ']') return false;
    // Offsets in "[dd/Mon/yyyy hh:mm:ss]": day 1, month 4, year 8, hour 13, minute 16, second 19;
    // text after the closing bracket is ignored.
    return assign(field(text, 1, 2), monthAt(text, 4).c_str(), field(text, 8, 4), field(text, 13, 2),
                  field(text, 16, 2), field(text, 19, 2));
}

bool DateTime::setLogPlain(const char* text)
{
    if (!date_checkmask(text, MASK_LOG_PLAIN)) return false;
    // The same layout without the bracket, so every offset is one less: day 0, month 3, year 7,
    // time at 12, 15 and 18.
    return assign(field(text, 0, 2), monthAt(text, 3).c_str(), field(text, 7, 4), field(text, 12, 2),
                  field(text, 15, 2), field(text, 18, 2));
}

bool DateTime::setAsctime(const char* text)
{
    if (!date_checkmask(text, MASK_ASCTIME)) return false;
    // Positions after the weekday in "Nov  6 08:49:37 1994": month 0, day 4, hour 7, minute 10,
    // second 13, year 16.
    const int hour = field(text, 7, 2), min = field(text, 10, 2), sec = field(text, 13, 2);
    if (!timeInRange(hour, min, sec)) return false;
    return assign(field(text, 4, 2), monthAt(text, 0).c_str(), field(text, 16, 4), hour, min, sec);
}

bool DateTime::setRfc1123(const char* text)
{
    int day, monthPos, yearPos, timePos;
    // The weekday and its comma are already skipped, so the text starts at the day, "06 Nov 1994
    // ..." or "6 Nov 1994 ..."; the short form shifts every later field one place left.
    if (date_checkmask(text, MASK_RFC1123)) {
        day = field(text, 0, 2);
        monthPos = 3, yearPos = 7, timePos = 12;
    } else if (date_checkmask(text, MASK_RFC1123_SHORT)) {
        day = field(text, 0, 1);
        monthPos = 2, yearPos = 6, timePos = 11;
    } else {
        return false;
    }
    const int hour = field(text, timePos, 2), min = field(text, timePos + 3, 2),
              sec = field(text, timePos + 6, 2);
    // Only this form checks the day range, 1 to 31.
    if (day < 1 || day > 31 || !timeInRange(hour, min, sec)) return false;
    return assign(day, monthAt(text, monthPos).c_str(), field(text, yearPos, 4), hour, min, sec);
}

bool DateTime::setRfc850(const char* text)
{
    if (!date_checkmask(text, MASK_RFC850)) return false;
    const int hour = field(text, 10, 2), min = field(text, 13, 2), sec = field(text, 16, 2);
    if (!timeInRange(hour, min, sec)) return false;
    const int yy = field(text, 7, 2);
    // Two-digit years below 70 mean 20xx and the rest 19xx: 69 gives 2069, 70 gives 1970.
    return assign(field(text, 0, 2), monthAt(text, 3).c_str(), yy < 70 ? 2000 + yy : 1900 + yy, hour, min,
                  sec);
}

bool DateTime::set(const char* text, DateTimeFormat format)
{
    // Resetting first means every false return below leaves the value empty.
    reset();
    if (format == FormatUnused || text == nullptr) return false;
    while (std::isspace(static_cast<unsigned char>(*text)))
        ++text;
    if (*text == '\0') return false;

    const bool any = format == FormatAny;
    // FormatAny falls through to the next form on failure; a specific format returns false at
    // once.
    if (any || format == FormatLogStamp) {
        if (setLogStamp(text)) return true;
        if (!any) return false;
    }
    if (any || format == FormatLogPlain) {
        if (setLogPlain(text)) return true;
        if (!any) return false;
    }
    // The HTTP forms start with a weekday and one blank.
    const char* blank = std::strchr(text, ' ');
    if (blank == nullptr) return false;
    const char* rest = blank + 1;

    // Each HTTP parser runs only for its own format or for FormatAny.
    if ((any || format == FormatAsctime) && setAsctime(rest)) return true;
    if ((any || format == FormatRfc1123) && setRfc1123(rest)) return true;
    if ((any || format == FormatRfc850) && setRfc850(rest)) return true;
    reset();
    return false;
}

bool DateTime::set(time_t t)
{
    std::tm local{};
    // A failed conversion leaves the value reset.
    if (zanto::tiny::z_localtime_r(&t, &local) == nullptr) {
        reset();
        return false;
    }
    return set(local);
}

bool DateTime::set(const std::tm& t)
{
    reset();
    sec_ = t.tm_sec;
    min_ = t.tm_min;
    hour_ = t.tm_hour;
    day_ = t.tm_mday;
    // tm counts months from 0 and years from 1900; the weekday and the DST flag are not kept.
    month_ = t.tm_mon + 1;
    year_ = t.tm_year + 1900;
    return true;
}

void DateTime::setTimezone(int) {}

void DateTime::setDST(bool) {}

time_t DateTime::getUnixTime() const
{
    std::tm t{};
    t.tm_sec = getSec();
    t.tm_min = getMin();
    t.tm_hour = getHour();
    t.tm_mday = getDay();
    t.tm_mon = getMonth() - 1;
    t.tm_year = getYear() - 1900;
    // -1 lets mktime decide whether daylight saving applies to these local fields.
    t.tm_isdst = -1;
    return std::mktime(&t);
}

time_t DateTime::getLocalTime() const
{
    const time_t t = getUnixTime();
    // The offset is multiplied by 60, so it is taken in minutes; the test expects an offset east
    // of UTC to be added.
    return t + 60 * static_cast<time_t>(zanto::tiny::timezoneOffset(t));
}

std::string DateTime::get(DateTimeFormat format) const
{
    const char* fmt;
    // Only the two log forms can be printed; any other format gives an empty text.
    if (format == FormatLogStamp)
        fmt = "[%02d/%3s/%4d %02d:%02d:%02d]";
    else if (format == FormatLogPlain)
        fmt = "%02d/%3s/%4d %02d:%02d:%02d";
    else
        return {};
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, getDay(), zanto::tiny::getMonthName(getMonth() - 1), getYear(),
                  getHour(), getMin(), getSec());
    return buf;
}

void DateTime::normalize()
{
    // Each unit is carried at most once and reset to 0 (the month to 1) rather than reduced, so 61
    // seconds become 0; days are never carried into months. Unset fields (-1 and 0) are below
    // every limit and stay as they are.
    if (sec_ >= 60) {
        sec_ = 0;
        ++min_;
    }
    if (min_ >= 60) {
        min_ = 0;
        ++hour_;
    }
    if (hour_ > 23) {
        hour_ = 0;
        ++day_;
    }
    if (month_ > 12) {
        month_ = 1;
        ++year_;
    }
}

int DateTime::compare(const DateTime& a, const DateTime& b)
{
    struct Pair {
        int a, b, unset;
    };
    const Pair fields[] = {
        {a.getYear(), b.getYear(), 0},  {a.getMonth(), b.getMonth(), 0}, {a.getDay(), b.getDay(), 0},
        {a.getHour(), b.getHour(), -1}, {a.getMin(), b.getMin(), -1},    {a.getSec(), b.getSec(), -1},
    };
    for (const Pair& f : fields) {
        // Unset is 0 for year, month and day and -1 for the time fields; one unset field on either
        // side ends the comparison as equal, even when later fields differ.
        if (f.a == f.unset || f.b == f.unset) return 0;
        if (f.a != f.b) return f.a < f.b ? -1 : 1;
    }
    return 0;
}

int DateTime::compare(const DateTime& other) const
{
    // The arguments are swapped, so the result is positive when other is later.
    return compare(other, *this);
}

bool DateTime::operator==(const DateTime& other) const
{
    return compare(other) == 0;
}

bool DateTime::operator<(const DateTime& other) const
{
    // compare(other) > 0 means other is later, so this is earlier.
    return compare(other) > 0;
}

bool DateTime::operator>(const DateTime& other) const
{
    return compare(other) < 0;
}

int DateTime::monthFromString(const char* text)
{
    static const char* const names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    if (text == nullptr) return 0;
    for (int i = 0; i < 12; ++i)
        if (std::strcmp(text, names[i]) == 0) return i + 1;
    return 0;
}

bool date_checkmask(const char* text, const char* mask)
{
    if (text == nullptr || mask == nullptr) return false;
    // After 256 matching characters the text counts as matched, whatever follows.
    for (int i = 0; i < MASK_COMPARE_LIMIT; ++i) {
        const char m = mask[i];
        const unsigned char t = static_cast<unsigned char>(text[i]);
        bool ok;
        switch (m) {
        // The end of the mask needs the end of the text, while '*' accepts any rest, including
        // none.
        case '\0':
            return t == '\0';
        case '*':
            return true;
        case '@':
            // The ctype classes follow the current locale.
            ok = std::isupper(t);
            break;
        case '$':
            ok = std::islower(t);
            break;
        case '&':
            ok = std::isxdigit(t);
            break;
        case '#':
            ok = std::isdigit(t);
            break;
        case '~':
            ok = t == ' ' || std::isdigit(t);
            break;
        default:
            ok = t == static_cast<unsigned char>(m);
            break;
        }
        // A mismatch at the text's end also stops here, so the text is never read past its NUL.
        if (!ok) return false;
    }
    return true;
}

} // namespace zanto::utils
