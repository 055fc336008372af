// A log receiver for the download client's tests: keeps every line it is given, with its level
// and flags, for the test to inspect.
#pragma once

#include "utils/base/callback_logging.h"

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

namespace zt::test {

class RecordingLog : public zanto::utils::CallbackLogging {
public:
    struct Line {
        int level;
        int flags;
        std::string text;
    };
    std::vector<Line> lines;

    using CallbackLogging::vlog;
    void vlog(int level, int flags, const char* fmt, va_list args) override
    {
        va_list measure;
        va_copy(measure, args);
        const int length = std::vsnprintf(nullptr, 0, fmt, measure);
        va_end(measure);
        std::string text(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
        std::vsnprintf(text.data(), text.size() + 1, fmt, args);
        lines.push_back({level, flags, std::move(text)});
    }

    // Every line, each ended by a line feed.
    std::string all() const
    {
        std::string joined;
        for (const Line& line : lines)
            joined += line.text + '\n';
        return joined;
    }
};

} // namespace zt::test
