#include "client/linux/TunnelPaneCore/trace.h"

#include "log/control_escape.h"
#include "log/log.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <syslog.h>

namespace tunnelpane {

namespace {

std::mutex sinkMutex;
TraceSink currentSink;

} // namespace

TraceSink setTraceSink(TraceSink sink)
{
    std::lock_guard<std::mutex> lock(sinkMutex);
    TraceSink previous = std::move(currentSink);
    currentSink = std::move(sink);
    return previous;
}

void trace(const char* format, ...)
{
    // Cut and escaped as the service's log messages are: the texts come from the service and
    // other users' programs (user names, servers, descriptions), and a line break in one would
    // start a message of its own at the system log.
    constexpr size_t kLimit = zanto::log::Log::maxFormatted;
    char formatted[kLimit + 1];
    va_list args;
    va_start(args, format);
    std::vsnprintf(formatted, sizeof formatted, format, args);
    va_end(args);
    const std::string line = zanto::log::escapeControls(formatted, kLimit);

    std::lock_guard<std::mutex> lock(sinkMutex);
    if (currentSink)
        currentSink(line);
    else
        syslog(LOG_NOTICE, "%s", line.c_str());
}

} // namespace tunnelpane
