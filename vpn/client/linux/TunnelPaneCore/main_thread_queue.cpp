/*
 * A mutex-guarded deque of tasks: post appends one and wakes a single waiter, while runPending
 * swaps the whole deque out under the lock and runs the tasks with the lock released. A task may
 * therefore post again without deadlock, and what it posts waits for the next run.
 */
#include "client/linux/TunnelPaneCore/main_thread_queue.h"

namespace tunnelpane {

void HeadlessMainThreadQueue::post(std::function<void()> task)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    posted_.notify_one();
}

int HeadlessMainThreadQueue::runPending()
{
    std::deque<std::function<void()>> tasks;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        tasks.swap(tasks_);
    }
    for (auto& task : tasks)
        task();
    return static_cast<int>(tasks.size());
}

bool HeadlessMainThreadQueue::runFor(std::chrono::milliseconds timeout)
{
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate guards against spurious wakeups; the lock is released before runPending,
        // which takes it again.
        if (!posted_.wait_for(lock, timeout, [this] { return !tasks_.empty(); })) return false;
    }
    runPending();
    return true;
}

} // namespace tunnelpane
