/*
 * Compares texts ignoring letter case by folding each character before comparing. Both iCompare
 * overloads share one loop and differ only in the folding function: ASCII-only, or the given
 * locale's tolower. iEndsWith uses the ASCII rule.
 */
#include "ssl/icase_text.h"

#include <cstdint>

namespace zanto::utils {

namespace {

char asciiLower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

template <typename Fold> int compareFolded(const std::string& a, const std::string& b, Fold fold)
{
    const size_t common = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < common; ++i) {
        const char x = fold(a[i]);
        const char y = fold(b[i]);
        // Example: "b" against "A" folds to 'b' and 'a' and returns 1; the int8_t casts make a
        // byte above 127 negative, so such a byte sorts before ASCII letters.
        if (x != y) return static_cast<int8_t>(static_cast<int8_t>(x) - static_cast<int8_t>(y));
    }
    if (a.size() == b.size()) return 0;
    return a.size() > b.size() ? 1 : -1;
}

} // namespace

bool iEndsWith(const std::string& text, const std::string& suffix)
{
    if (text.size() < suffix.size()) return false;
    // Only the tail as long as suffix is compared, so an empty suffix always matches.
    return iCompare(text.substr(text.size() - suffix.size()), suffix) == 0;
}

int iCompare(const std::string& a, const std::string& b)
{
    return compareFolded(a, b, asciiLower);
}

int iCompare(const std::string& a, const std::string& b, const detail::Locale& locale)
{
    return compareFolded(a, b, [&](char c) { return std::tolower(c, locale.locale); });
}

} // namespace zanto::utils
