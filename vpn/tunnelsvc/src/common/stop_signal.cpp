/*
 * Implements the stop signal on a non-blocking, close-on-exec eventfd, together with the waits
 * that poll it. request sets the flag before it writes the descriptor, and clear resets both.
 * waitUnlessStopped copies the caller's entries into a local array with the eventfd appended. It
 * polls in slices of at most periodMs and copies revents back only into the caller's entries.
 * sleepUnlessStopped is that wait with no entries, ended by a steady-clock deadline.
 */
#include "stop_signal.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <sys/eventfd.h>
#include <unistd.h>

namespace vpn {

// EFD_NONBLOCK keeps clear's read from blocking when the counter is zero.
StopSignal::StopSignal() : event_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void StopSignal::request()
{
    // The flag is set before the write, so any poll woken by the descriptor already finds
    // requested() true.
    requested_ = true;
    if (!event_.valid()) return;
    const uint64_t one = 1;
    // Only a counter at its maximum refuses the write, and that is readable already.
    [[maybe_unused]] const ssize_t written = write(event_.get(), &one, sizeof one);
}

void StopSignal::clear()
{
    requested_ = false;
    if (!event_.valid()) return;
    uint64_t count;
    // Nothing to read (EAGAIN) means nothing was requested since the last clear.
    [[maybe_unused]] const ssize_t drained = read(event_.get(), &count, sizeof count);
}

WaitEnd waitUnlessStopped(std::span<pollfd> entries, const StopSignal& stop, int periodMs,
                          const std::function<std::optional<std::int64_t>()>& msLeft)
{
    // polled has one slot beyond kMaxWaitEntries, reserved for the eventfd. Longer spans fail
    // without polling.
    if (entries.size() > kMaxWaitEntries) return WaitEnd::Failed;
    std::array<pollfd, kMaxWaitEntries + 1> polled;
    const std::size_t count = entries.size();
    for (;;) {
        // This check before every poll is the only way a stop is seen when no eventfd exists. In
        // that case the stop is noticed at the next slice, at most periodMs later.
        if (stop.requested()) return WaitEnd::Stopped;
        const std::optional<std::int64_t> left = msLeft();
        if (left && *left <= 0) return WaitEnd::TimedOut;
        // Worked example: with 250 ms left and periodMs 100, poll waits 100 ms; with 40 ms left it
        // waits 40. Because of the min, the value cast to int never exceeds periodMs.
        const int timeoutMs = left ? static_cast<int>(std::min<std::int64_t>(*left, periodMs)) : periodMs;
        std::copy(entries.begin(), entries.end(), polled.begin());
        // The stop slot is rebuilt on every pass because the previous poll wrote into its revents.
        polled[count] = {stop.fd(), POLLIN, 0};
        const int ready = ::poll(polled.data(), count + 1, timeoutMs);
        if (ready < 0) {
            // A signal that interrupts poll restarts the loop, which re-reads the flag and the
            // time left.
            if (errno == EINTR) continue;
            return WaitEnd::Failed;
        }
        // This check comes before the entries are inspected, so a stop wins even when an entry
        // became ready in the same poll.
        if (stop.requested()) return WaitEnd::Stopped;
        bool any = false;
        // Only the caller's entries receive revents. When poll times out with nothing ready, the
        // loop goes round and recomputes the time left.
        for (std::size_t i = 0; i < count; ++i) {
            entries[i].revents = polled[i].revents;
            any = any || polled[i].revents != 0;
        }
        if (any) return WaitEnd::Ready;
    }
}

bool sleepUnlessStopped(const StopSignal& stop, std::chrono::milliseconds span)
{
    using namespace std::chrono;
    const auto end = steady_clock::now() + span;
    const auto left = [end]() -> std::optional<std::int64_t> {
        // Rounding up turns 0.3 ms left into 1, not 0, so the sleep never ends before the span is
        // over. TimedOut comes only once the deadline has actually passed.
        return ceil<milliseconds>(end - steady_clock::now()).count();
    };
    // The whole span is the slice length, so one poll can run to the deadline. Every end except a
    // stop counts as a completed sleep.
    return waitUnlessStopped({}, stop, static_cast<int>(span.count()), left) != WaitEnd::Stopped;
}

} // namespace vpn
