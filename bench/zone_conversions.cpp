// UTC to local conversions per second (offset and wall-clock fields) for random instants in
// 50 zones that both our built-in table and the system's tzdata hold:
//   ours       ZDateTime::from64 + overwriteTimeZone (zones built once) + gmtOffset + gmTime
//   glibc      localtime_r with TZ set once per batch of one zone, and set per conversion
//   date       Howard Hinnant's date::make_zoned on the system tzdata
// over the years 2020-2030 and 1970-2037, then the ratios and the offset cache's hit rate.
//
//   zone_conversions [google benchmark flags]
#include "timezone/date_time.h"
#include "timezone/time_zone.h"
#include "timezone/zone_offsets.h"
#include "timezone/zone_tables.h"

#include <benchmark/benchmark.h>
#include <date/tz.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace zanto::timezone;

// Each name must be in the built-in table, or ourZones exits, and in the system tzdata read by
// locate_zone.
const char* const zoneNames[] = {
    "Europe/Prague",      "Europe/London",      "Europe/Dublin",       "Europe/Paris",        "Europe/Berlin",
    "Europe/Madrid",      "Europe/Rome",        "Europe/Athens",       "Europe/Helsinki",     "Europe/Lisbon",
    "Europe/Amsterdam",   "Europe/Stockholm",   "Europe/Warsaw",       "Europe/Vienna",       "Europe/Zurich",
    "Europe/Oslo",        "Europe/Riga",        "Europe/Sofia",        "Atlantic/Azores",     "Atlantic/Canary",
    "America/New_York",   "America/Chicago",    "America/Denver",      "America/Los_Angeles", "America/Anchorage",
    "America/Halifax",    "America/Toronto",    "America/St_Johns",    "America/Havana",      "Australia/Sydney",
    "Australia/Adelaide", "Australia/Hobart",   "Australia/Lord_Howe", "Pacific/Auckland",    "Pacific/Chatham",
    "Asia/Jerusalem",     "Asia/Tokyo",         "Asia/Kolkata",        "Asia/Shanghai",       "Asia/Singapore",
    "Asia/Dubai",         "Asia/Kathmandu",     "Africa/Lagos",        "Africa/Nairobi",      "Africa/Johannesburg",
    "America/Bogota",     "America/Phoenix",    "Pacific/Honolulu",    "America/Caracas",     "Etc/UTC",
};
// Besides sizing, this value serves as the "no zone yet" start in glibcBatched, since no sample
// has it.
constexpr size_t zoneCount = sizeof zoneNames / sizeof zoneNames[0];
// The count is a power of two (65536), so i & (sampleCount - 1) wraps the index without a
// division. A count that is not a power of two would skip samples.
constexpr size_t sampleCount = 1 << 16;

// zone indexes zoneNames and ourZones; t is a UTC instant in seconds since the epoch.
struct Sample {
    size_t zone;
    int64_t t;
};

int64_t utcStartOf(int year)
{
    // Used only as a year's bound: the start of from is the first instant drawn, and one second
    // before the start of to is the last.
    return ZDateTime(1, 1, year, 0, 0, 0).value();
}

// Random (zone, instant) pairs in [from, to) years; sorted by zone for the batched runs.
std::vector<Sample> makeSamples(int from, int to, bool byZone)
{
    // A fixed seed gives every benchmark the same samples. Unsorted runs see the identical
    // sequence, and the sorted run sees the same pairs regrouped.
    std::mt19937_64 rng(20261213);
    std::uniform_int_distribution<size_t> zone(0, zoneCount - 1);
    // With main's to of 2031, instants cover 2020 through the end of 2030.
    std::uniform_int_distribution<int64_t> instant(utcStartOf(from), utcStartOf(to) - 1);
    std::vector<Sample> out(sampleCount);
    for (Sample& s : out)
        s = {zone(rng), instant(rng)};
    // The stable sort keeps the random instant order within each zone. A full pass over the
    // samples then changes TZ 50 times, including the wrap from the last zone back to the first.
    if (byZone)
        std::stable_sort(out.begin(), out.end(), [](const Sample& a, const Sample& b) { return a.zone < b.zone; });
    return out;
}

const std::vector<std::shared_ptr<ZTimeZone>>& ourZones()
{
    // Built on the first call, before the first timed loop, and reused by every later range and
    // iteration, so zone construction is never timed.
    static const std::vector<std::shared_ptr<ZTimeZone>> zones = [] {
        std::vector<std::shared_ptr<ZTimeZone>> z;
        for (const char* name : zoneNames) {
            z.push_back(std::make_shared<ZTimeZone>(ZTimeZone::fromUnixTZID(name)));
            // A returned zone whose id differs from the requested name counts as missing, and the
            // process stops with status 1.
            if (z.back()->getTZId() != name) {
                std::fprintf(stderr, "zone %s not in the built-in table\n", name);
                std::exit(1);
            }
        }
        return z;
    }();
    return zones;
}

void ours(benchmark::State& state, int from, int to)
{
    const auto& zones = ourZones();
    const std::vector<Sample> samples = makeSamples(from, to, false);
    // timezoneCache is process-wide, so before and after snapshots confine the hit rate to this
    // benchmark's lookups.
    const ZTimeZoneCache::Stats before = timezoneCache.stats();
    size_t i = 0;
    for (auto _ : state) {
        const Sample& s = samples[i++ & (sampleCount - 1)];
        ZDateTime value = ZDateTime::from64(s.t);
        value.overwriteTimeZone(zones[s.zone]);
        const int64_t offset = value.gmtOffset().toSecondCount64();
        struct tm fields;
        // Adding the zone's offset to the UTC instant and breaking it down as UTC yields the local
        // wall-clock fields.
        ZDateTime::gmTime(s.t + offset, &fields);
        benchmark::DoNotOptimize(fields);
    }
    const ZTimeZoneCache::Stats after = timezoneCache.stats();
    const double lookups = double(after.lookups - before.lookups);
    // For example, 900 new hits out of 1000 new lookups report 0.9; no lookups report 0.
    state.counters["cache_hit_rate"] = lookups > 0 ? double(after.hits - before.hits) / lookups : 0;
    state.SetItemsProcessed(state.iterations());
}

void setTz(const char* name)
{
    // The leading colon names a zone file for glibc, and tzset makes it re-read TZ before the next
    // localtime_r.
    setenv("TZ", (std::string(":") + name).c_str(), 1);
    tzset();
}

void glibcBatched(benchmark::State& state, int from, int to)
{
    const std::vector<Sample> samples = makeSamples(from, to, true);
    size_t i = 0;
    // Starting at zoneCount makes the first iteration always set TZ.
    size_t current = zoneCount;
    for (auto _ : state) {
        const Sample& s = samples[i++ & (sampleCount - 1)];
        if (s.zone != current) {
            setTz(zoneNames[s.zone]);
            current = s.zone;
        }
        const time_t t = static_cast<time_t>(s.t);
        struct tm fields;
        localtime_r(&t, &fields);
        benchmark::DoNotOptimize(fields);
    }
    state.SetItemsProcessed(state.iterations());
}

void glibcSwitching(benchmark::State& state, int from, int to)
{
    const std::vector<Sample> samples = makeSamples(from, to, false);
    size_t i = 0;
    for (auto _ : state) {
        const Sample& s = samples[i++ & (sampleCount - 1)];
        // TZ is set on every conversion, so this run measures zone switching as well as
        // conversion.
        setTz(zoneNames[s.zone]);
        const time_t t = static_cast<time_t>(s.t);
        struct tm fields;
        localtime_r(&t, &fields);
        benchmark::DoNotOptimize(fields);
    }
    state.SetItemsProcessed(state.iterations());
}

void hinnantDate(benchmark::State& state, int from, int to)
{
    // Zones are located once, outside the timed loop.
    std::vector<const date::time_zone*> zones;
    for (const char* name : zoneNames)
        zones.push_back(date::locate_zone(name));
    const std::vector<Sample> samples = makeSamples(from, to, false);
    size_t i = 0;
    for (auto _ : state) {
        const Sample& s = samples[i++ & (sampleCount - 1)];
        const auto zoned = date::make_zoned(zones[s.zone], date::sys_seconds{std::chrono::seconds{s.t}});
        const auto local = zoned.get_local_time();
        // Flooring to days gives the local date, and the remainder gives hours, minutes and
        // seconds, the same fields the other runs produce.
        const auto day = date::floor<date::days>(local);
        const date::year_month_day ymd{day};
        const date::hh_mm_ss<std::chrono::seconds> hms{local - day};
        benchmark::DoNotOptimize(ymd);
        benchmark::DoNotOptimize(hms);
    }
    state.SetItemsProcessed(state.iterations());
}

// Collects items per second by benchmark name for the ratios printed at the end.
class RateReporter : public benchmark::ConsoleReporter {
public:
    // Records items_per_second by benchmark name, then prints as usual. A later run with the same
    // name, such as a repetition, overwrites the earlier rate.
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            auto it = run.counters.find("items_per_second");
            if (it != run.counters.end())
                rates[run.benchmark_name()] = it->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> rates;
};

} // namespace

int main(int argc, char** argv)
{
    struct Range {
        const char* label;
        int from;
        int to;
    };
    // to is exclusive in makeSamples, hence 2031 and 2038 for the labelled inclusive ranges.
    const Range ranges[] = {{"2020-2030", 2020, 2031}, {"1970-2037", 1970, 2038}};
    for (const Range& r : ranges) {
        const std::string suffix = std::string("/") + r.label;
        // Names such as "ours/2020-2030" are the keys the ratio lookups below rebuild.
        benchmark::RegisterBenchmark(("ours" + suffix).c_str(), ours, r.from, r.to);
        benchmark::RegisterBenchmark(("glibc_batched" + suffix).c_str(), glibcBatched, r.from, r.to);
        benchmark::RegisterBenchmark(("glibc_switching" + suffix).c_str(), glibcSwitching, r.from, r.to);
        benchmark::RegisterBenchmark(("date" + suffix).c_str(), hinnantDate, r.from, r.to);
    }
    // This runs after registration, so command-line flags such as a filter apply to the registered
    // benchmarks.
    benchmark::Initialize(&argc, argv);
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const Range& r : ranges) {
        const std::string suffix = std::string("/") + r.label;
        // operator[] yields 0 for a name that never reported a rate.
        const double our = reporter.rates["ours" + suffix];
        std::printf("%s: ours/date %.2f, ours/glibc_batched %.2f, ours/glibc_switching %.1f\n", r.label,
                    our / reporter.rates["date" + suffix], our / reporter.rates["glibc_batched" + suffix],
                    our / reporter.rates["glibc_switching" + suffix]);
    }
    return 0;
}
