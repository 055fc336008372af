// Bounded printf into caller buffers, appending printf into strings, and the
// small fixed text forms (sizes, durations, dotted addresses) used in logs.
// C-string forms never allocate and always leave a terminated buffer.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

namespace zanto::utils {

// size is the buffer's whole size including the terminator. Returns the stored
// length: size - 1 when the text did not fit (capped at 0x7ffffffe).
int vsnprintfx(char* buf, size_t size, const char* fmt, va_list args) __attribute__((format(printf, 3, 0)));
int snprintfx(char* buf, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// Formats after the text already in buf; returns the whole stored length.
int snprintfadd(char* buf, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// Append the formatted text to s; s keeps what it held. Nothing is appended
// when memory runs out or the format itself fails.
void sprintf(std::string& s, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void sprintfadd(std::string& s, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void vsprintfadd(std::string& s, const char* fmt, va_list args) __attribute__((format(printf, 2, 0)));

// "123 B", "4.00 kB", "1.00 MB", "2.50 GB"; negative values get a leading "-".
int strSize(char* buf, size_t size, long long bytes);

// "hh:mm:ss" below one day, else "N day[s] hh:mm:ss". buf must hold 32 bytes.
int strSecond(unsigned seconds, char* buf);

// "a.b.c.d" of the address's bytes in memory order (network order prints as usual).
// buf must hold 16 bytes; stripport's 22 bytes. The port is taken in network order.
char* strip(char* buf, unsigned address);
char* stripport(char* buf, unsigned address, unsigned short port);

} // namespace zanto::utils
