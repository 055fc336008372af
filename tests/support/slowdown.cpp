/*
 * Parses the slowdown variable, accepting only text that is wholly a finite number above 0, and
 * multiplies the build's sanitizer factor by it. scaled() stretches a bound by that product,
 * rounding up: 3 ms at 1.5 gives 5 ms.
 */
#include "slowdown.h"

#include <cmath>
#include <cstdlib>

// The build's factor, from cmake/zt.cmake (ZT_SANITIZER_SLOWDOWN).
#ifndef ZT_SANITIZER_SLOWDOWN
#error "ZT_SANITIZER_SLOWDOWN must be defined by the build"
#endif

namespace zt::test {

SlowdownSetting slowdownSetting()
{
    const char* text = std::getenv(kSlowdownVariable);
    if (!text || *text == '\0') return {};
    char* end = nullptr;
    const double factor = std::strtod(text, &end);
    if (end == text || *end != '\0' || !std::isfinite(factor) || factor <= 0)
        return {std::nullopt, std::string(kSlowdownVariable) + "=\"" + text + "\" is not a number above 0"};
    return {factor, {}};
}

double slowdownFactor()
{
    // Computed once per process; a rejected or unset variable counts as 1 here.
    static const double factor = ZT_SANITIZER_SLOWDOWN * slowdownSetting().factor.value_or(1.0);
    return factor;
}

std::chrono::milliseconds scaled(std::chrono::milliseconds bound)
{
    return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(
        std::ceil(static_cast<double>(bound.count()) * slowdownFactor())));
}

}  // namespace zt::test
