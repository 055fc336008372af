// Shell-style file-name matching for byte and wide strings. The flag values are
// the library's own (they differ from <fnmatch.h>), and the matcher is ours so
// that narrow and wide strings behave alike.
#pragma once

#include <string>

namespace zanto::utils {

enum FnMatchFlags : int {
    FNM_NO_ESCAPE = 1,   // a backslash is an ordinary character
    FNM_PATH_NAME = 2,   // '/' in the string is matched only by '/' in the pattern
    FNM_LEAD_PERIOD = 4, // a leading '.' (and with FNM_PATH_NAME one after '/') needs a literal '.'
    FNM_IGNORE_CASE = 8, // characters and ranges compared after tolower
};

// 0 when string matches pattern, 1 otherwise.
int fnmatch(const char* pattern, const char* string, int flags);
int fnmatch(const wchar_t* pattern, const wchar_t* string, int flags);

// fnmatch without escapes, case-insensitive when asked.
bool fileNameMatch(const std::string& pattern, const std::string& name, bool ignoreCase);
bool fileNameMatch(const char* pattern, const char* name, bool ignoreCase);
bool fileNameMatch(const std::wstring& pattern, const std::wstring& name, bool ignoreCase);
bool fileNameMatch(const wchar_t* pattern, const wchar_t* name, bool ignoreCase);

// fileNameMatch plus the Windows habits: "abc." matches a name without any dot,
// and "x.*" matches "x".
bool fileNameMatchWindows(const std::string& pattern, const std::string& name, bool ignoreCase);
bool fileNameMatchWindows(const std::wstring& pattern, const std::wstring& name, bool ignoreCase);

} // namespace zanto::utils
