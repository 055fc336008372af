/*
 * Forwards each variadic log form to its matching vlog, which the base leaves empty so a host
 * needs to override only vlog.
 */
#include "utils/base/callback_logging.h"

namespace zanto::utils {

void CallbackLogging::log(int level, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    vlog(level, fmt, args);
    va_end(args);
}

void CallbackLogging::vlog(int, const char*, va_list) {}

void CallbackLogging::vlog(int, int, const char*, va_list) {}

void CallbackLogging::log(int level, int flags, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    vlog(level, flags, fmt, args);
    va_end(args);
}

} // namespace zanto::utils
