// How statuses reach a window class: posted to its main thread, never awaited. The desktop
// programs post into their toolkit's event loop; HeadlessMainThreadQueue runs posted tasks when
// its owner asks (tests, command-line programs).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace tunnelpane {

class MainThreadQueue {
public:
    virtual ~MainThreadQueue() = default;
    // Queues the task for the main thread and returns at once.
    virtual void post(std::function<void()> task) = 0;
};

class HeadlessMainThreadQueue : public MainThreadQueue {
public:
    void post(std::function<void()> task) override;
    // Runs the tasks queued so far; their number.
    int runPending();
    // Waits up to timeout for a task, then runs every queued one; false when none came.
    bool runFor(std::chrono::milliseconds timeout);

private:
    std::mutex mutex_;
    std::condition_variable posted_;
    std::deque<std::function<void()>> tasks_;
};

} // namespace tunnelpane
