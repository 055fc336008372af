// Test helpers for the time zone tests: the C library's own rule engine under a chosen TZ value,
// zones built from the built-in tables by name, and a program's output split into lines.
#pragma once

#include "timezone/time_zone.h"
#include "timezone/zone_tables.h"

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace zanto::timezone::test {

// Sets TZ for its lifetime (the C library re-reads it) and restores the previous value.
class GlibcZone {
public:
    explicit GlibcZone(const std::string& tz)
    {
        if (const char* old = std::getenv("TZ"))
            previous_ = old;
        setenv("TZ", tz.c_str(), 1);
        tzset();
    }
    ~GlibcZone()
    {
        if (previous_)
            setenv("TZ", previous_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    GlibcZone(const GlibcZone&) = delete;
    GlibcZone& operator=(const GlibcZone&) = delete;

    static long offsetAt(int64_t t)
    {
        const time_t tt = static_cast<time_t>(t);
        struct tm local;
        if (localtime_r(&tt, &local) == nullptr)
            return 0;
        return local.tm_gmtoff;
    }

    // Instants at which the offset changes within the UTC year (found by weekly steps and
    // bisection, so changes less than a week apart are not told apart).
    static std::vector<int64_t> transitionsIn(int year)
    {
        struct tm start = {};
        start.tm_year = year - 1900;
        start.tm_mday = 1;
        const int64_t from = timegm(&start);
        start.tm_year += 1;
        const int64_t to = timegm(&start);
        std::vector<int64_t> out;
        const int64_t week = 7 * 86400;
        for (int64_t t = from; t < to; t += week) {
            const int64_t next = std::min(t + week, to);
            if (offsetAt(t) == offsetAt(next))
                continue;
            int64_t lo = t;
            int64_t hi = next;   // offset differs at hi from lo
            while (hi - lo > 1) {
                const int64_t mid = lo + (hi - lo) / 2;
                if (offsetAt(mid) == offsetAt(lo))
                    lo = mid;
                else
                    hi = mid;
            }
            out.push_back(hi);
        }
        return out;
    }

private:
    std::optional<std::string> previous_;
};

inline const TimeZone* ianaRow(const std::string& name)
{
    for (const TimeZone& row : TimeZoneKeeper::getInstance()->getUnixZones())
        if (row.name == name)
            return &row;
    return nullptr;
}

inline const TimeZone* displayRow(const std::string& name)
{
    for (const TimeZone& row : TimeZoneKeeper::getInstance()->getTimeZones())
        if (row.name == name)
            return &row;
    return nullptr;
}

// The zone of an IANA row; an empty pointer when there is no such row.
inline std::shared_ptr<ZTimeZone> ianaZone(const std::string& name)
{
    const TimeZone* row = ianaRow(name);
    return row ? std::make_shared<ZTimeZone>(ZTimeZone::fillTZ(*row)) : nullptr;
}

// The offset our zone gives at instant t.
inline int64_t zoneOffsetAt(const std::shared_ptr<ZTimeZone>& zone, int64_t t)
{
    ZDateTime value = ZDateTime::from64(t);
    value.overwriteTimeZone(zone);
    return value.gmtOffset().toSecondCount64();
}

// The lines of a text, without their line feeds.
inline std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        result.push_back(line);
    return result;
}

} // namespace zanto::timezone::test
