// Directory and file operations of the platform layer: making directories with
// their parents, removing and copying trees, copying a file, truncating, 64-bit
// seeking, and the owner-only mode of private directories. Failures are reported
// through the result with errno from the failing call; nothing throws.
#pragma once

#include <cstdio>
#include <string>

namespace zanto::tiny {

// Mode bit of z_mkdir: make missing parent directories too.
constexpr int MKDIR_PARENTS = 1;

// Owner-only permissions of private files and directories.
constexpr int ADMIN_ONLY_MODE = 0700;

// Results of filecopy.
enum FileCopyResult { FILECOPY_OK = 0, FILECOPY_SOURCE_FAILED = 1, FILECOPY_DESTINATION_FAILED = 2 };

// -1 for a null or empty path, else z_wmkdir.
int z_mkdir(const char* path, int mode, int flags);
// Makes path (trailing "/" ignored; a path of only "/" gives 0 with errno 0), with
// its parents when flags has MKDIR_PARENTS. Returns 0 or -1 with errno (EEXIST when
// the directory already exists).
int z_wmkdir(const char* path, int mode, int flags);

// Removes path and everything below it; links are removed, never followed. Goes on
// after a failed entry so that as much as possible is removed; -1 when anything
// failed, else rmdir's result.
int removeDirWithContent(const char* path);
int removedir(const char* path);

// Copies the regular files of src into dst (made with mode 0700 when missing), and
// with recursive the subdirectories too; links and special files are skipped.
// 0 success, 1 dst could not be made or src opened, 2 a file could not be read,
// 3 a file could not be written.
int copyDirectoryWithContent(const char* src, const char* dst, bool recursive);

// Copies the file src to dst. With failIfExists an existing dst is left alone (2,
// EEXIST). A new dst gets src's permission bits with copyMode, else 0600; with
// copyMode an existing dst gets them too. Returns a FileCopyResult.
int filecopy(const char* src, const char* dst, int failIfExists, bool copyMode);

// True when path ends with ext, ignoring case.
bool fext(const char* path, const char* ext);

// Truncates or extends fd's file to length (a negative length: the current position),
// leaving the file position there. 0 or -1.
int z_ftruncate(int fd, long long length);

int fseek64(FILE* file, long long offset, int whence);
long long ftell64(FILE* file);

// chmod path to 0700; the second argument is not used.
bool setRightsToAdminOnly(const std::string& path, bool);
// Makes a new directory with mode 0700 (false when it exists or cannot be made).
bool createAdminDir(const std::string& path);

std::string ansiPathToPathString(const char* path);

} // namespace zanto::tiny
