/*
 * Runs one engine thread that sends status changes, pays statuses owed to newly registered
 * controllers, and fires a reconnect plan and a request time limit when the monotonic clock in
 * seconds reaches them. Public calls record work under getMutex() or in atomics and then signal
 * the event; each pass of the thread loop takes pending status work first, then, under the mutex,
 * fires due plans and works out how long to wait for the nearest future one, and calls the target
 * only after releasing the lock. stop sets a flag, wakes the loop and joins it.
 */
#include "tunnelsvc/src/engine/worker_thread.h"

#include "tunnelsvc/src/engine/log_events.h"
#include "tunnelsvc/src/logs/caller_scope.h"
#include "tunnelsvc/src/logs/logs.h"
#include "utils/thread/zclock.h"
#include "utils/thread/zthread.h"

#include <utility>

namespace {

using vpncmgr::CallerScope;

// Passed to timedwait when nothing is planned, so the loop sleeps until signaled.
constexpr long kWaitForever = -1;

} // namespace

WorkerThread::WorkerThread(vpncmgr::Logs* logs, WorkerTarget* engine) : logs_(logs), engine_(engine)
{
    // On failure thread_ is reset to the empty value, so hasThread reports false and stop skips
    // the join.
    if (!zanto::tiny::createThread(&WorkerThread::executor, this, &thread_,
                                   zanto::tiny::threadNameAttr("VpnEngine::Worker"))) {
        thread_ = pthread_t{};
        logs_->logerr("WorkerThread", "Cannot create worker thread.");
    }
}

WorkerThread::~WorkerThread()
{
    stop();
}

RVMutex& WorkerThread::getMutex()
{
    static auto* mutex = new RVMutex; // never destroyed: used until process exit
    return *mutex;
}

std::int64_t WorkerThread::now()
{
    // Truncates milliseconds to whole seconds: 1999 ms is second 1.
    return static_cast<std::int64_t>(zanto::tiny::getMs64() / 1000);
}

void WorkerThread::stop()
{
    // The flag is set before the signal so the woken loop sees it, whether it is sleeping or
    // between its checks.
    stop_.store(true);
    event_.signal();
    // Clearing thread_ after the join makes a second stop, such as the destructor's after an
    // explicit one, do nothing.
    if (thread_ != pthread_t{}) {
        zanto::tiny::waitForThreadClose(thread_);
        thread_ = pthread_t{};
    }
}

void WorkerThread::signal()
{
    // Stored before the signal so the loop can charge its wake line to this caller.
    waker_.store(CallerScope::current());
    event_.signal();
}

void WorkerThread::addCaller(std::atomic<std::int64_t>& pending)
{
    // Compare-exchange loop: if nothing is pending or the same caller waits, that caller stays;
    // any other mix becomes kNoCaller. With 1000 pending, a change by 1001 gives kNoCaller, and a
    // later change by 1000 keeps kNoCaller. On a failed exchange, waiting is reloaded and next
    // recomputed.
    const std::int64_t caller = CallerScope::current();
    std::int64_t waiting = pending.load();
    std::int64_t next;
    do {
        next = waiting == kNothingPending || waiting == caller ? caller : CallerScope::kNoCaller;
    } while (!pending.compare_exchange_weak(waiting, next));
}

void WorkerThread::statusChanged()
{
    addCaller(statusPending_);
    signal();
}

void WorkerThread::statusOwed()
{
    addCaller(owedPending_);
    signal();
}

void WorkerThread::reconnectAfter(int seconds)
{
    {
        zanto::tiny::ZCommonGuard<RVMutex> guard(getMutex());
        logs_->logdbg(engine_events::kEngine, "WorkerThread - replan reconnect in %ds.", seconds);
        const std::int64_t current = now();
        const std::int64_t wanted = current + seconds;
        // An earlier plan that is still to come wins; a cancelled or passed one does not.
        const bool keepPlan = reconnectPending_ && reconnectTime_ > current && wanted >= reconnectTime_;
        if (!keepPlan) reconnectTime_ = wanted;
        reconnectPending_ = true;
    }
    // Signaled after the lock is released, so the loop recomputes its wait against the new plan.
    signal();
}

void WorkerThread::abortReconnect()
{
    zanto::tiny::ZCommonGuard<RVMutex> guard(getMutex());
    reconnectPending_ = false;
    // Clearing retryTaken_ also cancels a retry the loop has already taken, so claimRetry in the
    // target's reconnect returns false.
    retryTaken_ = false;
}

bool WorkerThread::claimRetry()
{
    zanto::tiny::ZCommonGuard<RVMutex> guard(getMutex());
    // Returns the flag and clears it, so each taken retry is claimed at most once.
    return std::exchange(retryTaken_, false);
}

void WorkerThread::limitRequestAt(std::int64_t time)
{
    {
        zanto::tiny::ZCommonGuard<RVMutex> guard(getMutex());
        requestLimit_ = time;
        requestLimitPending_ = true;
    }
    signal();
}

bool WorkerThread::requestLimitPending()
{
    zanto::tiny::ZCommonGuard<RVMutex> guard(getMutex());
    return requestLimitPending_;
}

bool WorkerThread::reconnectPending()
{
    zanto::tiny::ZCommonGuard<RVMutex> guard(getMutex());
    return reconnectPending_;
}

std::int64_t WorkerThread::reconnectTime()
{
    zanto::tiny::ZCommonGuard<RVMutex> guard(getMutex());
    return reconnectTime_;
}

void WorkerThread::executor(void* self)
{
    static_cast<WorkerThread*>(self)->thread();
}

void WorkerThread::thread()
{
    while (!stop_.load()) {
        // The exchange takes the pending caller and leaves kNothingPending in one step; a change
        // made during sendStatus sets it again and is sent on the next pass.
        if (const std::int64_t caller = statusPending_.exchange(kNothingPending); caller != kNothingPending) {
            const CallerScope scope(caller);
            logs_->logdbg(engine_events::kEngine, "WorkerThread - sending status.");
            engine_->sendStatus();
        }
        // After the fan-out, which pays what it owed to every controller it reached.
        if (const std::int64_t caller = owedPending_.exchange(kNothingPending); caller != kNothingPending) {
            const CallerScope scope(caller);
            logs_->logdbg(engine_events::kEngine, "WorkerThread - sending status to newly registered programs.");
            engine_->sendOwedStatus();
        }

        long waitMs = kWaitForever;
        bool reconnectNow = false;
        bool requestLimitNow = false;
        {
            zanto::tiny::ZCommonGuard<RVMutex> guard(getMutex());
            const std::int64_t current = now();
            std::int64_t next = 0; // the nearest time still to come, 0 for none
            // A pending time at or before now fires once and is cleared; a future time only lowers
            // next, the nearest wake-up.
            const auto consider = [&](bool& pending, std::int64_t time) {
                if (!pending) return false;
                if (time > current) {
                    if (next == 0 || time < next) next = time;
                    return false;
                }
                pending = false;
                return true;
            };
            if (consider(reconnectPending_, reconnectTime_)) {
                // Set under the same lock that clears the plan, so an abortReconnect before the
                // target runs reconnect() still cancels it.
                retryTaken_ = true;
                reconnectNow = true;
            }
            requestLimitNow = consider(requestLimitPending_, requestLimit_);
            if (next != 0) {
                logs_->logdbg(engine_events::kEngine, "WorkerThread - wait %llds.",
                              static_cast<long long>(next - current));
                // The gap in seconds becomes the wait in milliseconds: 10 s left waits 10000 ms.
                waitMs = static_cast<long>((next - current) * 1000);
            }
        }
        // Called after the guard is released, so the target runs without the worker's mutex held.
        if (reconnectNow) engine_->reconnect();
        if (requestLimitNow) engine_->requestLimitReached();
        // Checked again before sleeping, so a stop that arrived during the calls above ends the
        // loop without a wait.
        if (stop_.load()) break;

        // true when signaled, false when the wait ran out; either way the loop starts a new pass
        // and looks at the plans again.
        if (event_.timedwait(waitMs)) {
            // Takes the last signaler's caller for this line and resets it to kNoCaller for the
            // next wake.
            const CallerScope scope(waker_.exchange(CallerScope::kNoCaller));
            logs_->logdbg(engine_events::kEngine, "WorkerThread signaled.");
        } else
            logs_->logdbg(engine_events::kEngine, "WorkerThread wake-up.");
    }
}
