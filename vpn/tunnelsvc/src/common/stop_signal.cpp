#include "stop_signal.h"

#include <cstdint>
#include <sys/eventfd.h>
#include <unistd.h>

namespace vpn {

StopSignal::StopSignal() : event_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void StopSignal::request()
{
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

} // namespace vpn
