/*
 * Rate-limited error and debug logging for the engine. Each call goes through a LogRateLimit,
 * whose admit method uses two atomics to decide on the engine millisecond clock whether the line
 * is written. It also hands over how many lines were held back since the last one written. An
 * admitted line goes to logSink, and when lines were held back it is first formatted and given a
 * count suffix. A debug line is dropped before admit while debug logging is off.
 */
#include "core/cmn/log_rate_limit.h"

#include "core/cmn/clock.h"
#include "core/cmn/log_callback.h"

#include <cstdio>

namespace vpncore {
namespace {

void sinkLine(int level, int value, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

void sinkLine(int level, int value, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    logSink().vlog(level, value, fmt, args);
    va_end(args);
}

void vlogLimited(LogRateLimit& limit, int level, int value, const char* fmt, va_list args)
    __attribute__((format(printf, 4, 0)));

void vlogLimited(LogRateLimit& limit, int level, int value, const char* fmt, va_list args)
{
    std::uint32_t suppressed = 0;
    if (!limit.admit(cmn::getMs64(), suppressed)) return;
    // With nothing held back, the caller's va_list goes to the sink unformatted.
    if (suppressed == 0) {
        logSink().vlog(level, value, fmt, args);
        return;
    }
    char text[1024];
    // vsnprintf truncates any text longer than 1023 characters before the suffix is added.
    std::vsnprintf(text, sizeof text, fmt, args);
    sinkLine(level, value, "%s (%u more suppressed)", text, suppressed);
}

} // namespace

bool LogRateLimit::admit(std::uint64_t now, std::uint32_t& suppressed)
{
    std::uint64_t next = nextAllowed_.load(std::memory_order_relaxed);
    // The next slot is counted from this line's time, not from the old slot: after a line at 5000,
    // lines at 5000 and 5999 are held and the one at 6000 gets suppressed 2. The compare-exchange
    // lets only one of several concurrent callers take a slot. A clock that goes back stays below
    // next, so its lines are held.
    if (now >= next && nextAllowed_.compare_exchange_strong(next, now + kIntervalMs, std::memory_order_relaxed)) {
        // Reading and zeroing in one exchange means every held-back line is reported once.
        suppressed = suppressed_.exchange(0, std::memory_order_relaxed);
        return true;
    }
    suppressed_.fetch_add(1, std::memory_order_relaxed);
    return false;
}

void logErrLimited(LogRateLimit& limit, int, int sysError, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    vlogLimited(limit, cmn::LogCallback::kLevelError, sysError, fmt, args);
    va_end(args);
}

void logDbgLimited(LogRateLimit& limit, const char* fmt, ...)
{
    // This returns before admit, so disabled debug lines are never formatted and never counted.
    if (!logDbgEnabled()) return;
    va_list args;
    va_start(args, fmt);
    vlogLimited(limit, cmn::LogCallback::kLevelDebug, 0, fmt, args);
    va_end(args);
}

} // namespace vpncore
