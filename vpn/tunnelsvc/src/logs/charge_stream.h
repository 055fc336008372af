// Test helper: a stream added to a log that keeps every line with the caller it was charged to
// (CallerScope::current() on the thread that wrote it). Lines the bound holds back never reach it.
#pragma once

#include "log/log.h"
#include "log/log_stream.h"
#include "tunnelsvc/src/logs/caller_scope.h"

#include <boost/shared_ptr.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace zt::test {

class ChargeStream : public zanto::log::LogStream {
public:
    struct Line {
        std::string text;
        int64_t caller;
    };

    // A stream added to log for the life of the returned pointer's last copy in the log.
    static boost::shared_ptr<ChargeStream> attachTo(zanto::log::Log& log)
    {
        using namespace zanto::log;
        boost::shared_ptr<ChargeStream> stream(new ChargeStream(
            &log, StreamParam(zanto::utils::Url("charges://lines/"), FLAG_SEE_REPEATS, 0, RotateNone, 0,
                              NEVER_ROTATE, 0, 0, 1)));
        return log.addStream(stream) == 0 ? stream : nullptr;
    }

    ChargeStream(zanto::log::StreamOwner* log, const zanto::log::StreamParam& param) : LogStream(log, param) {}

    bool logToStream(const std::string& text, long) override
    {
        std::lock_guard<std::mutex> guard(mutex);
        lines.push_back({text, vpncmgr::CallerScope::current()});
        changed.notify_all();
        return true;
    }

    // The callers of the lines that contain part, in their order.
    std::vector<int64_t> callersOf(const std::string& part)
    {
        std::lock_guard<std::mutex> guard(mutex);
        std::vector<int64_t> callers;
        for (const Line& line : lines)
            if (line.text.find(part) != std::string::npos) callers.push_back(line.caller);
        return callers;
    }

    std::vector<Line> snapshot()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return lines;
    }

    // Waits until count lines contain part; false after the time-out.
    bool waitFor(const std::string& part, size_t count = 1,
                 std::chrono::milliseconds timeout = std::chrono::seconds(20))
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, timeout, [&] {
            size_t found = 0;
            for (const Line& line : lines)
                if (line.text.find(part) != std::string::npos) ++found;
            return found >= count;
        });
    }

    // Every line with its caller, one a line, for a failure message.
    std::string dump()
    {
        std::lock_guard<std::mutex> guard(mutex);
        std::string text;
        for (const Line& line : lines) {
            // Appended piece by piece: gcc 12 warns (-Wrestrict) of a copy in "[" + string.
            text += '[';
            text += std::to_string(line.caller);
            text += "] ";
            text += line.text;
            text += '\n';
        }
        return text;
    }

    void forget()
    {
        std::lock_guard<std::mutex> guard(mutex);
        lines.clear();
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Line> lines;
};

} // namespace zt::test
