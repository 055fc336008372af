// Calendar helpers: the next instant at which a daily, weekly, monthly, hourly or yearly
// schedule fires, in local time. A time argument of 0 means now.
#pragma once

#include <cstdint>
#include <ctime>

namespace zanto::utils {

class Time {
public:
    // Current time in seconds since the epoch, also stored in *out when given.
    static int64_t time(int64_t* out = nullptr);
    static int64_t time32(int* out = nullptr);
    // year below 1500 counts from 1900, as struct tm does.
    static bool leapYear(int year);
    static void localTime(struct tm& out, const time_t& t);

    // The next instant strictly after now's minute at which the schedule fires.
    static time_t nextDay(time_t now, unsigned minute, unsigned hour);
    // weekday: 1 = Monday .. 7 = Sunday.
    static time_t nextWeek(time_t now, unsigned minute, unsigned hour, unsigned weekday);
    static time_t nextMonth(time_t now, unsigned minute, unsigned hour, unsigned day);
    // Whole hours of the epoch plus minute, without the local zone.
    static time_t nextHour(time_t now, unsigned minute);
    // 1 January of the following year at 00:00:00.
    static time_t nextYear(time_t now);
};

} // namespace zanto::utils
