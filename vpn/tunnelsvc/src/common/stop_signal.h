// A stop request that a thread blocked in poll sees at once: a flag, and an eventfd that becomes
// readable when the flag is set. Waits poll the descriptor beside what they wait for; when no
// eventfd could be made, fd() is -1 (poll skips it) and only the flag tells.
#pragma once

#include "utils/sys/unique_fd.h"

#include <atomic>

namespace vpn {

class StopSignal {
public:
    StopSignal();
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    // Sets the flag and wakes every poll on fd().
    void request();
    // Clears the flag and the descriptor for the next use; nobody may wait meanwhile.
    void clear();
    bool requested() const { return requested_.load(); }
    int fd() const { return event_.get(); }

private:
    std::atomic<bool> requested_{false};
    zanto::utils::UniqueFd event_;
};

} // namespace vpn
