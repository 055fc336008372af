/*
 * Edits text in std::string values and in caller-owned C buffers: trimming, in-place character
 * changes, extraction and removal of spans between two delimiter characters, in-place pattern
 * replacement limited by a buffer size, and token reading. The C-string functions write only
 * within the size they are given and report lack of room by returning null or false. strEnum and
 * strEnum2 advance a caller-held cursor, so repeated calls walk the text token by token.
 */
#include "utils/base/str_edit.h"

#include <cctype>
#include <cstring>

namespace zanto::utils {

namespace {

const char* const defaultTrimSet = " \r\n\t";

} // namespace

std::string trim(const std::string& s, const char* chars)
{
    const char* set = chars ? chars : defaultTrimSet;
    size_t first = s.find_first_not_of(set);
    // No character outside the set, which includes the empty string, so the result is empty.
    if (first == std::string::npos) return std::string();
    size_t last = s.find_last_not_of(set);
    return s.substr(first, last - first + 1);
}

std::string trimRight(const std::string& s, const char* chars)
{
    const char* set = chars ? chars : defaultTrimSet;
    size_t last = s.find_last_not_of(set);
    if (last == std::string::npos) return std::string();
    return s.substr(0, last + 1);
}

void strip_crlf(char* s)
{
    size_t n = strlen(s);
    // Cast to unsigned char because isspace is undefined for negative values other than EOF.
    while (n > 0 && isspace(static_cast<unsigned char>(s[n - 1])))
        --n;
    s[n] = '\0';
}

bool z_strlwr(char* s)
{
    for (; *s; ++s)
        *s = static_cast<char>(tolower(static_cast<unsigned char>(*s)));
    return false;
}

char* strncpys(char* dst, const char* src, size_t n)
{
    // A zero size leaves dst untouched; otherwise at most n - 1 characters survive: "abcdef" with
    // n 4 gives "abc".
    if (n == 0) return nullptr;
    strncpy(dst, src, n);
    // strncpy leaves dst unterminated when src has n or more characters.
    dst[n - 1] = '\0';
    return dst;
}

int strreplchr(char* s, char from, char to)
{
    int count = 0;
    for (; *s; ++s) {
        if (*s == from) {
            *s = to;
            ++count;
        }
    }
    return count;
}

char* z_strtok_r(char* s, const char* delims, char** state)
{
    return strtok_r(s, delims, state);
}

namespace {

// Locates the text between the first `open` and the next `close`; false when either is missing.
bool findEnclosed(const char* src, char open, char close, const char** begin, size_t* length)
{
    const char* o = strchr(src, open);
    // strchr also finds the terminator when asked for '\0', so a null delimiter has to be rejected
    // explicitly.
    if (o == nullptr || open == '\0') return false;
    const char* c = strchr(o + 1, close);
    if (c == nullptr || close == '\0') return false;
    *begin = o + 1;
    *length = static_cast<size_t>(c - (o + 1));
    return true;
}

} // namespace

char* strextr(char* dst, const char* src, size_t size, char open, char close)
{
    // dst is emptied first so every failure leaves an empty string; with size 0 it is never
    // written and the size check below always fails.
    if (size > 0) dst[0] = '\0';
    const char* begin;
    size_t length;
    if (!findEnclosed(src, open, close, &begin, &length)) return nullptr;
    // Requires one byte beyond text and terminator: size 8 takes "123456" and rejects "1234567".
    if (length + 2 > size) return nullptr;
    memcpy(dst, begin, length);
    dst[length] = '\0';
    return dst;
}

bool strgetstr(const char* src, char open, char close, char* dst, size_t size)
{
    if (size == 0) return false;
    return strextr(dst, src, size, open, close) != nullptr;
}

void strremovestr(char* s, char open, char close)
{
    for (;;) {
        char* o = strchr(s, open);
        if (o == nullptr || open == '\0') return;
        char* c = strchr(o + 1, close);
        if (c == nullptr || close == '\0') return;
        // Shifts the tail after close, terminator included, down onto open; the next pass searches
        // again from the start, so "a[1]b[22]c[3" ends as "abc[3".
        memmove(o, c + 1, strlen(c + 1) + 1);
    }
}

bool strreplstr(char* s, size_t size, const char* pattern, const char* replacement)
{
    size_t patternLength = strlen(pattern);
    if (patternLength == 0) return true; // nothing to look for
    size_t replacementLength = strlen(replacement);
    size_t length = strlen(s);
    char* hit = strstr(s, pattern);
    while (hit != nullptr) {
        // Only a longer replacement can grow the text. For "aaa" in 6 bytes with "a" to "bb",
        // lengths go 3, 4, 5, and the third replacement would need 7 bytes, so "bbbba" stays.
        if (replacementLength > patternLength && length - patternLength + replacementLength + 1 > size)
            return false;
        char* tail = hit + patternLength;
        memmove(hit + replacementLength, tail, strlen(tail) + 1);
        memcpy(hit, replacement, replacementLength);
        length = length - patternLength + replacementLength;
        // Searching after the inserted text keeps a replacement that contains the pattern from
        // being matched again.
        hit = strstr(hit + replacementLength, pattern);
    }
    return true;
}

bool strEnum(char** cursor, const char* delims, char* dst, size_t size)
{
    if (size > 0) dst[0] = '\0';
    char* p = *cursor;
    // Testing *p first matters, since strchr would report the terminator as a delimiter.
    while (*p && strchr(delims, *p))
        ++p;
    if (*p == '\0') {
        *cursor = p;
        return false;
    }
    char* start = p;
    while (*p && !strchr(delims, *p))
        ++p;
    *cursor = p;
    size_t length = static_cast<size_t>(p - start);
    // An oversize token still moves the cursor past itself with dst left empty, so the next call
    // reads the following token; this false looks the same as reaching the end.
    if (length >= size) return false;
    memcpy(dst, start, length);
    dst[length] = '\0';
    return true;
}

bool strEnum2(char** cursor, const char* delims, char open, char close, char* dst, size_t size)
{
    char* p = *cursor;
    while (*p && strchr(delims, *p))
        ++p;
    *cursor = p;
    if (*p == '\0') return false;
    char* start = p;
    bool quoted = false;
    for (; *p; ++p) {
        if (quoted) {
            // Inside a quote only close ends it, so open and close may be the same character; an
            // unclosed quote takes the rest of the text.
            if (*p == close) quoted = false;
        } else if (*p == open) {
            quoted = true;
        } else if (strchr(delims, *p)) {
            break;
        }
    }
    *cursor = p;
    size_t length = static_cast<size_t>(p - start);
    // Also taken for size 0, since a token has at least one character; dst is then never written.
    if (length >= size) {
        if (size > 0) dst[0] = '\0';
        return false;
    }
    memcpy(dst, start, length);
    dst[length] = '\0';
    return true;
}

std::vector<std::string> tokenise(const std::string& s, const char* delims)
{
    std::vector<std::string> parts;
    if (s.empty()) return parts;
    size_t start = 0;
    for (;;) {
        size_t end = s.find_first_of(delims, start);
        if (end == std::string::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, end - start));
        // Each delimiter character ends one part, so "a,,b," gives "a", "", "b" and "".
        start = end + 1;
    }
}

int replace(const std::string& src, const std::string& pattern, const std::string& replacement,
            std::string& out)
{
    out.clear();
    if (pattern.empty()) {
        out = src;
        return 0;
    }
    int count = 0;
    size_t start = 0;
    // Resuming after the whole match keeps hits non-overlapping: "aaaa" with "aa" gives two.
    for (size_t hit; (hit = src.find(pattern, start)) != std::string::npos; start = hit + pattern.size()) {
        out.append(src, start, hit - start);
        out += replacement;
        ++count;
    }
    out.append(src, start, std::string::npos);
    return count;
}

} // namespace zanto::utils
