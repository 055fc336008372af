// HMAC-MD5 (RFC 2104, 64-byte block) as 32 lowercase hex digits.
#pragma once

#include <string>

namespace zanto::auth {

// out needs room for 33 characters (the digits and a zero byte).
void hmac_md5(char* out, const char* text, unsigned long textLength, const char* key,
              unsigned long keyLength);

// True when the two texts have equal length and bytes; the time taken depends only on the length.
bool sameSecret(const std::string& a, const std::string& b);

} // namespace zanto::auth
