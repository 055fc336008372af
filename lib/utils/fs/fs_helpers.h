// File-system helpers of the library: directories with their parents, existence
// tests, file times, reading a small text file whole, deleting the files of a
// directory that match a pattern, and measuring files and trees. They report
// through their results; none throws and none logs.
#pragma once

#include "utils/fs/zflags.h"

#include <cstdint>
#include <ctime>
#include <set>
#include <string>

namespace zanto::utils {

enum TouchOption { TOUCH_MTIME = 1, TOUCH_ATIME = 2 };

constexpr ZFlags<TouchOption> operator|(TouchOption a, TouchOption b)
{
    return ZFlags<TouchOption>(a) | ZFlags<TouchOption>(b);
}

// Creates every missing directory of path (separators "/", or backslashes in a path
// without "/"). True when the whole path was made or something of that name exists;
// true for an empty path.
bool createDirectoryRecursive(const std::string& path);
bool createDirectoryRecursive(const std::string& path, unsigned int mode);

// Whether path exists (one trailing "/" ignored). With noFollow a final link is not
// followed and counts as present.
bool fileExists(const char* path, bool noFollow);
// As above, also telling whether it is a directory; with noFollow and linksAreMissing
// a symbolic link counts as missing.
bool fileExists(const char* path, bool noFollow, bool& isDirectory, bool linksAreMissing);

// Sets the chosen times of an existing file to time (0: now), keeping the others.
bool z_touch(const std::string& path, time_t time, ZFlags<TouchOption> options);

// Modification time (seconds since 1970) and size of path, links followed.
bool getFileTimeSize(const char* path, long& time, unsigned long& size);

// Replaces out with the whole content of the file; out is untouched on failure.
bool loadTextFile(const char* path, std::string& out);

// Deletes the regular files directly in directory whose names match pattern (a
// case-insensitive Perl expression; empty: every regular file). True when every
// deletion succeeded, also when nothing matched or the directory cannot be opened;
// false, with nothing deleted, when the pattern does not compile.
bool removeFiles(const std::string& directory, const std::string& pattern);

// The size of a regular file, else 0.
std::uint64_t fileSize(const std::string& path, bool followLinks);

// The total size of the regular files below directory; links and special files are
// not counted. Paths in excluded (exact text, first level only) are skipped.
std::uint64_t dirSize(const std::string& directory, const std::set<std::string>& excluded);

} // namespace zanto::utils
