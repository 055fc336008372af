/*
 * Performs prefix comparison and case-insensitive substring search by Knuth-Morris-Pratt.
 * computeTable builds a malloc'd failure table and match walks the text once using it; both
 * compare characters after tolower. The kmp_ functions expose the 32- and 64-bit index versions,
 * and strinstr builds, uses and frees a 64-bit table on every call.
 */
#include "utils/base/str_search.h"

#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace zanto::utils {

namespace {

inline int folded(char c)
{
    return tolower(static_cast<unsigned char>(c));
}

template <class Index> Index* computeTable(const char* pattern)
{
    size_t length = strlen(pattern);
    auto* table = static_cast<Index*>(malloc((length + 1) * sizeof(Index)));
    if (table == nullptr) return nullptr;
    // Entry 0 is -1 so the fall-back loops end; a mismatch at pattern position 0 leaves -1, and
    // the increment then restarts at 0. For "ababC" the table is -1 0 0 1 2 0.
    table[0] = -1;
    // table[i + 1] is the longest proper border of pattern[0..i].
    Index border = -1;
    for (size_t i = 0; i < length; ++i) {
        while (border >= 0 && folded(pattern[border]) != folded(pattern[i]))
            border = table[border];
        ++border;
        table[i + 1] = border;
    }
    return table;
}

template <class Index>
const char* match(const char* text, const char* pattern, size_t maxChars, const Index* table)
{
    // An empty pattern matches at the start of text before any limit is checked.
    if (pattern[0] == '\0') return text;
    Index j = 0;
    for (size_t i = 0; text[i] != '\0'; ++i) {
        // The limit is tested before character i is used, so a match counts only if its last
        // character lies within the first maxChars; "world" ending at index 10 of "Hello World"
        // needs maxChars of at least 11.
        if (maxChars != 0 && i >= maxChars) return nullptr;
        while (j >= 0 && folded(pattern[j]) != folded(text[i]))
            j = table[j];
        ++j;
        // j is now the matched length, so the match began j - 1 characters before position i.
        if (pattern[j] == '\0') return text + i + 1 - static_cast<size_t>(j);
    }
    return nullptr;
}

} // namespace

int strbeginstr(const char* s, const char* prefix)
{
    size_t n = strlen(prefix);
    // strnlen reads at most n bytes of s, so a shorter s gives -1 without reading past its
    // terminator.
    if (strnlen(s, n) < n) return -1;
    return memcmp(s, prefix, n);
}

int stribeginstr(const char* s, const char* prefix)
{
    size_t n = strlen(prefix);
    if (strnlen(s, n) < n) return -1;
    return strncasecmp(s, prefix, n);
}

const char* stristr(const char* text, const char* pattern)
{
    return strinstr(text, pattern, 0);
}

const char* strinstr(const char* text, const char* pattern, size_t maxChars)
{
    int64_t* table = kmp_compute_retarget_x64(pattern);
    // A failed allocation reaches the caller as null, the same as no match.
    if (table == nullptr) return nullptr;
    const char* hit = kmp_match_x64(text, pattern, maxChars, table);
    kmp_free_retarget_x64(table);
    return hit;
}

int32_t* kmp_compute_retarget(const char* pattern)
{
    return computeTable<int32_t>(pattern);
}

int64_t* kmp_compute_retarget_x64(const char* pattern)
{
    return computeTable<int64_t>(pattern);
}

const char* kmp_match(const char* text, const char* pattern, size_t maxChars, const int32_t* table)
{
    return match(text, pattern, maxChars, table);
}

const char* kmp_match_x64(const char* text, const char* pattern, size_t maxChars, const int64_t* table)
{
    return match(text, pattern, maxChars, table);
}

void kmp_free_retarget(int32_t* table)
{
    free(table);
}

void kmp_free_retarget_x64(int64_t* table)
{
    free(table);
}

} // namespace zanto::utils
