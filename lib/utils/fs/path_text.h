// Text-only rewriting of paths: separator unification ("/" and backslash both
// become "/"), "." and ".." resolution, directory and last-name extraction, and
// absolute forms. Only fullPath looks at the file system.
#pragma once

#include <string>

namespace zanto::utils {

// Unifies and collapses separators; with trailingSeparator a "/" is appended unless
// the result already ends in one. The third argument has no effect.
std::string normalizePath(const std::string& path, bool trailingSeparator, bool);

// As above, then resolves "." and ".." components when resolveDots is set. The first
// component is never resolved, and a ".." that would climb out of it cuts the path
// back to its first "/".
std::string normalizePath(const std::string& path, bool trailingSeparator, bool, bool resolveDots);

// normalizePath(path, trailingSeparator, false), written back into path and returned.
std::string normalizeFileName(std::string& path, bool trailingSeparator);

// Every backslash replaced by "/" (runs kept), with a "/" appended to a non-empty
// text that does not end in one.
std::string normalizePathName(const std::string& path);

// The directory part with its trailing separator ("/var/log/x.log" gives "/var/log/").
// A trailing separator does not count; "x.log" gives "". A path whose last separator
// is its second character, or a drive ("C:", "C:\"), comes back unchanged.
std::string getParentDirectory(const std::string& path);

// The text after the last "/" or backslash, or the whole path when it has neither.
std::string extractFileName(const std::string& path);

// Absolute, dot-resolved form of path (relative paths are taken from the current
// directory). False when the current directory cannot be read, when the result is
// longer than 1024 bytes, or, with mustExist, when the result cannot be examined
// (a final link is not followed). out is filled in the last case too.
bool fullPath(std::string& out, const std::string& path, bool mustExist);

// The system's canonical absolute path (all links resolved) into out, which holds
// size bytes. False with errno set when path cannot be resolved, and with
// ENAMETOOLONG when the result does not fit; out is then left untouched.
bool fullPath(char* out, const char* path, int size);

} // namespace zanto::utils
