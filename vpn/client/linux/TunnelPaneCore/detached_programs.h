// Programs started in a session of their own and not waited for: the desktop programs' launcher
// and the browser opener. Each start gets a small thread that waits for the program, so a
// program that ends is reaped at once (never left a zombie while ours runs on); the thread
// outlives the set when the program does.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tunnelpane {

class DetachedPrograms {
public:
    DetachedPrograms();
    DetachedPrograms(const DetachedPrograms&) = delete;
    DetachedPrograms& operator=(const DetachedPrograms&) = delete;

    // Starts arguments[0] with these arguments, SIGPIPE at its default; 0, or the errno of the
    // failed start.
    int start(std::vector<std::string> arguments);
    // Waits until every program started so far has ended.
    void waitForAll();

private:
    // Shared with the waiting threads, which may outlive the set.
    struct Running {
        std::mutex lock;
        std::condition_variable ended;
        size_t count = 0;
    };
    std::shared_ptr<Running> running_;
};

} // namespace tunnelpane
