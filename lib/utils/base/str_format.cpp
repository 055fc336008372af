/*
 * Formats text into caller buffers without writing past them and into growing std::string values,
 * plus fixed log forms for byte counts, durations and IPv4 addresses. vsnprintfx is the bounded
 * core: snprintfx wraps it and snprintfadd points it at the free tail of a buffer. vsprintfadd
 * instead retries vsnprintf in a vector until the text fits and only then appends.
 */
#include "utils/base/str_format.h"

#include <arpa/inet.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

namespace zanto::utils {

namespace {

// The stored length when a text was cut at the end of a buffer of this size.
int truncatedLength(size_t size)
{
    // Keeps the reported length representable as int; callers reach this only with size >= 2.
    return size > 0x7fffffffu ? 0x7ffffffe : static_cast<int>(size - 1);
}

} // namespace

int vsnprintfx(char* buf, size_t size, const char* fmt, va_list args)
{
    if (buf == nullptr || size == 0) return 0;
    if (size == 1) {
        buf[0] = '\0';
        return 0;
    }
    int n = vsnprintf(buf, size, fmt, args);
    // Truncation and format failure are handled alike: the last byte becomes the terminator and
    // size - 1 is reported, not the length vsnprintf wanted.
    if (n < 0 || static_cast<size_t>(n) >= size) {
        buf[size - 1] = '\0';
        return truncatedLength(size);
    }
    return n;
}

int snprintfx(char* buf, size_t size, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int n = vsnprintfx(buf, size, fmt, args);
    va_end(args);
    return n;
}

int snprintfadd(char* buf, size_t size, const char* fmt, ...)
{
    if (buf == nullptr || size == 0) return 0;
    if (size == 1) {
        buf[0] = '\0';
        return 0;
    }
    // Never look for the end of the existing text past the buffer.
    size_t used = strnlen(buf, size);
    // No terminator within size bytes: the last byte is overwritten, so 4 bytes of "zzzz" become
    // "zzz" and 3 is returned.
    if (used == size) {
        buf[size - 1] = '\0';
        return truncatedLength(size);
    }
    va_list args;
    va_start(args, fmt);
    int added = vsnprintfx(buf + used, size - used, fmt, args);
    va_end(args);
    // added is never negative. For "abc" in 8 bytes plus "%d" of 12345, 5 bytes remain, "1234" is
    // stored and 3 + 4 = 7 is returned.
    unsigned long long total = static_cast<unsigned long long>(used) + static_cast<unsigned>(added);
    return total > 0x7fffffffu ? 0x7fffffff : static_cast<int>(total);
}

void vsprintfadd(std::string& s, const char* fmt, va_list args)
{
    try {
        std::vector<char> buf(4096);
        for (;;) {
            va_list copy;
            // vsnprintf consumes the va_list, so each attempt works on a fresh copy.
            va_copy(copy, args);
            int n = vsnprintf(buf.data(), buf.size(), fmt, copy);
            va_end(copy);
            // A failing format does not get better with a bigger buffer.
            if (n < 0) return;
            if (static_cast<size_t>(n) < buf.size()) {
                s.append(buf.data(), static_cast<size_t>(n));
                return;
            }
            // n excludes the terminator, hence the extra byte.
            buf.resize(static_cast<size_t>(n) + 1);
        }
    } catch (const std::bad_alloc&) {
        // Nothing appended.
    } catch (const std::length_error&) {
    }
}

// Appends exactly as sprintfadd does; s is not cleared first.
void sprintf(std::string& s, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    vsprintfadd(s, fmt, args);
    va_end(args);
}

void sprintfadd(std::string& s, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    vsprintfadd(s, fmt, args);
    va_end(args);
}

int strSize(char* buf, size_t size, long long bytes)
{
    const char* sign = bytes < 0 ? "-" : "";
    unsigned long long magnitude =
        bytes < 0 ? 0ull - static_cast<unsigned long long>(bytes) : static_cast<unsigned long long>(bytes);
    // Each band's upper bound is inclusive: 4096 prints as "4096 B", 4097 as "4.00 kB", -5000 as
    // "-4.88 kB".
    if (magnitude <= 4096) return snprintfx(buf, size, "%s%u B", sign, static_cast<unsigned>(magnitude));
    if (magnitude <= 1048576ull)
        return snprintfx(buf, size, "%s%.2f kB", sign, static_cast<double>(magnitude) / 1024.0);
    if (magnitude <= 1073741824ull)
        return snprintfx(buf, size, "%s%.2f MB", sign, static_cast<double>(magnitude) / 1048576.0);
    return snprintfx(buf, size, "%s%.2f GB", sign, static_cast<double>(magnitude) / 1073741824.0);
}

int strSecond(unsigned seconds, char* buf)
{
    unsigned days = seconds / 86400;
    unsigned rest = seconds % 86400;
    // 90061 seconds gives 1 day with 3661 left, printed as 01:01:01.
    unsigned h = rest / 3600, m = rest / 60 % 60, s = rest % 60;
    if (days == 0) return std::snprintf(buf, 32, "%02u:%02u:%02u", h, m, s);
    return std::snprintf(buf, 32, "%u day%s %02u:%02u:%02u", days, days == 1 ? "" : "s", h, m, s);
}

char* strip(char* buf, unsigned address)
{
    // Reads the four bytes as stored, so a value from htonl prints in the usual dotted order on
    // any host.
    const auto* b = reinterpret_cast<const unsigned char*>(&address);
    std::snprintf(buf, 16, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return buf;
}

char* stripport(char* buf, unsigned address, unsigned short port)
{
    const auto* b = reinterpret_cast<const unsigned char*>(&address);
    // ntohs turns the network-order port back into its number; with ":65535" the text is at most
    // 21 characters.
    std::snprintf(buf, 22, "%u.%u.%u.%u:%u", b[0], b[1], b[2], b[3], static_cast<unsigned>(ntohs(port)));
    return buf;
}

} // namespace zanto::utils
