// Small text helpers shared by the engine and its facade.
#pragma once

#include <string>

namespace cmn {

// host is the text before the first "."; the whole text when there is none.
void fqdn2hostname(const std::string& fqdn, std::string& host);
// Splits at the first "@": user before, domain after; without one, user is the whole name.
void splitFQUN(const std::string& name, std::string& user, std::string& domain);
// Equal when every run of decimal digits is taken as equal to any other run ("en0" ~ "en12").
bool numberInsensitiveStrcmp(const std::string& a, const std::string& b);

} // namespace cmn

// Lower-cases in place with the C library.
void stringToLower(std::string& text);
// The C library's timezone value (seconds west of UTC).
long getTimeZone();
// Value of a hexadecimal digit; any other character gives the low byte of its code minus 87.
unsigned char hex_to_char(char c);
