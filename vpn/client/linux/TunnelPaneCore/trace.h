// The trace lines of the user programs' classes ("Config(): init()", ...). They go to the
// system log through one sink, which tests replace to capture them.
#pragma once

#include <functional>
#include <string>

namespace tunnelpane {

using TraceSink = std::function<void(const std::string& line)>;

// Replaces the sink; an empty function restores the system log. Returns the previous one.
TraceSink setTraceSink(TraceSink sink);

// Formats one line, with its control bytes escaped and cut as the service's log messages are,
// and hands it to the sink.
void trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

} // namespace tunnelpane
