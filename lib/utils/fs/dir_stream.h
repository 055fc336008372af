// Directory streams with entry types: an owned open directory plus its path, so
// entry types missing from the system's listing can be filled in with lstat.
#pragma once

#include <dirent.h>
#include <string>
#include <utility>

namespace zanto::tiny {

// An open directory stream and a copy of its path. Closes the stream when destroyed.
struct DIR {
    DIR(::DIR* s, std::string p) : stream(s), path(std::move(p)) {}
    ~DIR();
    DIR(const DIR&) = delete;
    DIR& operator=(const DIR&) = delete;

    ::DIR* stream;
    std::string path;
};

// Owns the DIR record of one opened directory; getDir() is null when the path was
// null or could not be opened (errno from opendir).
class DirStreamGuard {
public:
    explicit DirStreamGuard(const char* path);
    ~DirStreamGuard();
    DirStreamGuard(const DirStreamGuard&) = delete;
    DirStreamGuard& operator=(const DirStreamGuard&) = delete;

    DIR* getDir() const { return dir_; }

private:
    DIR* dir_ = nullptr;
};

// Opens path as a heap DIR record (null with errno on failure); close with delete.
DIR* openDirStream(const char* path);

// The next entry of dir with d_type known (looked up with lstat when the file system
// did not report it), or null at the end or on error (errno set on error only).
struct dirent* readdirstat(DIR* dir);

// Re-entrant form: copies the next entry into *entry and sets *result to entry, or
// to null at the end. Returns 0 or an error number.
int readdirstat_r(DIR* dir, struct dirent* entry, struct dirent** result);

// Sets entry->d_type from lstat of dirPath/name; leaves it alone when lstat fails.
void fillInType(struct dirent* entry, const char* dirPath);

// The descriptor of an open directory stream.
int getDirfd(DIR* dir);

} // namespace zanto::tiny
