// The thread that runs queued hub calls (vpn::Callback) one after the other, in the order in
// which they were queued, with no lock held. Owned by the callback hub.
#pragma once

#include "common/rv_mutex.h"
#include "tunnelsvc/src/logs/caller_scope.h"
#include "utils/thread/zevent.h"

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <list>
#include <pthread.h>

namespace vpn {

// One queued call: the slot's function and context as they were when it was queued, and
// copies of the arguments. It runs on behalf of the caller of the thread that made it
// (CallerScope).
class Callback {
public:
    virtual void call() = 0;
    virtual ~Callback() = default;

    const std::int64_t caller = vpncmgr::CallerScope::current();
};

using CallbackPtr = boost::shared_ptr<Callback>;

class CallbackDispatcher {
public:
    // A dispatcher with its thread "vpn::CallbackDispatcher" running; without a thread when
    // none could be started (queued calls are then dropped with an error line).
    static CallbackDispatcher* start();

    // Stops the thread and drops the calls still queued without running them.
    ~CallbackDispatcher();
    CallbackDispatcher(const CallbackDispatcher&) = delete;
    CallbackDispatcher& operator=(const CallbackDispatcher&) = delete;

    void enqueue(const CallbackPtr& callback);
    // Moves the oldest call into callback; false when the queue is empty.
    bool dequeue(CallbackPtr& callback);
    // Ends the thread after the call in progress and waits for it; queued calls stay queued.
    void stop();
    // Asks the thread to end after the call in progress, without waiting (also from a call).
    void requestStop();

    bool isRunning();
    size_t queued();

private:
    CallbackDispatcher() = default;
    static void threadMain(void* self);
    void loop();
    bool stopRequested();

    RVRwMutex lock_;
    zanto::tiny::ZEvent event_;
    pthread_t thread_{};
    bool hasThread_ = false;
    bool stop_ = false;
    std::list<CallbackPtr> queue_;
};

} // namespace vpn
