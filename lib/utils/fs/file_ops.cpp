/*
 * Implements the POSIX side of the file helpers declared alongside it: directory creation with
 * parents, tree removal and copying, single-file copying, truncation, 64-bit seeking and
 * owner-only modes. Tree walks read entries through DirStreamGuard and readdirstat and branch on
 * each entry's d_type, so links and special files are never descended into.
 * copyDirectoryWithContent drives copyTree, which calls filecopy for each regular file and z_mkdir
 * for each subdirectory. Failures come back through the return value and errno, and several
 * functions save errno across cleanup calls so the caller sees the error of the step that failed.
 */
#include "utils/fs/file_ops.h"

#include "utils/fs/dir_stream.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zanto::tiny {

namespace {

// Size of the stack buffer filecopy reads into; a file of 3 * 4096 + 17 bytes takes three full
// reads, one of 17 bytes, then the zero-byte read that ends the loop.
constexpr std::size_t kCopyBlock = 4096;

bool isDotOrDotDot(const char* name)
{
    return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

// Adds a '/' only when dir lacks one, so joinPath("tree/", "a") and joinPath("tree", "a") both
// give "tree/a".
std::string joinPath(const std::string& dir, const char* name)
{
    std::string out = dir;
    if (out.empty() || out.back() != '/') out += '/';
    out += name;
    return out;
}

// Writes all of data, retrying short writes and interruptions.
bool writeAll(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A zero return makes no progress, so it is reported as EIO instead of looping forever.
        if (n == 0) {
            errno = EIO;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

int z_mkdir(const char* path, int mode, int flags)
{
    if (path == nullptr || *path == '\0') return -1;
    return z_wmkdir(path, mode, flags);
}

int z_wmkdir(const char* path, int mode, int flags)
{
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // Trailing slashes are stripped, so "a/b//c/" becomes "a/b//c"; a path made only of slashes
    // ends empty and counts as done, with errno 0.
    std::string target = path;
    while (!target.empty() && target.back() == '/')
        target.pop_back();
    if (target.empty()) {
        errno = 0;
        return 0;
    }

    if ((flags & MKDIR_PARENTS) != 0) {
        // Each '/' marks a parent prefix: for "a/b//c" the prefixes are "a" and "a/b", the second
        // '/' of the run is skipped, and the leaf is left to the final mkdir. A leading '/' gives
        // an empty prefix, which is skipped.
        for (std::size_t pos = target.find('/'); pos != std::string::npos; pos = target.find('/', pos + 1)) {
            if (pos > 0 && target[pos - 1] == '/') continue; // a run of "/" counts once
            const std::string prefix = target.substr(0, pos);
            struct stat st;
            // Anything stat finds is passed over, even a plain file; the mkdir below it then fails
            // with ENOTDIR, as with "file/sub/deeper".
            if (prefix.empty() || stat(prefix.c_str(), &st) == 0) continue;
            if (mkdir(prefix.c_str(), static_cast<mode_t>(mode)) != 0) return -1;
        }
    }
    // Cleared so that a successful mkdir leaves errno 0; on failure mkdir sets it, EEXIST for an
    // existing directory.
    errno = 0;
    return mkdir(target.c_str(), static_cast<mode_t>(mode));
}

int removeDirWithContent(const char* path)
{
    if (path == nullptr) {
        errno = ENOENT;
        return -1;
    }
    int result = 0;
    {
        DirStreamGuard guard(path);
        DIR* dir = guard.getDir();
        if (dir == nullptr) return -1;
        // Only DT_DIR entries recurse, so a link to a directory is unlinked as a link and its
        // target is left alone.
        while (struct dirent* entry = readdirstat(dir)) {
            if (isDotOrDotDot(entry->d_name)) continue;
            const std::string child = joinPath(dir->path, entry->d_name);
            const int rc =
                entry->d_type == DT_DIR ? removeDirWithContent(child.c_str()) : unlink(child.c_str());
            // A failure is recorded but the loop goes on, so the other entries are still removed.
            if (rc != 0) result = -1;
        }
    }
    // The guard's scope has closed the stream by now. rmdir is still tried, but errno is put back
    // so the caller sees the error of the failed entry, not the error of rmdir.
    if (result != 0) {
        const int saved = errno;
        rmdir(path);
        errno = saved;
        return -1;
    }
    return rmdir(path);
}

int removedir(const char* path)
{
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return rmdir(path);
}

int filecopy(const char* src, const char* dst, int failIfExists, bool copyMode)
{
    if (src == nullptr) {
        errno = EINVAL;
        return FILECOPY_SOURCE_FAILED;
    }
    if (dst == nullptr) {
        errno = EINVAL;
        return FILECOPY_DESTINATION_FAILED;
    }
    struct stat dstStat;
    // lstat rather than stat, so a dangling link counts as existing and is refused with EEXIST
    // instead of being followed. This check comes before the source is opened, so a missing source
    // with failIfExists still reports the destination.
    if (failIfExists != 0 && lstat(dst, &dstStat) == 0) {
        errno = EEXIST;
        return FILECOPY_DESTINATION_FAILED;
    }

    const int in = open(src, O_RDONLY | O_CLOEXEC);
    if (in < 0) return FILECOPY_SOURCE_FAILED;
    struct stat srcStat;
    const bool statFailed = fstat(in, &srcStat) != 0;
    if (statFailed || S_ISDIR(srcStat.st_mode)) {
        // Refused before the destination is opened, so it is not truncated for nothing.
        const int error = statFailed ? errno : EISDIR;
        close(in);
        errno = error;
        return FILECOPY_SOURCE_FAILED;
    }

    // A new destination never gets more than the source's permissions (or 0600):
    // it may hold private data. O_EXCL also refuses a link planted after the check.
    const mode_t permissions = copyMode ? (srcStat.st_mode & 0777) : 0600;
    // No O_TRUNC: truncation waits until the destination is known not to be the source.
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
    if (failIfExists != 0) flags |= O_EXCL;
    const int out = open(dst, flags, permissions);
    if (out < 0) {
        const int error = errno;
        close(in);
        errno = error;
        return FILECOPY_DESTINATION_FAILED;
    }

    int result = FILECOPY_OK;
    int error = 0;
    // Copying a file onto itself would truncate the only copy of its data.
    if (fstat(out, &dstStat) != 0) {
        error = errno;
        result = FILECOPY_DESTINATION_FAILED;
    } else if (dstStat.st_dev == srcStat.st_dev && dstStat.st_ino == srcStat.st_ino) {
        error = EINVAL;
        result = FILECOPY_DESTINATION_FAILED;
    } else if ((S_ISREG(dstStat.st_mode) && ftruncate(out, 0) != 0) ||
               (copyMode && fchmod(out, permissions) != 0)) {
        // Only regular files are truncated, so a device such as /dev/full is written to as it is.
        // With copyMode, fchmod also sets the bits on a destination that already existed, because
        // open's mode applies only to a new file.
        error = errno;
        result = FILECOPY_DESTINATION_FAILED;
    } else {
        char buffer[kCopyBlock];
        for (;;) {
            const ssize_t n = read(in, buffer, sizeof buffer);
            // An interrupted read is retried; any other read error is charged to the source.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                error = errno;
                result = FILECOPY_SOURCE_FAILED;
                break;
            }
            if (n == 0) break;
            if (!writeAll(out, buffer, static_cast<std::size_t>(n))) {
                error = errno;
                result = FILECOPY_DESTINATION_FAILED;
                break;
            }
        }
    }

    close(in);
    // Cleared before close so that, with no earlier error, a failed close leaves its own errno; an
    // earlier error is restored over it below.
    errno = 0;
    if (close(out) != 0 && result == FILECOPY_OK) {
        // A failed close can be the first report of a failed write.
        result = FILECOPY_DESTINATION_FAILED;
    }
    if (error != 0) errno = error;
    return result;
}

namespace {

struct FileId {
    dev_t device;
    ino_t inode;
};

// Copies src into the existing directory dst. top is the directory the whole copy
// goes to: when it lies inside src it is not copied into itself again and again.
int copyTree(const std::string& src, const std::string& dst, bool recursive, const FileId& top)
{
    DirStreamGuard guard(src.c_str());
    DIR* dir = guard.getDir();
    if (dir == nullptr) return 1;
    while (struct dirent* entry = readdirstat(dir)) {
        if (isDotOrDotDot(entry->d_name)) continue;
        const std::string from = joinPath(src, entry->d_name);
        const std::string to = joinPath(dst, entry->d_name);
        if (entry->d_type == DT_REG) {
            const int rc = filecopy(from.c_str(), to.c_str(), 0, false);
            if (rc == FILECOPY_DESTINATION_FAILED) return 3;
            if (rc == FILECOPY_SOURCE_FAILED) return 2;
        } else if (entry->d_type == DT_DIR && recursive) {
            struct stat st;
            // lstat on the entry: when it is the destination of the whole copy (top), it is
            // skipped. Copying "tree" into "tree/backup" meets "backup" in the listing and passes
            // over it, so no "backup/backup" appears.
            if (lstat(from.c_str(), &st) == 0 && st.st_dev == top.device && st.st_ino == top.inode) continue;
            // A missing subdirectory is made with mode 0700; one that already exists is reused as
            // it is.
            if (stat(to.c_str(), &st) != 0 && z_mkdir(to.c_str(), ADMIN_ONLY_MODE, 0) != 0) return 1;
            const int rc = copyTree(from, to, true, top);
            // The first nonzero code from below ends the whole copy and keeps its 1/2/3 meaning.
            if (rc != 0) return rc;
        }
    }
    return 0;
}

} // namespace

int copyDirectoryWithContent(const char* src, const char* dst, bool recursive)
{
    if (src == nullptr || dst == nullptr) {
        errno = EINVAL;
        return 1;
    }
    struct stat st;
    // dst is made before src is opened, so a missing src still leaves an empty dst and returns 1.
    // Its device and inode, read after creation, name the directory that copyTree must not descend
    // into.
    if (stat(dst, &st) != 0) {
        if (z_mkdir(dst, ADMIN_ONLY_MODE, recursive ? MKDIR_PARENTS : 0) != 0) return 1;
        if (stat(dst, &st) != 0) return 1;
    }
    return copyTree(src, dst, recursive, FileId{st.st_dev, st.st_ino});
}

bool fext(const char* path, const char* ext)
{
    if (path == nullptr || ext == nullptr) return false;
    const std::size_t pathLength = std::strlen(path);
    const std::size_t extLength = std::strlen(ext);
    if (extLength > pathLength) return false;
    // Compares the last extLength characters: "archive.TAR" with ".tar" matches, "x.tar.gz" does
    // not, and an empty ext matches any path.
    return strcasecmp(path + pathLength - extLength, ext) == 0;
}

int z_ftruncate(int fd, long long length)
{
    // Seeking first leaves the file position at the new end; a negative length keeps the current
    // position, so the file is cut where writing stopped.
    const off_t position =
        length >= 0 ? lseek(fd, static_cast<off_t>(length), SEEK_SET) : lseek(fd, 0, SEEK_CUR);
    if (position < 0) return -1;

    int againRetries = 2;
    for (;;) {
        if (ftruncate(fd, position) == 0) return 0;
        if (errno == EINTR) continue;
        // againRetries starts at 2, so EAGAIN is retried twice, for at most three attempts; EINTR
        // is retried without limit.
        if (errno == EAGAIN && againRetries-- > 0) continue;
        return -1;
    }
}

int fseek64(FILE* file, long long offset, int whence)
{
    // A null file gives 0, the same value as a successful fseeko.
    if (file == nullptr) return 0;
    return fseeko(file, static_cast<off_t>(offset), whence);
}

long long ftell64(FILE* file)
{
    if (file == nullptr) return 0;
    return ftello(file);
}

bool setRightsToAdminOnly(const std::string& path, bool)
{
    return chmod(path.c_str(), ADMIN_ONLY_MODE) == 0;
}

bool createAdminDir(const std::string& path)
{
    // mkdir's mode is reduced by the umask; the chmod then sets exactly 0700.
    if (mkdir(path.c_str(), ADMIN_ONLY_MODE) != 0) return false;
    return chmod(path.c_str(), ADMIN_ONLY_MODE) == 0;
}

std::string ansiPathToPathString(const char* path)
{
    return path == nullptr ? std::string() : std::string(path);
}

} // namespace zanto::tiny
