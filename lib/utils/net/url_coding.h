// Percent-encoding and -decoding of URL texts, including the "%uXXXX" escapes
// that browsers produce for characters beyond ASCII.
#pragma once

#include <cstddef>
#include <string>

namespace zanto::utils {

inline constexpr unsigned long long dufNoFlags = 0;
inline constexpr unsigned long long dufPlusToSpace = 1; // decode "+" as a space

// True when the input did not end inside an escape. Malformed escapes still yield a byte.
bool decodeUrlEx(const std::string& in, std::string& out, unsigned long long flags);
bool decodeUrl(const std::string& in, std::string& out);
// Copies at most outSize - 1 decoded bytes and a terminator; returns the full decoded length.
size_t urlDecodeEx(char* in, size_t inLength, char* out, size_t outSize, unsigned long long flags);
size_t urlDecode(char* in, size_t inLength, char* out, size_t outSize);

// A space becomes "%20" before the first "?" and "+" after it.
bool encodeUrl(const std::string& in, std::string& out, bool fromUtf8);
// Code points 0x80-0xFFFF become "%uXXXX"; false (with the text so far) beyond 0xFFFF
// or for a sequence cut off by the end of the input.
bool encodeUrlFromUtf8(const std::string& in, std::string& out);
// Copies at most outSize - 1 encoded bytes and a terminator; returns the full encoded length.
size_t urlEncode(const char* in, char* out, size_t outSize);

} // namespace zanto::utils
