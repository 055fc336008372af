// RRule: one recurrence rule, read from and written to the iCalendar RRULE text and the
// vCalendar 1.0 short form ("D1 #10", "MP1 1+ MO #0"). RRule::iterator expands it into
// occurrences from a start value, period by period, in the start's wall time.
#pragma once

#include "timezone/calendar_types.h"
#include "timezone/date_time.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace zanto::timezone {

class RRule {
public:
    // Index of BYSETPOS among the BY lists; 1..8 are the CalendarTypes values.
    static constexpr int BYSETPOS = 9;
    static constexpr int byListCount = 10;

    class iterator;

    RRule() = default;

    // Back to the default state (not valid, unlimited, interval 1, week start Monday).
    void clear();
    // Reads an RRULE text or, when the text is one token without "=", the vCalendar form.
    void setRRule(const std::string& text);
    // Appends the comma-separated numbers of text to BY list index; items are cut in place.
    void setByVal(char* text, int index);
    // "MO" 1 .. "SU" 7, any letter case; 0 for anything else.
    static int fromDayName(const char* text);

    // The iCalendar text; empty for an invalid rule.
    std::string getRRule() const;
    // The vCalendar 1.0 text; empty for an invalid rule and for HOURLY and SECONDLY rules.
    std::string getSimpleRRule() const;

    iterator begin(const ZDateTime& start, bool includeStart) const;
    iterator end() const;

    // The count, or the occurrences not later than end (or until); -1 when unbounded.
    int getCount(const ZDateTime& start, bool includeStart, const ZDateTime& end) const;
    // Occurrences before end, at most 10000.
    int computeCount(const ZDateTime& start, const ZDateTime& end, bool includeStart) const;
    // The last of the first count (or n) occurrences, or until when set.
    ZDateTime getUntil(const ZDateTime& start, bool includeStart, int n) const;

    bool isValid() const { return valid; }

    int32_t freq = -1; // TimeMeasures value; -1 not set
    int32_t interval = 1;
    ZDateTime until;    // null when absent
    ZDateTime xUntil;   // X-UNTIL; null when absent
    int32_t count = -1; // -1 unlimited
    // BY lists by index; a BYDAY entry is ordinal·256 | weekday (1 MO .. 7 SU).
    std::array<std::vector<int32_t>, byListCount> byLists;
    int32_t wkst = ZDateTime::MONDAY; // 0 when the text named an unknown day
    bool valid = false;

private:
    void readVCalendar(const std::string& text);
};

// Walks the occurrences of a rule in increasing order. The rule must outlive the iterator.
class RRule::iterator {
public:
    iterator() = default;
    iterator(const RRule* rule, const ZDateTime& start, bool includeStart);

    // The current occurrence; the null value at the end.
    const ZDateTime& operator*() const;
    const ZDateTime* operator->() const { return &**this; }

    iterator& operator++();
    iterator operator++(int);
    iterator& operator+=(int n);

    bool operator==(const iterator& other) const;
    bool operator!=(const iterator& other) const { return !(*this == other); }

    // The parent field that list t expands within, or -1 when t would filter (or no rule).
    int emptyRange(CalendarTypes t) const;

    bool atEnd() const { return batch_.empty() && delivered_ > 0; }

private:
    friend class RRule;
    void goToEnd();
    void nextBatch();
    // Week number of d with the January/December corrections of weekly periods.
    int periodWeek(const ZDateTime& d) const;
    // The year whose weeks (at least four days in that year) hold d's week.
    int weekYear(const ZDateTime& d) const;
    // The parent search: the field a non-empty list s expands within.
    int parentField(int s) const;
    bool expandList(int s, int parent, std::vector<ZDateTime>& batch) const;
    void filterList(int s, std::vector<ZDateTime>& batch) const;
    void expandByDay(int parent, std::vector<ZDateTime>& batch) const;

    const RRule* rule_ = nullptr;
    std::vector<ZDateTime> batch_;
    int32_t index_ = 0;
    int64_t delivered_ = -1;
    int32_t dstCarry_ = 0;
    int32_t anchorDay_ = 0;
};

} // namespace zanto::timezone
