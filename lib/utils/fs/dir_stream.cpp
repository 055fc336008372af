/*
 * Wraps a POSIX directory stream in an owning DIR object that also keeps its path, so readdirstat
 * can fill in a missing d_type by calling lstat on the entry's full path. openDirStream allocates
 * the wrapper, DirStreamGuard deletes it, and the wrapper's destructor closes the stream.
 */
#include "utils/fs/dir_stream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace zanto::tiny {

DIR::~DIR()
{
    if (stream != nullptr) closedir(stream);
}

DIR* openDirStream(const char* path)
{
    if (path == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    ::DIR* stream = opendir(path);
    if (stream == nullptr) return nullptr;
    return new DIR(stream, path);
}

DirStreamGuard::DirStreamGuard(const char* path) : dir_(openDirStream(path)) {}

DirStreamGuard::~DirStreamGuard()
{
    delete dir_;
}

void fillInType(struct dirent* entry, const char* dirPath)
{
    if (entry == nullptr || dirPath == nullptr) return;
    std::string full = dirPath;
    // "/tmp" and "/tmp/" both give "/tmp/name".
    if (full.empty() || full.back() != '/') full += '/';
    full += entry->d_name;
    struct stat st;
    // When lstat fails the type stays DT_UNKNOWN; lstat types a symbolic link as a link.
    if (lstat(full.c_str(), &st) == 0) entry->d_type = IFTODT(st.st_mode);
}

struct dirent* readdirstat(DIR* dir)
{
    if (dir == nullptr || dir->stream == nullptr) {
        errno = EBADF;
        return nullptr;
    }
    const int saved = errno;
    errno = 0;
    struct dirent* entry = readdir(dir->stream);
    if (entry == nullptr) {
        // A null return with errno still 0 is the end of the directory and restores the caller's
        // errno; otherwise readdir's error stays.
        if (errno == 0) errno = saved;
        return nullptr;
    }
    if (entry->d_type == DT_UNKNOWN) fillInType(entry, dir->path.c_str());
    errno = saved;
    return entry;
}

int readdirstat_r(DIR* dir, struct dirent* entry, struct dirent** result)
{
    if (entry == nullptr || result == nullptr) return EINVAL;
    *result = nullptr;
    errno = 0;
    struct dirent* next = readdirstat(dir);
    // At the end errno is back to 0, so 0 is returned with *result null; a read error returns
    // readdir's errno.
    if (next == nullptr) return errno;
    // Entries returned by readdir may be shorter than struct dirent: copy field by field.
    entry->d_ino = next->d_ino;
    entry->d_off = next->d_off;
    entry->d_reclen = next->d_reclen;
    entry->d_type = next->d_type;
    // Truncates a name longer than the destination array, and the next line always terminates it.
    const std::size_t length = std::min(std::strlen(next->d_name), sizeof entry->d_name - 1);
    std::memcpy(entry->d_name, next->d_name, length);
    entry->d_name[length] = '\0';
    *result = entry;
    return 0;
}

int getDirfd(DIR* dir)
{
    if (dir == nullptr || dir->stream == nullptr) {
        errno = EBADF;
        return -1;
    }
    return dirfd(dir->stream);
}

} // namespace zanto::tiny
