/*
 * Stores a span as one signed 64-bit second count, with INT64_MIN reserved as null. The count and
 * component accessors return 0 for null, and the binary operators yield null when either operand
 * is null or the result overflows. toIsoString builds text from the component magnitudes and
 * isNegative, and fromIsoString reads a sign, P, then digit runs each closed by a unit letter.
 */
#include "timezone/time_span.h"

#include <cstdio>
#include <cstdlib>

namespace zanto::timezone {

// Default-constructed, so its count is nullCount and it compares equal to every null span.
const ZTimeSpan ZTimeSpan::null;

namespace {

constexpr int64_t secondsPerDay = 86400;
constexpr int64_t largestTotal = 2147483647; // what the duration reader accepts

int64_t magnitude(int64_t v)
{
    // Callers pass only quotients or remainders of a non-null count, so v is never INT64_MIN and
    // the negation cannot overflow.
    return v < 0 ? -v : v;
}

} // namespace

ZTimeSpan::ZTimeSpan(int days, int hours, int minutes, int seconds, bool negative)
    // At most about 1.9e14 in magnitude: no 64-bit overflow.
    : count_(int64_t(days) * secondsPerDay + int64_t(hours) * 3600 + int64_t(minutes) * 60 + seconds)
{
    if (negative) count_ = -count_;
}

ZTimeSpan ZTimeSpan::fromSecondCount(int64_t seconds)
{
    return ZTimeSpan(seconds);
}

int32_t ZTimeSpan::toSecondCount() const
{
    return isNull() ? 0 : static_cast<int32_t>(count_);
}

int64_t ZTimeSpan::toSecondCount64() const
{
    return isNull() ? 0 : count_;
}

int ZTimeSpan::getDays() const
{
    // Division truncates toward zero and the remainder keeps the count's sign, so each component
    // of a negative span comes out negated and magnitude drops that sign. For -90061: days -1,
    // -3661/3600 gives -1 hour, -61/60 gives -1 minute, -1 second, so 1, 1, 1, 1.
    return isNull() ? 0 : static_cast<int>(magnitude(count_ / secondsPerDay));
}

int ZTimeSpan::getHours() const
{
    return isNull() ? 0 : static_cast<int>(magnitude(count_ % secondsPerDay / 3600));
}

int ZTimeSpan::getMinutes() const
{
    return isNull() ? 0 : static_cast<int>(magnitude(count_ % 3600 / 60));
}

int ZTimeSpan::getSeconds() const
{
    return isNull() ? 0 : static_cast<int>(magnitude(count_ % 60));
}

ZTimeSpan& ZTimeSpan::operator+=(const ZTimeSpan& other)
{
    if (!isNull() && !other.isNull()) {
        int64_t sum;
        count_ = __builtin_add_overflow(count_, other.count_, &sum) ? nullCount : sum;
    }
    return *this;
}

ZTimeSpan& ZTimeSpan::operator-=(const ZTimeSpan& other)
{
    if (!isNull() && !other.isNull()) {
        int64_t difference;
        count_ = __builtin_sub_overflow(count_, other.count_, &difference) ? nullCount : difference;
    }
    return *this;
}

ZTimeSpan ZTimeSpan::operator+(const ZTimeSpan& other) const
{
    // Checked here because += leaves its left side unchanged when other is null, which would
    // return this span instead of null.
    if (isNull() || other.isNull()) return ZTimeSpan();
    ZTimeSpan result(*this);
    return result += other;
}

ZTimeSpan ZTimeSpan::operator-(const ZTimeSpan& other) const
{
    if (isNull() || other.isNull()) return ZTimeSpan();
    ZTimeSpan result(*this);
    return result -= other;
}

std::string ZTimeSpan::toIsoString() const
{
    const int64_t count = toSecondCount64();
    // Kept 64-bit instead of calling getDays, which narrows to int.
    const int64_t days = magnitude(count / secondsPerDay);
    const int hours = getHours();
    const int minutes = getMinutes();
    const int seconds = getSeconds();

    std::string text = isNegative() ? "-P" : "P";
    char part[32];
    if (days != 0) {
        std::snprintf(part, sizeof part, "%lldD", static_cast<long long>(days));
        text += part;
    }
    // With zero days the T part is always written, so a zero or null span gives PT00S; minutes
    // follow any hour, so 3600 gives PT01H00M.
    if (hours != 0 || minutes != 0 || seconds != 0 || days == 0) {
        text += 'T';
        if (hours != 0) {
            std::snprintf(part, sizeof part, "%02dH", hours);
            text += part;
        }
        if (hours != 0 || minutes != 0) {
            std::snprintf(part, sizeof part, "%02dM", minutes);
            text += part;
        }
        if (seconds != 0 || (hours == 0 && days == 0 && minutes == 0)) {
            std::snprintf(part, sizeof part, "%02dS", seconds);
            text += part;
        }
    }
    return text;
}

ZTimeSpan ZTimeSpan::fromIsoString(std::string_view text)
{
    size_t pos = 0;
    int64_t sign = 1;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        if (text[pos] == '-') sign = -1;
        ++pos;
    }
    if (pos >= text.size() || text[pos] != 'P') return ZTimeSpan();
    ++pos;

    // Each number saturates just above what any unit can accept, and the total is checked
    // after every unit, so nothing overflows.
    constexpr int64_t numberCap = largestTotal + 1;
    int64_t total = 0;
    int64_t number = 0;
    for (; pos < text.size(); ++pos) {
        const char c = text[pos];
        if (c >= '0' && c <= '9') {
            number = number * 10 + (c - '0');
            if (number > numberCap) number = numberCap;
            continue;
        }
        int64_t unit = 0;
        switch (c) {
        case 'W':
            unit = 7 * secondsPerDay;
            break;
        case 'D':
            unit = secondsPerDay;
            break;
        case 'H':
            unit = 3600;
            break;
        case 'M':
            unit = 60;
            break;
        case 'S':
            unit = 1;
            break;
        // Any other character, such as T, Y or a second sign, has unit zero and drops the number
        // before it, so P1Y reads as zero, not null.
        default:
            break;
        }
        // number is at most 2^31 and unit at most 604800, and total was within largestTotal, so
        // this sum fits; total never goes negative, so only the upper bound is checked.
        total += number * unit;
        if (total > largestTotal) return ZTimeSpan();
        number = 0;
    }
    // Digits with no unit letter after them are ignored.
    return ZTimeSpan(sign * total);
}

} // namespace zanto::timezone
