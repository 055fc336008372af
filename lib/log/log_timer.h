// The periodic housekeeping of a log manager (LogMan::timer: held-back repetitions written once
// they are old, rotation by time), run once a second. A program whose main loop wakes anyway
// calls LogMan::timer itself, spaced by msUntilNextTick; one without such a loop owns a
// LogTimer, which runs the housekeeping on a thread of its own and stops it in its destructor,
// before the manager goes.
#pragma once

#include "log/log_manager.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace zanto::log {

// Milliseconds until just after the next whole second of the clock the logs use: the age of a
// held-back repetition counts in whole seconds, so a tick just after each one sees it as soon
// as it is old enough.
int msUntilNextTick();

class LogTimer {
public:
    explicit LogTimer(LogMan& manager);
    ~LogTimer();
    LogTimer(const LogTimer&) = delete;
    LogTimer& operator=(const LogTimer&) = delete;

private:
    void run();

    LogMan& manager_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace zanto::log
