/*
 * Formats a time as the bracketed stamp of day, month name, year and time of day, from a given tm
 * or from the current local time, and returns what snprintfx reports.
 */
#include "log/log_stamp.h"

#include "utils/base/str_format.h"
#include "utils/thread/zclock.h"

namespace zanto::log {

int formatDate(char* buf, unsigned long size, const tm& time)
{
    // tm counts years from 1900 and months from 0, so tm_year is offset here and tm_mon goes
    // straight to getMonthName.
    return zanto::utils::snprintfx(buf, size, "[%02d/%3s/%4d %02d:%02d:%02d]", time.tm_mday,
                                   zanto::tiny::getMonthName(time.tm_mon), time.tm_year + 1900, time.tm_hour,
                                   time.tm_min, time.tm_sec);
}

int formatDate(char* buf, unsigned long size)
{
    tm now{};
    zanto::tiny::getLocalTime(&now);
    return formatDate(buf, size, now);
}

} // namespace zanto::log
