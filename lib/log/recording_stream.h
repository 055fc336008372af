// Test helper: a stream that keeps every message it is given, registered under the scheme
// "mem" so a log makes it like any other stream.
#pragma once

#include "log/log_manager.h"
#include "log/log_stream.h"

#include <mutex>
#include <string>
#include <vector>

namespace zt::test {

class RecordingStream : public zanto::log::LogStream {
public:
    RecordingStream(zanto::log::StreamOwner* log, const zanto::log::StreamParam& param)
        : LogStream(log, param)
    {
    }

    bool logToStream(const std::string& text, long time) override
    {
        std::lock_guard<std::mutex> guard(mutex);
        lines.push_back(text);
        times.push_back(time);
        return true;
    }

    std::vector<std::string> getLines()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return lines;
    }
    std::vector<long> getTimes()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return times;
    }

    static void registerWith(zanto::log::LogMan& manager)
    {
        manager.registerProtocol("mem", static_cast<RecordingStream*>(nullptr));
    }

private:
    std::mutex mutex;
    std::vector<std::string> lines;
    std::vector<long> times;
};

} // namespace zt::test
