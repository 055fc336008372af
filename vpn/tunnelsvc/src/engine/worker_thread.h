// WorkerThread ("VpnEngine::Worker"): the engine's own thread. It fans status changes out to the
// registry and runs the reconnect timer and the persistent request's time limit, so that neither a
// controller's thread nor a connection thread ever waits for another program.
//
// Reconnect and request-limit times are seconds of the monotonic clock (zanto::tiny::getMs64), so
// a step of the wall clock neither delays nor hastens them. The stop and status-pending flags are
// atomics written without the lock and followed by a signal of the event; the plans are guarded
// by getMutex(), the innermost lock of the service.
#pragma once

#include "common/rv_mutex.h"
#include "utils/thread/zevent.h"

#include <pthread.h>

#include <atomic>
#include <climits>
#include <cstdint>

namespace vpncmgr {
class Logs;
}

// What the worker drives: the engine.
class WorkerTarget {
public:
    // Sends every controller its status record (the engine's subject notifies the registry).
    virtual void sendStatus() = 0;
    // Sends its status record to each controller owed one (VpnClientCtrl::oweStatus), only to those.
    virtual void sendOwedStatus() = 0;
    // Starts the planned reconnect.
    virtual void reconnect() = 0;
    // The time given to limitRequestAt has come.
    virtual void requestLimitReached() = 0;

protected:
    ~WorkerTarget() = default;
};

class WorkerThread {
public:
    // Starts the thread; when it cannot start, an error line is written and the worker runs
    // without a thread (no status fan-out, no reconnects).
    WorkerThread(vpncmgr::Logs* logs, WorkerTarget* engine);
    // Stops and joins the thread.
    ~WorkerThread();
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    static RVMutex& getMutex();

    // A status change waits to be sent. The fan-out's lines are charged to the caller of the
    // calling thread (CallerScope); to nobody when changes of several callers wait together.
    void statusChanged();
    // Some controllers are owed their status: sent to them alone, on the worker's thread, after
    // any status change waiting with it. Charged like statusChanged. Takes no lock.
    void statusOwed();
    // Plans a reconnect in seconds from now; a plan still in the future that comes no later
    // than that stays.
    void reconnectAfter(int seconds);
    // Cancels a planned reconnect, also one the worker has taken but not yet started.
    void abortReconnect();
    // For the target's reconnect: true once for a retry the worker took and nothing cancelled.
    bool claimRetry();
    // Calls the target's requestLimitReached once the clock reaches time (seconds of now());
    // one such time at once, the last given.
    void limitRequestAt(std::int64_t time);
    // Stops and joins the thread (idempotent); the flags can still be set afterwards.
    void stop();

    bool hasThread() const { return thread_ != pthread_t{}; }
    // The plan, for tests: whether one is pending and its time (monotonic seconds).
    bool reconnectPending();
    std::int64_t reconnectTime();
    bool requestLimitPending();

    // The current time of the reconnect clock, in seconds.
    static std::int64_t now();

private:
    // Wakes the thread; its line about the wake is the calling thread's caller's.
    void signal();
    // Adds the calling thread's caller to what waits in pending: that caller when it is the
    // only one, else nobody (CallerScope::kNoCaller).
    static void addCaller(std::atomic<std::int64_t>& pending);
    static void executor(void* self);
    void thread();

    std::int64_t reconnectTime_ = 0; // guarded by getMutex()
    pthread_t thread_{};
    std::atomic<bool> stop_{false};
    zanto::tiny::ZEvent event_;
    vpncmgr::Logs* logs_;
    WorkerTarget* engine_;
    // The caller of the status changes waiting to be sent, kNothingPending when none waits.
    static constexpr std::int64_t kNothingPending = INT64_MAX;
    std::atomic<std::int64_t> statusPending_{kNothingPending};
    // The same for statuses owed to controllers.
    std::atomic<std::int64_t> owedPending_{kNothingPending};
    std::atomic<std::int64_t> waker_{INT64_MIN}; // the caller of the last signal (CallerScope)
    bool reconnectPending_ = false; // guarded by getMutex()
    bool retryTaken_ = false;       // guarded by getMutex(): taken, reconnect() not yet claimed it
    std::int64_t requestLimit_ = 0; // guarded by getMutex()
    bool requestLimitPending_ = false; // guarded by getMutex()
};
