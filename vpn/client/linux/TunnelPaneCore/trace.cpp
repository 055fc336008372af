#include "client/linux/TunnelPaneCore/trace.h"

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
    char line[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);

    std::lock_guard<std::mutex> lock(sinkMutex);
    if (currentSink)
        currentSink(line);
    else
        syslog(LOG_NOTICE, "%s", line);
}

} // namespace tunnelpane
