// A log sink for tests: keeps every line with its level and value, from any thread, with debug
// lines on or off as the test chooses. Install it with vpncore::setLogCallback.
#pragma once

#include "core/cmn/log_callback.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace cmn::test {

class RecordingSink : public LogCallback {
public:
    struct Line {
        int level;
        int value;
        std::string text;
    };

    explicit RecordingSink(bool debug = true) : debug_(debug) {}

    bool dbgEnabled() const override { return debug_; }
    using LogCallback::vlog;
    void vlog(int level, int value, const char* fmt, va_list args) override
        __attribute__((format(printf, 4, 0)))
    {
        char buffer[512];
        std::vsnprintf(buffer, sizeof buffer, fmt, args);
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back({level, value, buffer});
    }

    std::vector<Line> lines() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    std::vector<std::string> texts() const
    {
        std::vector<std::string> texts;
        for (const Line& line : lines())
            texts.push_back(line.text);
        return texts;
    }
    bool contains(const std::string& part) const
    {
        for (const Line& line : lines())
            if (line.text.find(part) != std::string::npos) return true;
        return false;
    }

private:
    const bool debug_;
    mutable std::mutex mutex_;
    std::vector<Line> lines_;
};

} // namespace cmn::test
