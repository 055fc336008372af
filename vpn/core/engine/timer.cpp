#include "core/engine/timer.h"

#include "core/cmn/clock.h"
#include "core/cmn/exception.h"
#include "core/engine/tunnel_protocol.h"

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
    return thread_.start(&Timer::timerThreadExecutor, this);
}

void Timer::stopTimerThread()
{
    thread_.stop([this] { wake_.signal(); });
}

void Timer::timerThreadExecutor(void* self)
{
    Timer* timer = static_cast<Timer*>(self);
    // The tick after the stop wake-up still runs once: the engine is whole until the timer is gone.
    while (!timer->thread_.stopRequested()) {
        timer->wake_.timedwait(kTimerTickMs);
        timer->consumer_->timerEvent(cmn::getMs64());
    }
}

} // namespace vpncore
