// The line and date searches of a stream. Each line is read under readMutex on its own, so
// writers may append between two reads; date searches assume lines in time order and stop
// at the first line that cannot be read or carries no stamp.
#include "log/log_stream.h"

namespace zanto::log {

using zanto::utils::DateTime;

bool LogStream::readStamp(unsigned long long index, DateTime& out)
{
    std::string line;
    if (!read(line, index)) return false;
    return out.set(line.c_str(), DateTime::FormatLogStamp);
}

unsigned long long LogStream::search(FilterRule& rule, unsigned long long from, SearchDirection dir,
                                     bool (*progress)(unsigned long long, void*), void* data,
                                     unsigned long long to)
{
    std::string line;
    for (;;) {
        if (!read(line, from)) return LINE_NOT_FOUND;
        if (rule.match(line)) return from;
        from = dir == SearchForward ? from + 1 : from - 1;
        if (to != LINE_NOT_FOUND && (dir == SearchForward ? from > to : from < to)) return LINE_NOT_FOUND;
        if (progress && !progress(from, data)) return LINE_NOT_FOUND;
    }
}

// Bisects [lo, hi) for a line stamped date. Returns its index, or LINE_NOT_FOUND when the
// range ran out or a line could not be read; lo is then where the date would be.
unsigned long long LogStream::bisectDate(DateTime& date, unsigned long long from, SearchDirection dir,
                                         unsigned long long& lo, unsigned long long& hi)
{
    DateTime at;
    while (lo < hi) {
        const unsigned long long mid = lo + (hi - lo) / 2;
        if (!readStamp(mid, at)) return LINE_NOT_FOUND;
        int order = DateTime::compare(date, at);
        if (order == 0 && dir == SearchForward && mid > from) {
            // Towards the first equal line.
            DateTime before;
            if (!readStamp(mid - 1, before)) return LINE_NOT_FOUND;
            if (DateTime::compare(date, before) == 0) order = -1;
        } else if (order == 0 && dir != SearchForward && mid < from) {
            // Towards the last equal line.
            DateTime after;
            if (!readStamp(mid + 1, after)) return LINE_NOT_FOUND;
            if (DateTime::compare(date, after) == 0) order = 1;
        }
        if (order > 0) {
            lo = mid + 1;
        } else if (order < 0) {
            hi = mid;
        } else {
            return mid;
        }
    }
    return LINE_NOT_FOUND;
}

unsigned long long LogStream::searchDate(DateTime& date, unsigned long long from, SearchDirection dir)
{
    DateTime first;
    if (!readStamp(from, first)) return LINE_NOT_FOUND;
    if (DateTime::compare(date, first) == 0) return from;
    unsigned long long lo = dir == SearchForward ? from : 0;
    unsigned long long hi = dir == SearchForward ? countLines() : from + 1;
    return bisectDate(date, from, dir, lo, hi);
}

unsigned long long LogStream::goToDate(DateTime& date, SearchDirection dir)
{
    const unsigned long long lines = countLines();
    if (lines == 0) return LINE_NOT_FOUND;
    const unsigned long long from = dir == SearchForward ? 0 : lines - 1;
    DateTime first;
    if (!readStamp(from, first)) return LINE_NOT_FOUND;
    if (DateTime::compare(date, first) == 0) return from;
    unsigned long long lo = 0;
    unsigned long long hi = lines;
    const unsigned long long found = bisectDate(date, from, dir, lo, hi);
    if (found != LINE_NOT_FOUND) return found;
    if (dir == SearchForward) return lo == lines ? LINE_NOT_FOUND : lo;
    return lo == 0 ? LINE_NOT_FOUND : lo - 1;
}

unsigned long long LogStream::searchRange(FilterRule& rule, DateTime& from, DateTime& to, SearchDirection dir)
{
    unsigned long long index = goToDate(from, dir);
    if (index == LINE_NOT_FOUND) return LINE_NOT_FOUND;
    std::string line;
    DateTime at;
    for (;; index = dir == SearchForward ? index + 1 : index - 1) {
        if (!read(line, index)) return LINE_NOT_FOUND;
        if (at.set(line.c_str(), DateTime::FormatLogStamp)) {
            const bool beyond =
                dir == SearchForward ? DateTime::compare(to, at) < 0 : DateTime::compare(at, to) < 0;
            if (beyond) return LINE_NOT_FOUND;
        }
        if (rule.match(line)) return index;
    }
}

} // namespace zanto::log
