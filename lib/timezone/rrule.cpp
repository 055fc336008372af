// Reading and writing recurrence rules: the iCalendar RRULE value and the vCalendar 1.0
// short form.
#include "timezone/rrule.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace zanto::timezone {

namespace {

// Indexed by freq: setRRule stores the index it finds here, and getRRule writes freqNames[freq],
// so both directions use the same order.
const char* const freqNames[7] = {"YEARLY", "MONTHLY", "WEEKLY", "DAILY", "HOURLY", "MINUTELY", "SECONDLY"};
// Indexed by weekday number, 1 for MO to 7 for SU, so that 0 is left to mean no day.
const char* const dayNames[8] = {"", "MO", "TU", "WE", "TH", "FR", "SA", "SU"};

// atoi without its undefined overflow: the value is clamped to the int range.
int readInt(const char* text)
{
    const long v = std::strtol(text, nullptr, 10);
    // strtol saturates at the long range, and the clamp then narrows to int, so "99999999999"
    // gives INT_MAX and text without digits gives 0.
    return static_cast<int>(std::clamp<long>(v, INT_MIN, INT_MAX));
}

// An ordinal that still fits once shifted into a BYDAY entry.
int32_t byDayEntry(long ordinal, int weekday)
{
    // A BYDAY entry keeps the weekday in the low 8 bits and the ordinal above them, so the ordinal
    // is clamped to what can be multiplied by 256 without overflow. -1SU stores -1*256|7, which is
    // -249, and -249 >> 8 gives -1 back.
    constexpr long limit = INT32_MAX / 256;
    const long clamped = std::clamp(ordinal, -limit, limit);
    return static_cast<int32_t>(clamped * 256) | weekday;
}

std::vector<std::string> split(const std::string& text, const char* separators)
{
    std::vector<std::string> parts;
    size_t start = 0;
    // The <= lets an empty text or a trailing separator yield a final empty part: "a;;b" gives a,
    // an empty part and b.
    while (start <= text.size()) {
        const size_t end = text.find_first_of(separators, start);
        const size_t stop = end == std::string::npos ? text.size() : end;
        parts.push_back(text.substr(start, stop - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return parts;
}

ZDateTime readUntil(const std::string& text)
{
    // The wall time written is taken as UTC.
    ZDateTime until = ZDateTime::fromIsoString(text);
    until.setGmtOffset(ZTimeSpan::fromSecondCount(0));
    return until;
}

bool isDigitChar(char c)
{
    return c >= '0' && c <= '9';
}

} // namespace

void RRule::clear()
{
    *this = RRule();
}

// Compares case-insensitively and returns 1 for MO through 7 for SU, or 0 for null or unknown
// text.
int RRule::fromDayName(const char* text)
{
    if (text == nullptr) return 0;
    for (int day = 1; day <= 7; ++day)
        if (strcasecmp(text, dayNames[day]) == 0) return day;
    return 0;
}

// Cuts text in place by writing a terminator over each comma, then appends each item's integer to
// byLists[index]. Empty items between commas append 0, but an empty last item is skipped: "1,,3"
// gives 1, 0 and 3, while "1," gives only 1.
void RRule::setByVal(char* text, int index)
{
    if (text == nullptr || index < 0 || index >= byListCount) return;
    char* item = text;
    while (true) {
        char* comma = std::strchr(item, ',');
        if (comma != nullptr) *comma = '\0';
        if (comma != nullptr || *item != '\0') byLists[index].push_back(readInt(item));
        if (comma == nullptr) break;
        item = comma + 1;
    }
}

void RRule::setRRule(const std::string& text)
{
    clear();
    // A text with no semicolon may be a vCalendar rule, read only when that lone token has no
    // equals sign.
    const bool single = text.find(';') == std::string::npos;
    for (const std::string& token : split(text, ";")) {
        if (token.empty()) continue;
        const size_t equals = token.find('=');
        if (equals == std::string::npos) {
            if (single) readVCalendar(token);
            continue;
        }
        const std::string name = token.substr(0, equals);
        std::string value = token.substr(equals + 1);
        auto is = [&name](const char* n) { return strcasecmp(name.c_str(), n) == 0; };

        if (is("FREQ")) {
            int found = -1;
            for (int f = 0; f < 7; ++f)
                if (strcasecmp(value.c_str(), freqNames[f]) == 0) found = f;
            // Leaving the loop skips all later parts. freq keeps its earlier value, -1 if none was
            // read, which makes the rule invalid.
            if (found < 0) break; // an unknown frequency ends the reading
            freq = found;
        } else if (is("UNTIL")) {
            until = readUntil(value);
        } else if (is("X-UNTIL")) {
            xUntil = readUntil(value);
        } else if (is("COUNT")) {
            count = readInt(value.c_str());
        } else if (is("INTERVAL")) {
            interval = readInt(value.c_str());
        } else if (is("BYDAY")) {
            for (const std::string& item : split(value, ",")) {
                const char first = item.empty() ? '\0' : item[0];
                // Only a sign or a digit starts an ordinal, so "SU" gets 0 and "-1SU" gets -1.
                const long ordinal = (first == '+' || first == '-' || isDigitChar(first))
                                         ? std::strtol(item.c_str(), nullptr, 10)
                                         : 0;
                size_t letters = 0;
                // Skips every byte up to '@', which covers signs, digits and blanks, and stops at
                // the first letter of the day name.
                while (letters < item.size() && static_cast<unsigned char>(item[letters]) <= 64)
                    ++letters;
                const int weekday = fromDayName(item.c_str() + letters);
                if (weekday != 0) byLists[CT_WEEKDAY].push_back(byDayEntry(ordinal, weekday));
            }
        } else if (is("BYSETPOS")) {
            // setByVal cuts the string in place, which is why value is a mutable copy rather than
            // const.
            setByVal(value.data(), BYSETPOS);
        } else if (is("WKST")) {
            wkst = fromDayName(value.c_str());
        } else {
            static const struct {
                const char* name;
                int index;
            } byParts[] = {{"BYSECOND", CT_SECOND},     {"BYMINUTE", CT_MINUTE},   {"BYHOUR", CT_HOUR},
                           {"BYMONTHDAY", CT_MONTHDAY}, {"BYYEARDAY", CT_YEARDAY}, {"BYWEEKNO", CT_WEEKNO},
                           {"BYMONTH", CT_MONTH}};
            for (const auto& part : byParts) {
                // Part names match case-insensitively, and an unknown name is ignored.
                if (is(part.name)) setByVal(value.data(), part.index);
            }
        }
    }
    // Judged by what was stored, so that the written rule reads back with the same validity:
    // a BYDAY of unknown day names stores nothing and does not count.
    bool otherLists = false;
    for (int i = CT_MONTH; i <= CT_SECOND; ++i)
        otherLists = otherLists || !byLists[i].empty();
    // A rule is invalid without FREQ, or with BYSETPOS but no other BY list:
    // "FREQ=MONTHLY;BYSETPOS=-1" is invalid, while adding BYDAY=MO makes it valid.
    valid = freq != -1 && !(!byLists[BYSETPOS].empty() && !otherLists);
}

void RRule::readVCalendar(const std::string& text)
{
    std::vector<std::string> tokens;
    for (const std::string& token : split(text, " \t"))
        if (!token.empty() && token.size() <= 19) tokens.push_back(token);
    if (tokens.empty()) return;

    // Kind letters and the interval: "MP1", "D2", "YM1".
    const std::string& head = tokens.front();
    size_t letters = 0;
    while (letters < head.size() && head[letters] >= 'A' && head[letters] <= 'Z')
        ++letters;
    const std::string kind = head.substr(0, letters);
    const char* number = head.c_str() + letters;
    char* numberEnd = nullptr;
    const long parsedInterval = std::strtol(number, &numberEnd, 10);
    // Both kind letters and an interval number are required, so "MP" or "1" alone leaves freq at
    // -1 and the rule invalid.
    if (letters == 0 || numberEnd == number) return;
    static const struct {
        const char* kind;
        int freq;
    } kinds[] = {{"M", TM_MINUTE}, {"D", TM_DAY},   {"W", TM_WEEK}, {"MP", TM_MONTH},
                 {"MD", TM_MONTH}, {"YM", TM_YEAR}, {"YD", TM_YEAR}};
    int found = -1;
    for (const auto& k : kinds)
        if (kind == k.kind) found = k.freq;
    if (found < 0) return;
    freq = found;
    interval = static_cast<int>(std::clamp<long>(parsedInterval, INT_MIN, INT_MAX));

    long ordinal = 0;
    for (size_t i = 1; i < tokens.size(); ++i) {
        const std::string& token = tokens[i];
        // Day names, numbers and ordinals fit in 8 characters, so anything longer is read as the
        // end date.
        if (token.size() > 8) {
            until = readUntil(token);
            continue; // a date is not also a number
        }
        if (token[0] == '#') {
            count = readInt(token.c_str() + 1);
            // "#0" means no count limit and is stored as -1, which getSimpleRRule writes back as
            // #0. The count ends the reading, so later tokens are ignored.
            if (count == 0) count = -1;
            return;
        }
        char* end = nullptr;
        const long n = std::strtol(token.c_str(), &end, 10);
        const bool isNumber = end != token.c_str();
        // "2-" in an MP rule sets ordinal -2 for the day names that follow, while in an MD rule it
        // adds -2 to the month days.
        if (isNumber && *end != '\0') {
            // A number followed by a character: an ordinal such as "1+" or "2-".
            const long signedOrdinal = std::clamp<long>(*end == '-' ? -n : n, INT_MIN / 2, INT_MAX / 2);
            if (kind == "MD")
                byLists[CT_MONTHDAY].push_back(static_cast<int32_t>(signedOrdinal));
            else
                ordinal = signedOrdinal;
            continue;
        }
        if (isNumber) {
            // Zero is never stored as a list value, and a bare number in a D, W or MP rule is
            // ignored.
            if (n != 0) {
                const int32_t v = static_cast<int32_t>(std::clamp<long>(n, INT_MIN, INT_MAX));
                if (kind == "YD")
                    byLists[CT_YEARDAY].push_back(v);
                else if (kind == "YM")
                    byLists[CT_MONTH].push_back(v);
                else if (kind == "MD")
                    byLists[CT_MONTHDAY].push_back(v);
            }
            continue;
        }
        if (kind == "MD" && token == "LD") {
            byLists[CT_MONTHDAY].push_back(-1);
            continue;
        }
        // The ordinal from the last "n+" or "n-" token applies to each later day name until
        // another ordinal appears, so "MP1 1+ MO TU" gives 1MO and 1TU.
        if (kind == "D" || kind == "W" || kind == "MP") {
            const int weekday = fromDayName(token.c_str());
            if (weekday != 0) byLists[CT_WEEKDAY].push_back(byDayEntry(ordinal, weekday));
        }
    }
}

std::string RRule::getRRule() const
{
    if (!valid) return {};
    std::string text = "FREQ=";
    if (freq < 0 || freq > 6) return text;
    text += freqNames[freq];
    char number[32];
    if (!xUntil.isNull()) text += ";X-UNTIL=" + xUntil.toIsoString(0);
    // A set UNTIL hides COUNT, and a count of 0 or -1 is not written.
    if (until.isNull()) {
        if (count > 0) {
            std::snprintf(number, sizeof number, ";COUNT=%i", count);
            text += number;
        }
    } else {
        text += ";UNTIL=" + until.toIsoString(0);
    }
    // An interval of 1 or lower is left out.
    if (interval > 1) {
        std::snprintf(number, sizeof number, ";INTERVAL=%i", interval);
        text += number;
    }
    static const struct {
        const char* name;
        int index;
    } lists[] = {{";BYMONTH=", CT_MONTH},       {";BYWEEKNO=", CT_WEEKNO}, {";BYYEARDAY=", CT_YEARDAY},
                 {";BYMONTHDAY=", CT_MONTHDAY}, {";BYDAY=", CT_WEEKDAY},   {";BYHOUR=", CT_HOUR},
                 {";BYMINUTE=", CT_MINUTE},     {";BYSECOND=", CT_SECOND}, {";BYSETPOS=", BYSETPOS}};
    for (const auto& list : lists) {
        const std::vector<int32_t>& values = byLists[list.index];
        if (values.empty()) continue;
        text += list.name;
        for (size_t i = 0; i < values.size(); ++i) {
            if (i > 0) text += ',';
            const int32_t v = values[i];
            if (list.index != CT_WEEKDAY) {
                std::snprintf(number, sizeof number, "%i", v);
                text += number;
                continue;
            }
            // Entries from 0 to 255 have ordinal 0 and write as the bare day name. Others write
            // their ordinal first, so -249 writes -1SU.
            if (v < 0 || v > 255) {
                std::snprintf(number, sizeof number, "%i", v >> 8);
                text += number;
            }
            const int weekday = v & 0xFF;
            // A weekday outside 1..7 stops the writing here, leaving out the rest of the lists and
            // WKST.
            if (weekday < 1 || weekday > 7) return text;
            text += dayNames[weekday];
        }
    }
    // An unknown WKST name, stored as 0, writes an empty value after WKST=.
    if (wkst != ZDateTime::MONDAY) {
        text += ";WKST=";
        if (wkst >= 1 && wkst <= 7) text += dayNames[wkst];
    }
    return text;
}

std::string RRule::getSimpleRRule() const
{
    if (!valid) return {};
    const char* kind;
    // Only yearly, monthly, weekly, daily and minutely rules have a short form, and other
    // frequencies give an empty text. A yearly rule with months becomes YM, else YD; a monthly
    // rule with days becomes MP, else MD.
    switch (freq) {
    case TM_YEAR:
        kind = byLists[CT_MONTH].empty() ? "YD" : "YM";
        break;
    case TM_MONTH:
        kind = byLists[CT_WEEKDAY].empty() ? "MD" : "MP";
        break;
    case TM_WEEK:
        kind = "W";
        break;
    case TM_DAY:
        kind = "D";
        break;
    case TM_MINUTE:
        kind = "M";
        break;
    default:
        return {};
    }
    std::string text = kind;
    char number[32];
    std::snprintf(number, sizeof number, "%i", interval);
    text += number;
    for (int index : {CT_MONTH, CT_WEEKNO, CT_YEARDAY, CT_MONTHDAY}) {
        for (int32_t v : byLists[index]) {
            std::snprintf(number, sizeof number, " %i", v);
            text += number;
        }
    }
    for (int32_t entry : byLists[CT_WEEKDAY]) {
        // Unpacks a BYDAY entry: -249 gives ordinal -1 and weekday 7, written as " 1- SU".
        const int ordinal = entry >> 8;
        if (ordinal < 0)
            std::snprintf(number, sizeof number, " %i-", -ordinal);
        else if (ordinal > 0)
            std::snprintf(number, sizeof number, " %i+", ordinal);
        else
            number[0] = '\0';
        text += number;
        const int weekday = entry & 0xFF;
        text += ' ';
        text += (weekday >= 1 && weekday <= 7) ? dayNames[weekday] : "";
    }
    if (until.isNull()) {
        // Both a count of -1, meaning no limit, and a count of 0 write as #0, which readVCalendar
        // reads back as -1.
        std::snprintf(number, sizeof number, " #%i", count == -1 ? 0 : count);
        text += number;
    } else {
        text += ' ';
        text += until.toIsoString(0);
    }
    return text;
}

RRule::iterator RRule::begin(const ZDateTime& start, bool includeStart) const
{
    return iterator(this, start, includeStart);
}

RRule::iterator RRule::end() const
{
    iterator it;
    it.delivered_ = 1;
    return it;
}

} // namespace zanto::timezone
