// Case-insensitive comparisons of texts (ASCII folding unless a locale is given).
#pragma once

#include <locale>
#include <string>

namespace zanto::utils {

namespace detail {
// The locale whose tolower folds both sides of a comparison.
struct Locale {
    std::locale locale;
};
} // namespace detail

// True when text ends with suffix, ignoring letter case.
bool iEndsWith(const std::string& text, const std::string& suffix);
// Three-way comparison ignoring case: the difference of the first differing folded characters
// (as signed 8-bit values), else 1 / -1 when one text is longer, else 0.
int iCompare(const std::string& a, const std::string& b);
int iCompare(const std::string& a, const std::string& b, const detail::Locale& locale);

} // namespace zanto::utils
