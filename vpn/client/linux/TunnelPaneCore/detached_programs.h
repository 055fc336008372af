// Programs started in a session of their own and not waited for: the desktop programs' launcher
// and the browser opener. Each start gets a small thread that waits for the program, so a
// program that ends is reaped at once (never left a zombie while ours runs on); the thread
// outlives the set when the program does. When no thread can be made, the program is reaped
// without blocking at the next start (or by waitForAll): the caller, often the window's thread,
// never waits for it.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tunnelpane {

class DetachedPrograms {
public:
    // Runs `wait` on a thread of its own; false when no thread could be made.
    using WaiterStarter = std::function<bool(std::function<void()> wait)>;
    // A detached std::thread for each waiter (tests pass a starter that fails).
    static bool startWaiterThread(std::function<void()> wait);

    explicit DetachedPrograms(WaiterStarter startWaiter = startWaiterThread);
    ~DetachedPrograms();
    DetachedPrograms(const DetachedPrograms&) = delete;
    DetachedPrograms& operator=(const DetachedPrograms&) = delete;

    // Starts arguments[0] with these arguments, SIGPIPE at its default; 0, or the errno of the
    // failed start. Never waits for a program.
    int start(std::vector<std::string> arguments);
    // Waits until every program started so far has ended.
    void waitForAll();

private:
    // Shared with the waiting threads, which may outlive the set.
    struct Running {
        std::mutex lock;
        std::condition_variable ended; // a program was reaped, or one without a thread started
        size_t count = 0; // started and not yet reaped
        // Programs no thread waits for, since none could be made.
        std::vector<pid_t> unwaited;
    };

    // Reaps the programs without a thread that have ended, without blocking.
    void reapEnded();

    WaiterStarter startWaiter_;
    std::shared_ptr<Running> running_;
};

} // namespace tunnelpane
