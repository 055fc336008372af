/*
 * Adds the shared ms64Offset to the library's millisecond readings. It converts between those
 * readings and wall-clock seconds by reading both clocks now and shifting by the difference.
 */
#include "core/cmn/clock.h"

#include "utils/thread/zclock.h"

namespace cmn {

std::atomic<std::uint64_t> ms64Offset{0};

std::uint64_t getMs64()
{
    return zanto::tiny::getMs64() + ms64Offset.load(std::memory_order_relaxed);
}

std::uint64_t getMs64RoundedUp()
{
    return zanto::tiny::getMs64RoundedUp() + ms64Offset.load(std::memory_order_relaxed);
}

time_t getMs64AsPermanent(std::uint64_t ms)
{
    const time_t now = time(nullptr);
    const std::uint64_t current = getMs64();
    if (current > ms) return now;
    // Whole seconds, truncated: 1999 ms ahead gives now + 1.
    return now + static_cast<time_t>((ms - current) / 1000);
}

std::uint64_t getMs64FromPermanent(time_t seconds)
{
    const time_t now = time(nullptr);
    const std::uint64_t current = getMs64();
    // A failed time() returns -1, and the reading is then returned unshifted.
    if (now == static_cast<time_t>(-1) || now >= seconds) return current;
    return current + static_cast<std::uint64_t>(seconds - now) * 1000;
}

} // namespace cmn
