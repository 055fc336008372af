// Programs started in a session of their own and not waited for: the desktop programs' launcher
// and the browser opener. Finished ones are reaped at each start and when the set goes.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace tunnelpane {

class DetachedPrograms {
public:
    DetachedPrograms() = default;
    ~DetachedPrograms();
    DetachedPrograms(const DetachedPrograms&) = delete;
    DetachedPrograms& operator=(const DetachedPrograms&) = delete;

    // Starts arguments[0] with these arguments; 0, or the errno of the failed start.
    int start(std::vector<std::string> arguments);
    // Waits for every program started so far.
    void waitForAll();

private:
    void reapFinished();

    std::vector<pid_t> started_;
};

} // namespace tunnelpane
