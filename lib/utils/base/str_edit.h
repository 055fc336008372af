// Trimming, in-place editing, bracketed extraction and token readers.
// C-string forms work in place on caller buffers and never allocate.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace zanto::utils {

// chars == nullptr means the default set " \r\n\t".
std::string trim(const std::string& s, const char* chars = nullptr);
std::string trimRight(const std::string& s, const char* chars = nullptr);

void strip_crlf(char* s);                             // removes trailing isspace characters
bool z_strlwr(char* s);                               // lower-cases in place; returns false
char* strncpys(char* dst, const char* src, size_t n); // strncpy that always terminates
int strreplchr(char* s, char from, char to);          // returns the number replaced
char* z_strtok_r(char* s, const char* delims, char** state);

// The text between the first `open` and the next `close` after it, when it has at
// most size - 2 characters. strextr returns dst or null; strgetstr true or false.
char* strextr(char* dst, const char* src, size_t size, char open, char close);
bool strgetstr(const char* src, char open, char close, char* dst, size_t size);
// Removes every span from an `open` through the next `close`, in place.
void strremovestr(char* s, char open, char close);
// Replaces every occurrence within a buffer of `size` bytes; false when it runs
// out of room (the replacements made so far stay).
bool strreplstr(char* s, size_t size, const char* pattern, const char* replacement);

// Token readers over a moving cursor. strEnum2 keeps delimiters inside quoted parts
// (quotes included in the token).
bool strEnum(char** cursor, const char* delims, char* dst, size_t size);
bool strEnum2(char** cursor, const char* delims, char open, char close, char* dst, size_t size);

// Parts between delimiter characters, empty parts included; "" gives no parts.
std::vector<std::string> tokenise(const std::string& s, const char* delims);
// out = src with each non-overlapping occurrence of pattern replaced; returns the count.
int replace(const std::string& src, const std::string& pattern, const std::string& replacement,
            std::string& out);

} // namespace zanto::utils
