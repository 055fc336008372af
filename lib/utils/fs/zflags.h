// A set of bits of one enumeration, held in an int, so that a function can take a
// combination of options without accepting any integer.
#pragma once

namespace zanto::utils {

template <typename Enum> class ZFlags {
public:
    constexpr ZFlags() = default;
    constexpr ZFlags(Enum flag) : bits_(static_cast<int>(flag)) {}
    constexpr explicit ZFlags(int bits) : bits_(bits) {}

    constexpr bool has(Enum flag) const { return (bits_ & static_cast<int>(flag)) != 0; }
    constexpr int value() const { return bits_; }

    constexpr ZFlags operator|(ZFlags other) const { return ZFlags(bits_ | other.bits_); }
    constexpr ZFlags& operator|=(ZFlags other)
    {
        bits_ |= other.bits_;
        return *this;
    }

private:
    int bits_ = 0;
};

} // namespace zanto::utils
