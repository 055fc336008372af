#include "log/log_timer.h"

#include "utils/thread/zclock.h"

#include <pthread.h>

#include <chrono>

namespace zanto::log {

namespace {

// Past the second's edge, so that the clock read in the housekeeping is in the new second.
constexpr int kTickMarginMs = 20;

} // namespace

int msUntilNextTick()
{
    const int64_t now = zanto::tiny::millisec64();
    return static_cast<int>(1000 - now % 1000) + kTickMarginMs;
}

LogTimer::LogTimer(LogMan& manager) : manager_(manager), thread_(&LogTimer::run, this)
{
    pthread_setname_np(thread_.native_handle(), "log timer");
}

LogTimer::~LogTimer()
{
    {
        std::lock_guard<std::mutex> guard(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void LogTimer::run()
{
    std::unique_lock<std::mutex> lock(mutex_);
    while (!wake_.wait_for(lock, std::chrono::milliseconds(msUntilNextTick()), [this] { return stopping_; })) {
        lock.unlock();
        manager_.timer();
        lock.lock();
    }
}

} // namespace zanto::log
