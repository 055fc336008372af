/*
 * Runs queued Callback objects one at a time on a single worker thread. enqueue appends under the
 * read-write lock and signals the event when the queue grows to one entry. The loop wakes on the
 * event, takes calls one by one under the lock, and runs each outside it within a CallerScope for
 * the call's recorded caller. requestStop only sets the stop flag and signals; stop also waits for
 * the thread and clears hasThread_, after which enqueue logs an error and drops the call.
 */
#include "callback_dispatcher.h"

#include "callbacks.h"
#include "result_codes.h"
#include "utils/thread/zthread.h"

namespace vpn {

using Guard = zanto::tiny::ZCommonGuard<zanto::tiny::ZRwMutex>;

CallbackDispatcher* CallbackDispatcher::start()
{
    auto* dispatcher = new CallbackDispatcher();
    pthread_t handle{};
    // Only when createThread's result is true are the handle and hasThread_ recorded. Otherwise
    // the dispatcher is still returned, but without a thread.
    if (zanto::tiny::createThread(&CallbackDispatcher::threadMain, dispatcher, &handle,
                                  zanto::tiny::threadNameAttr("vpn::CallbackDispatcher"))) {
        // Set under the lock because enqueue, stop and isRunning read these fields under it from
        // other threads.
        Guard guard(dispatcher->lock_);
        dispatcher->thread_ = handle;
        dispatcher->hasThread_ = true;
    }
    return dispatcher;
}

CallbackDispatcher::~CallbackDispatcher()
{
    // Stopping first ensures no call is running when the remaining queued calls are dropped.
    stop();
    queue_.clear();
}

void CallbackDispatcher::enqueue(const CallbackPtr& callback)
{
    {
        Guard guard(lock_);
        if (hasThread_) {
            queue_.push_back(callback);
            // The thread drains the whole queue once woken, so only the first call needs a signal.
            if (queue_.size() == 1) event_.signal();
            return;
        }
    }
    // Reached only without a thread; the error is logged after the guard is released.
    Callbacks::getInstance()->logMainErr(
        result::kNotInitialised, "VPN: unable to enqueue async callback - CallbackDispatcher is not running");
}

bool CallbackDispatcher::dequeue(CallbackPtr& callback)
{
    Guard guard(lock_);
    if (queue_.empty()) return false;
    callback = std::move(queue_.front());
    queue_.pop_front();
    return true;
}

void CallbackDispatcher::requestStop()
{
    Guard guard(lock_);
    stop_ = true;
    event_.signal();
}

bool CallbackDispatcher::stopRequested()
{
    Guard guard(lock_);
    return stop_;
}

void CallbackDispatcher::stop()
{
    pthread_t handle{};
    {
        Guard guard(lock_);
        // Returns at once when there is no thread or an earlier stop already joined it, so stop
        // can be called twice.
        if (!hasThread_) return;
        stop_ = true;
        event_.signal();
        handle = thread_;
    }
    // Waits outside the lock because the loop takes it in stopRequested and dequeue; holding it
    // here would block the thread from ending.
    zanto::tiny::waitForThreadClose(handle);
    Guard guard(lock_);
    hasThread_ = false;
    thread_ = pthread_t{};
}

bool CallbackDispatcher::isRunning()
{
    Guard guard(lock_);
    return hasThread_;
}

size_t CallbackDispatcher::queued()
{
    Guard guard(lock_);
    return queue_.size();
}

void CallbackDispatcher::threadMain(void* self)
{
    static_cast<CallbackDispatcher*>(self)->loop();
}

// The stop flag is tested on every wake-up and before every call, so a stop leaves what is
// still queued unrun.
void CallbackDispatcher::loop()
{
    for (;;) {
        event_.wait();
        CallbackPtr call;
        // The stop flag is checked before each dequeue, so a stop requested during a call ends the
        // batch after that call.
        while (!stopRequested() && dequeue(call)) {
            {
                const vpncmgr::CallerScope scope(call->caller);
                call->call();
            }
            // Releases the finished call here, so the last call of a batch is not kept alive while
            // the thread waits for the next signal.
            call.reset();
        }
        if (stopRequested()) return;
    }
}

} // namespace vpn
