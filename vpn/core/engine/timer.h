// The engine's one-second tick: the thread "vpncore::timer" calls the consumer with the engine
// clock's time after each wait of at most 1000 ms. Tunnels send keepalives and CONNECT packets
// and update their liveness on this tick. Owned by the engine.
#pragma once

#include "core/cmn/engine_thread.h"
#include "utils/thread/zevent.h"

#include <cstdint>

namespace vpncore {

class ITimerConsumer {
public:
    // now: the engine clock (monotonic milliseconds).
    virtual void timerEvent(uint64_t now) = 0;
    virtual ~ITimerConsumer() = default;
};

class Timer {
public:
    // Starts the thread; throws cmn::Exception "unable to start timer thread" when it cannot.
    explicit Timer(ITimerConsumer* consumer);
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    bool startTimerThread();
    void stopTimerThread();

private:
    static void timerThreadExecutor(void* self);

    ITimerConsumer* consumer_;
    zanto::tiny::ZEvent wake_;
    EngineThread thread_{"Timer", "timer"};
};

} // namespace vpncore
