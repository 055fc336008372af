// Prefix tests and case-insensitive search. The search walks the text once with a
// Knuth-Morris-Pratt failure table; callers that search for one pattern often can
// compute the table once (kmp_compute_retarget) and free it with kmp_free_retarget.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zanto::utils {

// -1 when s is shorter than prefix, else the comparison of prefix's length (0: s begins with it).
int strbeginstr(const char* s, const char* prefix);
int stribeginstr(const char* s, const char* prefix);

// First case-insensitive occurrence of pattern, or null. strinstr looks at no more than
// the first maxChars characters of text (0: no limit).
const char* stristr(const char* text, const char* pattern);
const char* strinstr(const char* text, const char* pattern, size_t maxChars);
inline char* stristr(char* text, const char* pattern)
{
    return const_cast<char*>(stristr(static_cast<const char*>(text), pattern));
}
inline char* strinstr(char* text, const char* pattern, size_t maxChars)
{
    return const_cast<char*>(strinstr(static_cast<const char*>(text), pattern, maxChars));
}

// strlen(pattern) + 1 entries, entry 0 = -1, allocated with malloc; null when memory runs out.
int32_t* kmp_compute_retarget(const char* pattern);
int64_t* kmp_compute_retarget_x64(const char* pattern);
const char* kmp_match(const char* text, const char* pattern, size_t maxChars, const int32_t* table);
const char* kmp_match_x64(const char* text, const char* pattern, size_t maxChars, const int64_t* table);
void kmp_free_retarget(int32_t* table);
void kmp_free_retarget_x64(int64_t* table);

} // namespace zanto::utils
