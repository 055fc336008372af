/*
 * Implements the text helpers: name splitting at "." or "@", an equality that treats every digit
 * run alike, and C-library case, time-zone and hex-digit conversions.
 */
#include "core/cmn/text.h"

#include <cctype>
#include <ctime>
#include <utility>
#include <vector>

namespace cmn {

void fqdn2hostname(const std::string& fqdn, std::string& host)
{
    // With no "." find returns npos, and substr then takes the whole text.
    host = fqdn.substr(0, fqdn.find('.'));
}

void splitFQUN(const std::string& name, std::string& user, std::string& domain)
{
    std::size_t at = name.find('@');
    if (at == std::string::npos) {
        user = name;
        domain.clear();
        return;
    }
    user = name.substr(0, at);
    // Later "@" signs stay in the domain.
    domain = name.substr(at + 1);
}

namespace {

// The text split into digit runs (marked true, their digits dropped) and the texts between.
std::vector<std::pair<bool, std::string>> segments(const std::string& text)
{
    std::vector<std::pair<bool, std::string>> out;
    // Example: "a1b2" gives (false,"a"), (true,""), (false,"b"), (true,""), so "a33b4" yields the
    // same list.
    for (std::size_t i = 0; i < text.size();) {
        bool digits = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
        std::size_t j = i;
        while (j < text.size() && (std::isdigit(static_cast<unsigned char>(text[j])) != 0) == digits)
            ++j;
        out.emplace_back(digits, digits ? std::string() : text.substr(i, j - i));
        i = j;
    }
    return out;
}

} // namespace

bool numberInsensitiveStrcmp(const std::string& a, const std::string& b)
{
    // Vector equality also needs the same number of runs, so "en0" and "en" differ.
    return segments(a) == segments(b);
}

} // namespace cmn

void stringToLower(std::string& text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

long getTimeZone()
{
    // tzset reloads the zone from the environment before timezone is read.
    tzset();
    return timezone;
}

unsigned char hex_to_char(char c)
{
    if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
    if (c >= 'A' && c <= 'F') return static_cast<unsigned char>(c - 'A' + 10);
    // 'a'-'f' land on 10-15; other characters are not refused.
    return static_cast<unsigned char>(c - 87);
}
