// A calendar date and time of day held as separate fields, any of which may be unset.
// Parses the HTTP date forms (RFC 1123, RFC 850, asctime) and the log time stamp,
// prints the log time stamp and converts to and from Unix time in the local zone.
#pragma once

#include <ctime>
#include <string>

namespace zanto::utils {

class DateTime {
public:
    enum DateTimeFormat {
        FormatAny = 0,      // each of the forms below in turn
        FormatAsctime = 1,  // Sun Nov  6 08:49:37 1994
        FormatUnused = 2,   // accepted by neither set nor get
        FormatRfc1123 = 3,  // Sun, 06 Nov 1994 08:49:37 GMT
        FormatRfc850 = 4,   // Sunday, 06-Nov-94 08:49:37 GMT
        FormatLogStamp = 5, // [06/Nov/1994 08:49:37]
        FormatLogPlain = 6, // 06/Nov/1994 08:49:37
    };

    DateTime();
    // The result of the parse is not reported; an unaccepted text leaves the value empty.
    DateTime(const char* text, DateTimeFormat format);
    virtual ~DateTime();
    DateTime(const DateTime&) = default;
    DateTime& operator=(const DateTime&) = default;

    // Parsers: false, with the value left empty, for any text not accepted.
    virtual bool set(const char* text, DateTimeFormat format);
    virtual bool set(time_t t); // local zone
    virtual bool set(const std::tm& t);
    // Kept for subclasses; the value carries no zone or daylight-saving information.
    virtual void setTimezone(int offset);
    virtual void setDST(bool dst);

    // Setters store without any check.
    virtual void setSec(int v) { sec_ = v; }
    virtual void setMin(int v) { min_ = v; }
    virtual void setHour(int v) { hour_ = v; }
    virtual void setDay(int v) { day_ = v; }
    virtual void setMonth(int v) { month_ = v; }
    virtual void setYear(int v) { year_ = v; }
    virtual int getSec() const { return sec_; }
    virtual int getMin() const { return min_; }
    virtual int getHour() const { return hour_; }
    virtual int getDay() const { return day_; }
    virtual int getWeekDay() const { return 0; }
    virtual int getMonth() const { return month_; }
    virtual int getYear() const { return year_; }
    // mktime of the fields in the local zone.
    virtual time_t getUnixTime() const;
    // FormatLogStamp and FormatLogPlain; an empty text for any other format.
    virtual std::string get(DateTimeFormat format) const;
    // compare(other, *this): positive when other is later.
    virtual int compare(const DateTime& other) const;
    virtual bool operator==(const DateTime& other) const;
    // this earlier than other.
    virtual bool operator<(const DateTime& other) const;
    virtual bool operator>(const DateTime& other) const;

    // Makes every field unset.
    void reset();
    // getUnixTime() shifted by the local zone's offset from UTC at that instant.
    time_t getLocalTime() const;
    // Carries one overflow of second, minute, hour and month upward, once each.
    void normalize();

    // Year, month, day, hour, minute, second in turn; 0 at the first field unset on either
    // side, else -1 / 1 at the first difference (a smaller / larger), 0 when all equal.
    static int compare(const DateTime& a, const DateTime& b);
    // 1..12 for "Jan".."Dec" exactly (case-sensitive), otherwise 0.
    static int monthFromString(const char* text);

private:
    bool setLogStamp(const char* text);
    bool setLogPlain(const char* text);
    bool setAsctime(const char* text);
    bool setRfc1123(const char* text);
    bool setRfc850(const char* text);
    bool assign(int day, const char* monthName, int year, int hour, int min, int sec);

    int sec_;
    int min_;
    int hour_;
    int day_;
    int month_;
    int year_;
    bool dst_ = false;
    int timezone_ = 0;
};

// Matches text against a character mask: "@" upper-case letter, "$" lower-case letter,
// "&" hexadecimal digit, "#" decimal digit, "~" blank or decimal digit, "*" the rest of the
// text; any other mask character matches itself. The end of the mask needs the end of the text.
bool date_checkmask(const char* text, const char* mask);

} // namespace zanto::utils
