// Calendar fields and time units, the tables of month lengths, and the shifts that walk from
// one calendar field to the next coarser or finer one (used by recurrence expansion).
#pragma once

#include <cstdint>

namespace zanto::timezone {

// Calendar fields, coarsest first; also the indexes of a recurrence rule's BY lists.
enum CalendarTypes : int32_t {
    CT_YEAR = 0,
    CT_MONTH = 1,
    CT_WEEKNO = 2,
    CT_YEARDAY = 3,
    CT_MONTHDAY = 4,
    CT_WEEKDAY = 5,
    CT_HOUR = 6,
    CT_MINUTE = 7,
    CT_SECOND = 8,
};

// Time units, coarsest first; also a recurrence rule's frequency (YEARLY = 0 .. SECONDLY = 6).
enum TimeMeasures : int32_t {
    TM_YEAR = 0,
    TM_MONTH = 1,
    TM_WEEK = 2,
    TM_DAY = 3,
    TM_HOUR = 4,
    TM_MINUTE = 5,
    TM_SECOND = 6,
};

// Days of each month of a common year, January first.
extern const int32_t daysInMonth[12];
// Day offset of each month's start in a year that begins on 1 March (index 0 = March).
extern const int32_t monthDays[12];

// The unit a field counts in; TM_YEAR for values outside the enumeration.
TimeMeasures getTimeMeasure(CalendarTypes t);

// The field n steps coarser (negative n: finer).
CalendarTypes operator<<(CalendarTypes t, int n);
// The field n steps finer (negative n: coarser).
CalendarTypes operator>>(CalendarTypes t, int n);

} // namespace zanto::timezone
