#include "core/engine/timer.h"

#include "core/cmn/clock.h"
#include "core/cmn/exception.h"
#include "core/engine/log_macros.h"
#include "core/engine/tunnel_protocol.h"
#include "utils/thread/zthread.h"

namespace vpncore {

Timer::Timer(ITimerConsumer* consumer) : consumer_(consumer)
{
    if (!startTimerThread()) throw cmn::Exception("unable to start timer thread");
}

Timer::~Timer()
{
    stopTimerThread();
}

bool Timer::startTimerThread()
{
    stop_ = false;
    if (!zanto::tiny::createThread(&Timer::timerThreadExecutor, this, &thread_,
                                   zanto::tiny::threadNameAttr("vpncore::timer"))) {
        logErr(kErrThreadCreate, 0, "Timer: unable to create timer thread");
        return false;
    }
    running_ = true;
    logDbg("Timer: timer thread started");
    return true;
}

void Timer::stopTimerThread()
{
    if (!running_) return;
    stop_ = true;
    wake_.signal();
    logDbg("Timer: waiting for the timer thread to stop");
    zanto::tiny::waitForThread(thread_);
    running_ = false;
    logDbg("Timer: timer thread stopped");
}

void Timer::timerThreadExecutor(void* self)
{
    Timer* timer = static_cast<Timer*>(self);
    // The tick after the stop wake-up still runs once: the engine is whole until the timer is gone.
    while (!timer->stop_) {
        timer->wake_.timedwait(kTimerTickMs);
        timer->consumer_->timerEvent(cmn::getMs64());
    }
}

} // namespace vpncore
