// Time bounds of tests on a slower build or machine. A bound about speed (a stop ends within a
// second, a flood delays a send by less than this) is written for a plain build on a loaded
// machine and stretched here; a bound about order or correctness (a wait lasts at least its time,
// a time-out that must not have fired yet) is never stretched.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace zt::test {

// The environment variable that stretches every bound on speed further (a slow machine).
constexpr char kSlowdownVariable[] = "ZT_TEST_SLOWDOWN";

// How much longer than a plain build's a bound on speed may be in this run: the build's own
// factor (the slowdown of its sanitizer) times ZT_TEST_SLOWDOWN when that is set.
double slowdownFactor();
// A bound on speed stretched by slowdownFactor(), rounded up to whole milliseconds.
std::chrono::milliseconds scaled(std::chrono::milliseconds bound);

// ZT_TEST_SLOWDOWN's value: nullopt when unset or empty, else the number, or an error text when the value
// is not a number above 0 (test_main refuses to run then).
struct SlowdownSetting {
    std::optional<double> factor;
    std::string error;
};
SlowdownSetting slowdownSetting();

}  // namespace zt::test
