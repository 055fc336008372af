// The engine's millisecond clock (the library's monotonic clock plus a fixed offset) and its
// conversion to and from wall-clock seconds.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>

namespace cmn {

// Added to every reading; 0 unless a host moves it.
extern std::atomic<std::uint64_t> ms64Offset;

std::uint64_t getMs64();
// getMs64() with the current millisecond rounded up: the start of a time-out, so that it lasts
// its whole length on the readings (zanto::tiny::getMs64RoundedUp).
std::uint64_t getMs64RoundedUp();
// Wall-clock seconds of an instant on getMs64(); instants in the past give now.
time_t getMs64AsPermanent(std::uint64_t ms);
// The instant on getMs64() of wall-clock seconds; the past gives the current reading.
std::uint64_t getMs64FromPermanent(time_t seconds);

} // namespace cmn
