/*
 * Builds time zones from the rows of the built-in tables that TimeZoneKeeper holds. Each lookup
 * picks a row by text, number or CDO id, and fillTZ turns that row into STANDARD and DAYLIGHT
 * observances. Opaque user data on zones and observances is owned through the stored hooks: it is
 * cloned on copy and freed on assignment and destruction. The MD5 fingerprint is emptied by the
 * observance mutators and is only rebuilt by computeMD5Hash. The file also holds the writer and
 * the strict and lenient readers for offset texts.
 */
#include "timezone/time_zone.h"

#include "timezone/zone_tables.h"
#include "utils/base/exception.h"
#include "utils/base/str_search.h"
#include "utils/crypto/stream_digest.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <strings.h>

namespace zanto::timezone {

namespace {

// Null when either the data or the hook is missing, so a copy made without a clone hook holds no
// user data rather than sharing the pointer.
void* cloneUserData(void* data, UserDataClone clone)
{
    return data != nullptr && clone != nullptr ? clone(data) : nullptr;
}

// Without a free hook the data is left alone.
void freeUserData(void* data, UserDataFree free)
{
    if (data != nullptr && free != nullptr)
        free(data);
}

// A start text read as a fixed-offset value whose wall clock is the text.
ZDateTime startFromText(const std::string& text)
{
    int64_t first = 0;
    int64_t last = 0;
    bool isDate = false;
    // The parser's return value and its end and date outputs are ignored. Only first becomes the
    // start.
    ZDateTime::parseIsoString(text, first, last, isDate, nullptr);
    return ZDateTime::from64(first);
}

// Tests ASCII digits only, whatever the locale.
bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// The fallback copy carries the last observance's kind and offsets. Callers must therefore check
// present before trusting those fields.
TZProp findProp(const std::vector<TZProp>& props, int32_t kind)
{
    for (const TZProp& p : props)
        if (p.present && p.kind == kind)
            return p;
    TZProp missing = props.empty() ? TZProp() : props.back();
    missing.present = false;
    return missing;
}

} // namespace

// The user data is cloned through the source's hook and the hooks are copied with it, so each copy
// frees its own clone.
TZProp::TZProp(const TZProp& other)
    : present(other.present), kind(other.kind), start(other.start), offsetFrom(other.offsetFrom),
      offsetTo(other.offsetTo), firstText(other.firstText), secondDate(other.secondDate), rule(other.rule),
      secondText(other.secondText), userData(cloneUserData(other.userData, other.cloneHook)),
      freeHook(other.freeHook), cloneHook(other.cloneHook)
{
}

TZProp& TZProp::operator=(const TZProp& other)
{
    if (this == &other)
        return *this;
    // Cloning before freeing makes sure the source's data is copied before this object's data is
    // released, even when both hold the same pointer.
    void* copy = cloneUserData(other.userData, other.cloneHook);
    freeUserData(userData, freeHook);
    present = other.present;
    kind = other.kind;
    start = other.start;
    offsetFrom = other.offsetFrom;
    offsetTo = other.offsetTo;
    firstText = other.firstText;
    secondDate = other.secondDate;
    rule = other.rule;
    secondText = other.secondText;
    userData = copy;
    freeHook = other.freeHook;
    cloneHook = other.cloneHook;
    return *this;
}

TZProp::~TZProp()
{
    freeUserData(userData, freeHook);
}

// Copying props_ runs the TZProp copy constructor, so each observance's user data is cloned too.
ZTimeZone::ZTimeZone(const ZTimeZone& other)
    : userData_(cloneUserData(other.userData_, other.cloneHook_)), freeHook_(other.freeHook_),
      cloneHook_(other.cloneHook_), tzid_(other.tzid_), tzurl_(other.tzurl_), lastMod_(other.lastMod_),
      props_(other.props_), cdoIds_(other.cdoIds_), md5_(other.md5_)
{
}

ZTimeZone& ZTimeZone::operator=(const ZTimeZone& other)
{
    if (this == &other)
        return *this;
    void* copy = cloneUserData(other.userData_, other.cloneHook_);
    freeUserData(userData_, freeHook_);
    userData_ = copy;
    freeHook_ = other.freeHook_;
    cloneHook_ = other.cloneHook_;
    tzid_ = other.tzid_;
    tzurl_ = other.tzurl_;
    lastMod_ = other.lastMod_;
    props_ = other.props_;
    cdoIds_ = other.cdoIds_;
    md5_ = other.md5_;
    return *this;
}

ZTimeZone::~ZTimeZone()
{
    freeUserData(userData_, freeHook_);
}

// The data already stored is not touched. Later copies and the destructor use the new hooks.
void ZTimeZone::setOverlappedFunctions(UserDataFree freeHook, UserDataClone cloneHook)
{
    freeHook_ = freeHook;
    cloneHook_ = cloneHook;
}

void ZTimeZone::addTZProp(const TZProp& prop)
{
    addTZProp(prop, true);
}

// With clearHash false, the stored fingerprint stays in place but no longer covers props_ until
// computeMD5Hash runs again.
void ZTimeZone::addTZProp(const TZProp& prop, bool clearHash)
{
    props_.push_back(prop);
    if (clearHash)
        md5_.clear();
}

void ZTimeZone::addTZProps(const std::vector<TZProp>& props)
{
    props_.insert(props_.end(), props.begin(), props.end());
    md5_.clear();
}

void ZTimeZone::clearTZProps(unsigned which)
{
    // Bits above the low two are ignored. With 3, every observance is dropped, whatever its kind.
    // With 1 or 2, only observances of exactly that kind are removed.
    which &= 3;
    if (which == 3) {
        props_.clear();
    } else if (which != 0) {
        const int32_t kind = which == 1 ? TZProp::STANDARD : TZProp::DAYLIGHT;
        props_.erase(std::remove_if(props_.begin(), props_.end(),
                                    [kind](const TZProp& p) { return p.kind == kind; }),
                     props_.end());
    }
    md5_.clear();
}

TZProp ZTimeZone::getStdProp() const
{
    return findProp(props_, TZProp::STANDARD);
}

TZProp ZTimeZone::getDstProp() const
{
    return findProp(props_, TZProp::DAYLIGHT);
}

// Without a present standard observance, it falls back to the daylight offsetFrom, which is the
// offset in force before daylight time starts. For example, a daylight-only Prague gives "+0100".
std::string ZTimeZone::getStdOffsetString() const
{
    const TZProp standard = getStdProp();
    if (standard.present)
        return offset2String(standard.offsetTo);
    return offset2String(getDstProp().offsetFrom);
}

// Each observance gives three texts: its start as "19961027T030000", its offsetTo and its rule.
// Each text is prefixed "STD:", or "DST:" for any other kind. Sorting makes the digest independent
// of the observance order. The texts are hashed back to back without separators.
void ZTimeZone::computeMD5Hash()
{
    std::vector<std::string> texts;
    texts.reserve(props_.size() * 3);
    for (const TZProp& p : props_) {
        const std::string prefix = p.kind == TZProp::STANDARD ? "STD:" : "DST:";
        texts.push_back(prefix + p.start.toIsoString(12));
        texts.push_back(prefix + offset2String(p.offsetTo));
        texts.push_back(prefix + p.rule.getRRule());
    }
    std::sort(texts.begin(), texts.end());
    crypto::StreamDigestMD5 digest(false);
    for (const std::string& t : texts)
        digest.write(t.data(), static_cast<std::streamsize>(t.size()));
    md5_ = digest.getAsciiDigest(false);
}

// Takes the part after the last slash, or the whole name when the slash is last. For example,
// "America/New_York" becomes "New York", which is searched case-insensitively in the TZID.
bool ZTimeZone::unixNameMatch(const TimeZone& row) const
{
    std::string city = row.name;
    const size_t slash = city.rfind('/');
    if (slash != std::string::npos && slash + 1 < city.size())
        city = city.substr(slash + 1);
    std::replace(city.begin(), city.end(), '_', ' ');
    return utils::stristr(tzid_.c_str(), city.c_str()) != nullptr;
}

// A row with the zone's exact name wins at once. Rows whose standard offset text differs are
// skipped, so table offsets must be written exactly as offset2String writes them. The others score
// one point each for a matching standard rule, daylight rule and name. The first row scoring 3
// wins. Otherwise the earliest row with the highest score wins. If every candidate scores 0, the
// last row with the same offset wins.
std::string ZTimeZone::getUnixTZID() const
{
    const std::string offset = getStdOffsetString();
    const std::vector<TimeZone>& rows = TimeZoneKeeper::getInstance()->getUnixZones();
    if (rows.empty())
        return "Etc/GMT";
    const std::string stdRule = getStdProp().rule.getRRule();
    const std::string dstRule = getDstProp().rule.getRRule();
    const TimeZone* best = nullptr;
    const TimeZone* lastMatching = nullptr;
    int bestScore = 0;
    for (const TimeZone& row : rows) {
        if (row.name == tzid_)
            return tzid_;
        if (row.stdOffset != offset)
            continue;
        const int score = (stdRule == row.stdRule) + (dstRule == row.dstRule) + unixNameMatch(row);
        if (score == 3)
            return row.name;
        lastMatching = &row;
        if (score > bestScore) {
            bestScore = score;
            best = &row;
        }
    }
    if (best != nullptr)
        return best->name;
    if (lastMatching != nullptr)
        return lastMatching->name;
    return "Etc/GMT";
}

// Offsets are read with the lenient offsetFromString, and an unreadable offset skips its
// observance. When the other offset is missing, offsetFrom falls back to the observance's own
// offset, so a one-sided row gets from equal to to.
ZTimeZone ZTimeZone::fillTZ(const TimeZone& row)
{
    ZTimeZone zone;
    zone.tzid_ = row.name;
    zone.cdoIds_ = row.cdoIds;
    const ZTimeSpan standardOffset = row.stdOffset.empty() ? ZTimeSpan::null : offsetFromString(row.stdOffset);
    const ZTimeSpan daylightOffset = row.dstOffset.empty() ? ZTimeSpan::null : offsetFromString(row.dstOffset);
    bool built = false;
    if (!row.stdStart.empty() && !standardOffset.isNull()) {
        TZProp p;
        p.present = true;
        p.kind = TZProp::STANDARD;
        p.start = startFromText(row.stdStart);
        p.rule.setRRule(row.stdRule);
        p.offsetTo = standardOffset;
        p.offsetFrom = daylightOffset.isNull() ? standardOffset : daylightOffset;
        zone.addTZProp(p);
        built = true;
    }
    if (!row.dstStart.empty() && !daylightOffset.isNull()) {
        TZProp p;
        p.present = true;
        p.kind = TZProp::DAYLIGHT;
        p.start = startFromText(row.dstStart);
        p.rule.setRRule(row.dstRule);
        p.offsetTo = daylightOffset;
        p.offsetFrom = standardOffset.isNull() ? daylightOffset : standardOffset;
        zone.addTZProp(p);
        built = true;
    }
    // A row with no usable start gets one STANDARD observance with no rule and a fixed start at
    // zero offset.
    if (!built) {
        TZProp p;
        p.present = true;
        p.kind = TZProp::STANDARD;
        p.start = ZDateTime(1, 1, 1970, 0, 0, 1, ZTimeSpan(0, 0, 0, 0, false));
        p.offsetFrom = p.offsetTo = row.stdOffset.empty() ? ZTimeSpan::null : offsetFromString(row.stdOffset);
        zone.addTZProp(p);
    }
    return zone;
}

ZTimeZone ZTimeZone::fillTZ(int index, const std::vector<TimeZone>& rows)
{
    if (index < 0 || static_cast<size_t>(index) >= rows.size())
        return ZTimeZone();
    return fillTZ(rows[static_cast<size_t>(index)]);
}

// The first pass looks for row names contained in the text, case-insensitively. The longest one
// wins, and ties keep the earliest row. For example, "x paris, berlin y" holds "Paris" (5) and
// "Paris, Berlin" (13), so it picks the latter. Only when nothing matches does the second pass try
// the city parts, still ranking by full name length.
int ZTimeZone::findTimeZoneIndexByTZID(const std::string& text, const std::vector<TimeZone>& rows)
{
    if (rows.empty())
        return -1;
    int found = -1;
    size_t longest = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        const std::string& name = rows[i].name;
        if (name.size() > longest && utils::stristr(text.c_str(), name.c_str()) != nullptr) {
            found = static_cast<int>(i);
            longest = name.size();
        }
    }
    if (found >= 0)
        return found;
    for (size_t i = 0; i < rows.size(); ++i) {
        const std::string city = GetTimeZoneFromUTC(rows[i].name);
        if (!city.empty() && rows[i].name.size() > longest &&
            utils::stristr(text.c_str(), city.c_str()) != nullptr) {
            found = static_cast<int>(i);
            longest = rows[i].name.size();
        }
    }
    return found;
}

// Splits at the first slash, so "America/Argentina/Cordoba" gives "Argentina/Cordoba".
std::string ZTimeZone::GetTimeZoneFromUTC(const std::string& text)
{
    if (text.size() < 2)
        return {};
    const size_t slash = text.find('/');
    if (slash == std::string::npos || slash + 1 == text.size())
        return {};
    return text.substr(slash + 1);
}

ZTimeZone ZTimeZone::fromUnixTZID(const std::string& text)
{
    const std::vector<TimeZone>& rows = TimeZoneKeeper::getInstance()->getUnixZones();
    const int i = findTimeZoneIndexByTZID(text, rows);
    return i < 0 ? ZTimeZone() : fillTZ(i, rows);
}

// Tries these in order: the local machine zone (for empty text or "server" in any case), the
// display table, the IANA table (accepted only when valid), the text read as a number of seconds,
// the UTC display row, and finally the failed IANA result.
ZTimeZone ZTimeZone::fromTZID(const std::string& text)
{
    if (text.empty() || strcasecmp(text.c_str(), "server") == 0)
        return getLocalMachineZone();
    const std::vector<TimeZone>& display = TimeZoneKeeper::getInstance()->getTimeZones();
    const int i = findTimeZoneIndexByTZID(text, display);
    if (i >= 0)
        return fillTZ(i, display);
    ZTimeZone z = fromUnixTZID(text);
    if (!z.tzid_.empty() && !z.props_.empty())
        return z;

    const int utcIndex = findTimeZoneIndexByTZID("(UTC) Universal Coordinated Time", display);
    // Text starting with a digit, or a sign followed by a digit, counts as numeric. strtol reads
    // the leading integer as seconds, so "-18000" picks the first display row whose standard
    // offset is -5 h.
    const bool numeric = isDigit(text[0]) || ((text[0] == '+' || text[0] == '-') && text.size() > 1 && isDigit(text[1]));
    if (numeric) {
        const long v = std::strtol(text.c_str(), nullptr, 10);
        const ZTimeZone utc = utcIndex >= 0 ? fillTZ(utcIndex, display) : z;
        const TZProp utcStandard = utc.getStdProp();
        // When the UTC row already has that offset, the scan is skipped and the UTC row below is
        // returned, so "0" always gives UTC. Without a UTC row, utc is the failed IANA result z.
        if (!(utcStandard.present && utcStandard.offsetTo.toSecondCount64() == v)) {
            for (size_t r = 0; r < display.size(); ++r) {
                const ZTimeSpan offset = offsetFromString(display[r].stdOffset);
                if (!offset.isNull() && offset.toSecondCount64() == v)
                    return fillTZ(display[r]);
            }
        }
    }
    if (utcIndex >= 0)
        return fillTZ(utcIndex, display);
    return z;
}

ZTimeZone ZTimeZone::fromCdoTimeZoneId(int id)
{
    if (id < 0)
        throw utils::Exception("Requested CDO time zone id cannot be negative number.");
    const std::vector<TimeZone>& display = TimeZoneKeeper::getInstance()->getTimeZones();
    // Rows are searched in table order, so when two rows list the same id, the first one wins.
    for (const TimeZone& row : display)
        for (int rowId : row.cdoIds)
            if (rowId == id)
                return fillTZ(row);
    throw utils::Exception("Requested CDO time zone id was not found.");
}

ZTimeZone ZTimeZone::fromCdoIdUnixTimeZone(int id)
{
    // The id is mapped to an IANA name first, and that name is then looked up with the same text
    // search.
    return fromUnixTZID(TimeZoneKeeper::getInstance()->getUnixTzidFromCdoId(id));
}

// Writes the sign and the magnitude components, with seconds only when nonzero. For example, 3 h 7
// min 30 s gives "+030730". A null span is not negative and has zero components.
std::string ZTimeZone::offset2String(ZTimeSpan offset)
{
    const char sign = offset.isNegative() ? '-' : '+';
    char text[32];
    if (offset.getSeconds() > 0)
        std::snprintf(text, sizeof text, "%c%02d%02d%02d", sign, offset.getHours(), offset.getMinutes(),
                      offset.getSeconds());
    else
        std::snprintf(text, sizeof text, "%c%02d%02d", sign, offset.getHours(), offset.getMinutes());
    return text;
}

ZTimeSpan ZTimeZone::string2Offset(const std::string& text)
{
    // The sign comes from v, so "-0000" gives a non-negative zero.
    const long v = std::strtol(text.c_str(), nullptr, 10);
    const long a = v < 0 ? -v : v;
    int hours = 0;
    int minutes = 0;
    int seconds = 0;
    // A length of 6 or 7 means hhmmss, and 4 or 5 means hhmm, in each case with or without a sign.
    // For example, "-013000" (7 characters) is 1 h 30 min negative. Any other length, such as
    // "+1", gives zero.
    if (text.size() == 6 || text.size() == 7) {
        hours = static_cast<int>(a / 10000);
        minutes = static_cast<int>(a % 10000 / 100);
        seconds = static_cast<int>(a % 100);
    } else if (text.size() == 4 || text.size() == 5) {
        hours = static_cast<int>(a / 100);
        minutes = static_cast<int>(a % 100);
    }
    return ZTimeSpan(0, hours, minutes, seconds, v < 0);
}

std::string ZTimeZone::getTZOffsetString(const ZDateTime& value)
{
    return offset2String(value.gmtOffset());
}

bool ZTimeZone::getSystemCurrentTimeZone(std::string&, std::string&)
{
    return false;
}

ZTimeSpan offsetFromString(const std::string& text)
{
    size_t pos = 0;
    bool negative = false;
    // A sign must be followed by a digit, otherwise the result is null.
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        if (text.size() < 2 || !isDigit(text[1]))
            return ZTimeSpan::null;
        negative = text[0] == '-';
        pos = 1;
    } else if (text.empty() || !isDigit(text[0])) {
        // An abbreviation: the leading letters, matched in table order ignoring case.
        size_t length = 0;
        // Only the leading letters count, so "EST5EDT" is looked up as "EST". The first table row
        // of equal length wins, and its offset is read as an ISO duration.
        while (length < text.size() && std::isalpha(static_cast<unsigned char>(text[length])))
            ++length;
        for (const TimeAbbr& row : TimeZoneKeeper::getInstance()->getTimeAbbrs())
            if (row.abbreviation.size() == length && strncasecmp(row.abbreviation.c_str(), text.c_str(), length) == 0)
                return ZTimeSpan::fromIsoString(row.offset);
        return ZTimeSpan::null;
    }
    int digits = 0;
    long v = 0;
    // At most seven digits are read, and one punctuation character after each digit is skipped.
    // "+05:30" therefore reads 0530, and "+1:02:03" reads 10203 (5 digits), which is 1 h 2 min 3
    // s.
    while (pos < text.size() && digits < 7 && isDigit(text[pos])) {
        v = v * 10 + (text[pos] - '0');
        ++digits;
        ++pos;
        if (pos < text.size() && std::ispunct(static_cast<unsigned char>(text[pos])))
            ++pos;
    }
    int hours = 0;
    int minutes = 0;
    int seconds = 0;
    // One or two digits are hours only. For example, "+5:30" gives 530 with three digits, which is
    // 5 h 30 min.
    if (digits <= 2) {
        hours = static_cast<int>(v);
    } else if (digits <= 4) {
        hours = static_cast<int>(v / 100);
        minutes = static_cast<int>(v % 100);
    } else {
        hours = static_cast<int>(v / 10000);
        minutes = static_cast<int>(v % 10000 / 100);
        seconds = static_cast<int>(v % 100);
    }
    return ZTimeSpan(0, hours, minutes, seconds, negative);
}

} // namespace zanto::timezone
