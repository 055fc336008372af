// ZTimeSpan: a signed count of seconds with a distinguished null value, written and read as
// an ISO 8601 duration ("P1DT01H00M"). Plain value type.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zanto::timezone {

class ZTimeSpan {
public:
    static const ZTimeSpan null;

    // The null span.
    ZTimeSpan() = default;
    // days·86400 + hours·3600 + minutes·60 + seconds, negated when negative is set;
    // the components are not range-checked.
    ZTimeSpan(int days, int hours, int minutes, int seconds, bool negative);

    static ZTimeSpan fromSecondCount(int64_t seconds);

    // The count cut to 32 bits; 0 for the null span.
    int32_t toSecondCount() const;
    // The count; 0 for the null span.
    int64_t toSecondCount64() const;

    // Magnitudes of the day, hour, minute and second components; 0 for the null span.
    int getDays() const;
    int getHours() const;
    int getMinutes() const;
    int getSeconds() const;

    bool isNull() const { return count_ == nullCount; }
    bool operator!() const { return isNull(); }
    bool isNegative() const { return !isNull() && count_ < 0; }

    bool operator==(const ZTimeSpan& other) const { return count_ == other.count_; }
    bool operator!=(const ZTimeSpan& other) const { return count_ != other.count_; }

    // Adds or subtracts when both spans are non-null, else leaves this span as it was.
    // A result that does not fit in 64 bits makes this span null.
    ZTimeSpan& operator+=(const ZTimeSpan& other);
    ZTimeSpan& operator-=(const ZTimeSpan& other);
    // Null when either operand is null or the result does not fit.
    ZTimeSpan operator+(const ZTimeSpan& other) const;
    ZTimeSpan operator-(const ZTimeSpan& other) const;

    // [-]P[nD][T[nnH][nnM][nnS]]; the null span writes as PT00S.
    std::string toIsoString() const;
    // Reads [+|-]P followed by number-unit pairs (W, D, H, M = minutes, S); the null span
    // for a text without P or a total beyond ±2147483647 seconds.
    static ZTimeSpan fromIsoString(std::string_view text);

private:
    static constexpr int64_t nullCount = INT64_MIN;
    explicit ZTimeSpan(int64_t count) : count_(count) {}

    int64_t count_ = nullCount;
};

} // namespace zanto::timezone
