// ZTimeZone: a time zone in the iCalendar VTIMEZONE model: an identifier, a list of
// observances (TZProp: STANDARD or DAYLIGHT, with start, offsets and a yearly rule), the
// CDO ids it stands for and a cached MD5 fingerprint of the observances. Zones are built
// from the built-in tables (zone_tables.h); date-time values share them by shared_ptr.
#pragma once

#include "timezone/date_time.h"
#include "timezone/rrule.h"
#include "timezone/time_span.h"

#include <memory>
#include <string>
#include <vector>

namespace zanto::timezone {

struct TimeZone;

using UserDataFree = void (*)(void*);
using UserDataClone = void* (*)(void*);

// One observance of a zone.
struct TZProp {
    enum Kind : int32_t { STANDARD = 1, DAYLIGHT = 2 };

    TZProp() = default;
    TZProp(const TZProp& other);
    TZProp& operator=(const TZProp& other);
    ~TZProp();

    bool present = false;
    int32_t kind = STANDARD;
    ZDateTime start;            // first onset
    ZTimeSpan offsetFrom;       // offset in force before each onset
    ZTimeSpan offsetTo;         // offset in force from each onset on
    std::string firstText;      // carried along, never read here
    ZDateTime secondDate;       // carried along, never read here
    RRule rule;
    std::string secondText;     // carried along, never read here
    void* userData = nullptr;
    UserDataFree freeHook = nullptr;
    UserDataClone cloneHook = nullptr;
};

class ZTimeZone {
public:
    ZTimeZone() = default;
    ZTimeZone(const ZTimeZone& other);
    ZTimeZone& operator=(const ZTimeZone& other);
    virtual ~ZTimeZone();

    void setOverlappedFunctions(UserDataFree freeHook, UserDataClone cloneHook);
    // Stores the user data; the previous value is not released.
    void setOverlapped(void* data) { userData_ = data; }
    void* getOverlapped() const { return userData_; }

    void setTZId(const std::string& id) { tzid_ = id; }
    const std::string& getTZId() const { return tzid_; }
    void setTZUrl(const std::string& url) { tzurl_ = url; }
    const std::string& getTZUrl() const { return tzurl_; }
    void setLastMod(const ZDateTime& when) { lastMod_ = when; }
    const ZDateTime& getLastMod() const { return lastMod_; }

    void setCdoTimeZoneIds(const std::vector<int>& ids) { cdoIds_ = ids; }
    std::vector<int>& getCdoTimeZoneIds() { return cdoIds_; }
    const std::vector<int>& getCdoTimeZoneIds() const { return cdoIds_; }

    // Appends a copy; the fingerprint is emptied (with clearHash only when it is true).
    void addTZProp(const TZProp& prop);
    void addTZProp(const TZProp& prop, bool clearHash);
    void addTZProps(const std::vector<TZProp>& props);
    // Removes observances by kind bits (1 standard, 2 daylight); always empties the fingerprint.
    void clearTZProps(unsigned which);
    // Changes through this reference leave the fingerprint as it is.
    std::vector<TZProp>& getTZProps() { return props_; }
    const std::vector<TZProp>& getTZProps() const { return props_; }

    // The first present observance of that kind, else a copy of the last one (or a default
    // one) with present cleared.
    TZProp getStdProp() const;
    TZProp getDstProp() const;
    std::string getStdOffsetString() const;

    bool isValid() const { return !tzid_.empty() && !props_.empty(); }

    void clearMD5Hash() { md5_.clear(); }
    // MD5 over the sorted texts of every observance's start, offset-to and rule.
    void computeMD5Hash();
    const std::string& getMD5Hash() const { return md5_; }

    // The best-fitting IANA name of the built-in table ("Etc/GMT" when none fits).
    std::string getUnixTZID() const;
    // Whether the row's last name part (underscores as blanks) occurs in the TZID.
    bool unixNameMatch(const TimeZone& row) const;

    static ZTimeZone fillTZ(const TimeZone& row);
    static ZTimeZone fromTimeZone(const TimeZone& row) { return fillTZ(row); }
    // An empty zone for an index outside the rows.
    static ZTimeZone fillTZ(int index, const std::vector<TimeZone>& rows);
    static ZTimeZone fromTZID(const std::string& text);
    static ZTimeZone fromUnixTZID(const std::string& text);
    // Throws zanto::utils::Exception for a negative id or one no display row lists.
    static ZTimeZone fromCdoTimeZoneId(int id);
    static ZTimeZone fromCdoIdUnixTimeZone(int id);
    static ZTimeZone getLocalMachineZone();
    // Index of the row whose name (or, second, city part) occurs in text, longest first; -1.
    static int findTimeZoneIndexByTZID(const std::string& text, const std::vector<TimeZone>& rows);
    // The text after the first "/"; empty when there is none.
    static std::string GetTimeZoneFromUTC(const std::string& text);
    // "+0100", "-0330", "+030730"; a null span is "+0000".
    static std::string offset2String(ZTimeSpan offset);
    // Strict reader of the "+hhmm" and "+hhmmss" forms; zero for other lengths.
    static ZTimeSpan string2Offset(const std::string& text);
    static ZTimeSpan getTZOffset(const ZDateTime& value) { return value.gmtOffset(); }
    static std::string getTZOffsetString(const ZDateTime& value);
    // Not available on this platform: always false, the arguments untouched.
    static bool getSystemCurrentTimeZone(std::string& standardName, std::string& daylightName);

private:
    void* userData_ = nullptr;
    UserDataFree freeHook_ = nullptr;
    UserDataClone cloneHook_ = nullptr;
    std::string tzid_;
    std::string tzurl_;
    ZDateTime lastMod_;
    std::vector<TZProp> props_;
    std::vector<int> cdoIds_;
    std::string md5_;
};

// Reads an offset ("+05:30", "0530", "7") or an abbreviation of the built-in table ("CEST");
// the null span when neither fits.
ZTimeSpan offsetFromString(const std::string& text);

} // namespace zanto::timezone
