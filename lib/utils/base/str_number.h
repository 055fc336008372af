// Decimal parsing and radix formatting of 64-bit numbers, and 64-bit byte swaps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zanto::utils {

// Leading white space, an optional sign, then decimal digits. Values beyond 64 bits wrap.
long long atoi64(const char* s);

// Digits of value taken as unsigned 64-bit in radix 2-36 (lower-case letters); terminated.
// buf must hold 65 bytes. Returns buf.
char* i64toa(long long value, char* buf, int radix);
// -1 for size 0; otherwise the number of digits stored (the least significant ones
// when the buffer is too small).
int i64toan(unsigned long long value, char* buf, size_t size, int radix);

std::string toOctal(unsigned v);

// out = decimal digits of v; true on success.
template <class T> bool toString(const T& v, std::string& out)
{
    out = std::to_string(v);
    return true;
}

// Host order is little-endian here: both reverse the bytes.
inline uint64_t hton64(uint64_t v)
{
    return __builtin_bswap64(v);
}
inline uint64_t ntoh64(uint64_t v)
{
    return __builtin_bswap64(v);
}

} // namespace zanto::utils
