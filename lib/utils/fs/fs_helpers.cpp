/*
 * Filesystem helpers built on POSIX calls: making a directory with its parents, checking existence
 * and type, setting access and modification times, reading a whole file, deleting files matched by
 * a DirTree filter, and summing file sizes over a ZDir walk. Each reports failure as false or 0
 * rather than throwing. dirSize sizes every non-directory entry through fileSize without following
 * links, so a link adds nothing to a total.
 */
#include "utils/fs/fs_helpers.h"

#include "utils/fs/dir_tree.h"
#include "utils/fs/zdir.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zanto::utils {

bool createDirectoryRecursive(const std::string& path)
{
    // 0777 is then reduced by the process umask inside mkdir.
    return createDirectoryRecursive(path, 0777);
}

bool createDirectoryRecursive(const std::string& path, unsigned int mode)
{
    if (path.empty()) return true;
    std::size_t pos = 0;
    for (;;) {
        // A '\\' is looked for only when no '/' remains after pos. For "x/y/z" the prefixes "x"
        // and "x/y" are made, then the full path.
        std::size_t sep = path.find('/', pos);
        if (sep == std::string::npos) sep = path.find('\\', pos);
        if (sep == std::string::npos) break;
        // Failures here (an existing directory, the empty text before a leading "/")
        // are expected; the final mkdir decides.
        if (sep > 0) mkdir(path.substr(0, sep).c_str(), static_cast<mode_t>(mode));
        pos = sep + 1;
    }
    // EEXIST counts as success, so a path that already exists gives true.
    return mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0 || errno == EEXIST;
}

bool fileExists(const char* path, bool noFollow)
{
    bool isDirectory = false;
    return fileExists(path, noFollow, isDirectory, false);
}

bool fileExists(const char* path, bool noFollow, bool& isDirectory, bool linksAreMissing)
{
    isDirectory = false;
    if (path == nullptr) return false;
    std::string target = path;
    // One trailing '/' is dropped, but not from "/" itself, so "dir/" is checked as "dir".
    if (target.size() >= 2 && target.back() == '/') target.pop_back();

    struct stat st;
    if ((noFollow ? lstat(target.c_str(), &st) : stat(target.c_str(), &st)) != 0) return false;
    // stat follows links, so only the noFollow path can see one; linksAreMissing then makes it
    // count as absent.
    if (S_ISLNK(st.st_mode)) return !linksAreMissing;
    if (S_ISDIR(st.st_mode)) isDirectory = true;
    return true;
}

bool z_touch(const std::string& path, time_t time, ZFlags<TouchOption> options)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return false;
    // A time of 0 means the current time through UTIME_NOW; any other value is whole seconds. A
    // time that options does not select gets UTIME_OMIT and keeps its value.
    const timespec chosen = time == 0 ? timespec{0, UTIME_NOW} : timespec{time, 0};
    const timespec omit{0, UTIME_OMIT};
    const timespec times[2] = {
        options.has(TOUCH_ATIME) ? chosen : omit,
        options.has(TOUCH_MTIME) ? chosen : omit,
    };
    return utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

bool getFileTimeSize(const char* path, long& time, unsigned long& size)
{
    struct stat st;
    if (path == nullptr || stat(path, &st) != 0) return false;
    time = static_cast<long>(st.st_mtime);
    size = static_cast<unsigned long>(st.st_size);
    return true;
}

bool loadTextFile(const char* path, std::string& out)
{
    if (path == nullptr) return false;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::string content;
    char buffer[4096];
    bool ok = true;
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ok = false; // a directory, or an I/O error: out keeps its old content
            break;
        }
        if (n == 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    // errno is saved before close, which could change it, and restored for the caller on failure.
    const int error = errno;
    close(fd);
    if (!ok) {
        errno = error;
        return false;
    }
    // swap hands the content over only on success, so out is untouched after a failure.
    out.swap(content);
    return true;
}

bool removeFiles(const std::string& directory, const std::string& pattern)
{
    DirTree tree;
    // A pattern that does not compile must not turn into "delete everything".
    if (!pattern.empty() && tree.addFilter(pattern, false) == DirTree::INVALID_FILTER) {
        errno = EINVAL;
        return false;
    }
    // A directory that cannot be opened counts as nothing to delete and gives true.
    if (!tree.open(true, false, directory)) return true;
    bool ok = true;
    for (; !tree.end(); ++tree) {
        // Only entries reported as files are unlinked; a failed unlink makes the result false, but
        // the walk goes on.
        if (tree.isFile() && unlink(tree.getFullName().c_str()) != 0) ok = false;
    }
    return ok;
}

std::uint64_t fileSize(const std::string& path, bool followLinks)
{
    struct stat st;
    if ((followLinks ? stat(path.c_str(), &st) : lstat(path.c_str(), &st)) != 0) return 0;
    // Anything but a regular file counts 0; with followLinks false, lstat sees a link as a link,
    // so it counts 0 too.
    return S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
}

std::uint64_t dirSize(const std::string& directory, const std::set<std::string>& excluded)
{
    tiny::ZDir dir;
    if (!dir.open(directory.c_str(), tiny::ZDir::COLLECT_TYPES)) return 0;
    // The full path is built from one prefix so that exclusions can match it exactly.
    const std::string prefix = !directory.empty() && directory.back() == '/' ? directory : directory + "/";
    std::uint64_t total = 0;
    tiny::ZDir::DirEntry entry;
    while (dir.readNextEntry(entry) != nullptr) {
        if (entry.name == "." || entry.name == "..") continue;
        const std::string path = prefix + entry.name;
        // Exclusions compare full paths and apply only at this level; nested calls pass an empty
        // set.
        if (excluded.count(path) != 0) continue;
        if (entry.type == tiny::ZDir::TYPE_DIR)
            total += dirSize(path, {});
        else
            total += fileSize(path, false);
    }
    return total;
}

} // namespace zanto::utils
