#include "timezone/calendar_types.h"

namespace zanto::timezone {

const int32_t daysInMonth[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
const int32_t monthDays[12] = {0, 31, 61, 92, 122, 153, 184, 214, 245, 275, 306, 337};

namespace {

// Unit of each field, indexed by CalendarTypes.
const TimeMeasures measureOf[9] = {TM_YEAR, TM_MONTH, TM_WEEK,   TM_DAY,   TM_DAY,
                                   TM_DAY,  TM_HOUR,  TM_MINUTE, TM_SECOND};
// One step coarser / finer, indexed by CalendarTypes.
const CalendarTypes coarserOf[9] = {CT_YEAR,   CT_YEAR,     CT_YEAR, CT_YEAR,  CT_MONTH,
                                    CT_WEEKNO, CT_MONTHDAY, CT_HOUR, CT_MINUTE};
const CalendarTypes finerOf[9] = {CT_MONTH, CT_MONTHDAY, CT_WEEKDAY, CT_HOUR,  CT_HOUR,
                                  CT_HOUR,  CT_MINUTE,   CT_SECOND,  CT_SECOND};

bool isField(CalendarTypes t)
{
    return t >= CT_YEAR && t <= CT_SECOND;
}

CalendarTypes coarser(CalendarTypes t)
{
    return isField(t) ? coarserOf[t] : CT_YEAR;
}
CalendarTypes finer(CalendarTypes t)
{
    return isField(t) ? finerOf[t] : CT_SECOND;
}

// Every chain settles on year or second within nine steps, so larger counts are cut there.
constexpr long long maxSteps = 9;

CalendarTypes shift(CalendarTypes t, long long steps, bool toCoarser)
{
    if (steps < 0) {
        steps = -steps;
        toCoarser = !toCoarser;
    }
    if (steps > maxSteps) steps = maxSteps;
    for (long long i = 0; i < steps; ++i)
        t = toCoarser ? coarser(t) : finer(t);
    return t;
}

} // namespace

TimeMeasures getTimeMeasure(CalendarTypes t)
{
    return isField(t) ? measureOf[t] : TM_YEAR;
}

CalendarTypes operator<<(CalendarTypes t, int n)
{
    return shift(t, n, true);
}

CalendarTypes operator>>(CalendarTypes t, int n)
{
    return shift(t, n, false);
}

} // namespace zanto::timezone
