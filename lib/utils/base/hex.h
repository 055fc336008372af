// Hexadecimal conversion between bytes and lower-case digit text. Apart from
// hexToNibbleThrowing, the converters do not check their input: a character that
// is no hex digit counts as -1 (all bits set) and the byte is taken modulo 256.
#pragma once

#include <cstddef>
#include <string>

namespace zanto::utils {

extern const char nibbleToHexLowercaseTable[17]; // "0123456789abcdef"
extern const signed char hexToNibbleTable[256];  // digit values, -1 for other codes

std::string stringToHex(const std::string& s);
// One byte per pair of characters; a final odd character is ignored.
std::string hexToString(const std::string& s);

// 2n digits, no terminator; dst must hold 2n characters.
void bytesToHexesUnsafe(char* dst, const void* src, size_t n);
// 2n digits and a terminator when size >= 2n + 1; false for a null dst or size 0.
bool bytesToHexesZ(char* dst, size_t size, const void* src, size_t n);
// hexLen / 2 bytes from pairs of characters.
void hexesToBytesUnsafe(void* dst, const char* hex, size_t hexLen);
bool hexesToBytes(void* dst, size_t size, const char* hex, size_t hexLen);
// Each byte as two digits joined by separator, when size >= 3n; else dst is emptied.
char* strhex(char* dst, size_t size, char separator, const void* data, size_t n);

// 0-15 for a hex digit; throws zanto::utils::Exception("Wrong hex character.") otherwise.
int hexToNibbleThrowing(char c);

} // namespace zanto::utils
