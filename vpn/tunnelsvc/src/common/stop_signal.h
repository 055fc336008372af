// A stop request that a thread blocked in poll sees at once: a flag, and an eventfd that becomes
// readable when the flag is set. Waits poll the descriptor beside what they wait for; when no
// eventfd could be made, fd() is -1 (poll skips it) and only the flag tells.
// waitUnlessStopped is that wait for a few descriptors, bounded by its caller's deadline, and
// sleepUnlessStopped a pause that a stop cuts short.
#pragma once

#include "utils/sys/unique_fd.h"

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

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

// How a wait beside a stop ended.
enum class WaitEnd { Ready, Stopped, TimedOut, Failed };

// Polls the entries (at most kMaxWaitEntries) beside the stop's eventfd until an entry shows an
// event (Ready; their revents tell which), a stop or the end of the time left. A stop wins over
// a ready entry, so a peer that always has a byte ready cannot hide it. msLeft gives the
// milliseconds left (nullopt: no limit); it and the flag are looked at again at least every
// periodMs, which bounds the wait without an eventfd and ends it on a clock that tests move on.
inline constexpr std::size_t kMaxWaitEntries = 3;
WaitEnd waitUnlessStopped(std::span<pollfd> entries, const StopSignal& stop, int periodMs,
                          const std::function<std::optional<std::int64_t>()>& msLeft);

// Sleeps for span of real time, or until a stop: false when stopped.
bool sleepUnlessStopped(const StopSignal& stop, std::chrono::milliseconds span);

} // namespace vpn
