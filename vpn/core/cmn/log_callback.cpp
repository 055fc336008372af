/*
 * Default sink bodies: vlog without a value and vlogTime funnel into the four-argument vlog, which
 * discards the line.
 */
#include "core/cmn/log_callback.h"

namespace cmn {

void LogCallback::vlog(int level, const char* fmt, va_list args)
{
    vlog(level, 0, fmt, args);
}

void LogCallback::vlog(int, int, const char*, va_list) {}

void LogCallback::vlogTime(int level, time_t, int value, const char* fmt, va_list args)
{
    vlog(level, value, fmt, args);
}

} // namespace cmn
