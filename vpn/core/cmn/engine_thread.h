// The life of one engine thread ("vpncore::reader", "vpncore::receiver", "vpncore::timer"):
// started under its name, asked to stop, joined once, with the debug and error lines its owner
// writes about it. The thread's loop polls stopRequested(); the owner's wake-up (cancel a read,
// signal an event) runs between raising the flag and the join, so that a thread blocked in a
// wait sees the flag at once.
#pragma once

#include <pthread.h>

#include <atomic>
#include <string>

namespace vpncore {

class EngineThread {
public:
    // owner: the class named in the log lines; role: "reader", "receiver" or "timer".
    EngineThread(const char* owner, const char* role);
    // The owner stops the thread before the members the thread uses are gone.
    ~EngineThread() = default;
    EngineThread(const EngineThread&) = delete;
    EngineThread& operator=(const EngineThread&) = delete;

    // Runs body(arg) on the thread "vpncore::<role>"; false, after error line 7506, when the
    // thread cannot be made.
    bool start(void (*body)(void*), void* arg);

    // Raises the stop flag, calls wake() and joins the thread; nothing when it is not running.
    template <class Wake> void stop(Wake&& wake)
    {
        if (!running_) return;
        stop_ = true;
        wake();
        join();
    }

    bool stopRequested() const { return stop_; }
    bool running() const { return running_; }

private:
    void join();

    const char* owner_;
    const char* role_;
    std::string name_;
    std::atomic<bool> stop_{false};
    pthread_t handle_{};
    bool running_ = false; // touched by the owning thread only
};

} // namespace vpncore
