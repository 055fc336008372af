// The engine's process-wide log sink and the functions every engine thread writes through.
// The host installs its sink once, before it creates the engine; until then lines go nowhere.
// Debug lines are dropped before any formatting when the sink reports debug logging off, and
// callers that build arguments for a debug line can ask logDbgEnabled() first.
#pragma once

#include <cstdarg>

#include <boost/shared_ptr.hpp>

#include "core/cmn/log_callback.h"

namespace vpncore {

// Replaces the sink; the previous one is released with its last reference. A null pointer
// restores the silent default sink. Not synchronised with logging threads.
void setLogCallback(const boost::shared_ptr<cmn::LogCallback>& sink);

// The current sink (never null).
cmn::LogCallback& logSink();

// True when the current sink wants debug lines.
inline bool logDbgEnabled()
{
    return logSink().dbgEnabled();
}

void logDbg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void vlogDbg(const char* fmt, va_list args) __attribute__((format(printf, 1, 0)));
// Warnings reach the sink with the code as value.
void logWarn(int code, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Errors reach the sink with the system error value (0 when none); the code labels the line
// in the engine's sources and is not passed on.
void logErr(int code, int sysError, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void vlogErr(int code, int sysError, const char* fmt, va_list args) __attribute__((format(printf, 3, 0)));

} // namespace vpncore
