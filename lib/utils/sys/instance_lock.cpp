#include "utils/sys/instance_lock.h"

#include "utils/sys/unique_fd.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace zanto::utils {

namespace {

constexpr const char* kSharedDirectory = "/tmp/";
constexpr const char* kRootDirectory = "/run/";

std::mutex directoriesMutex;
std::string ownDirectoryOverride;
std::string sharedDirectoryOverride;

std::string ownDirectory()
{
    std::lock_guard<std::mutex> guard(directoriesMutex);
    if (!ownDirectoryOverride.empty()) return ownDirectoryOverride;
    // In a world-writable directory anyone could plant or hold root's lock file.
    return ::geteuid() == 0 ? kRootDirectory : kSharedDirectory;
}

std::string sharedDirectory()
{
    std::lock_guard<std::mutex> guard(directoriesMutex);
    return sharedDirectoryOverride.empty() ? kSharedDirectory : sharedDirectoryOverride;
}

flock wholeFileWriteLock()
{
    flock lock{};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    lock.l_pid = 0;
    return lock;
}

// A lock file in our own directory: held when anybody holds a lock on it or it cannot be opened.
bool ownLockHeld(const std::string& path)
{
    // O_NONBLOCK: a FIFO at the path must not block the open.
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) return errno != ENOENT;
    flock lock = wholeFileWriteLock();
    // An open-file-description query also sees the locks of this process's own holders.
    return ::fcntl(fd.get(), F_OFD_GETLK, &lock) != 0 || lock.l_type != F_UNLCK;
}

const char* kindOf(mode_t mode)
{
    switch (mode & S_IFMT) {
    case S_IFREG:
        return "regular file";
    case S_IFLNK:
        return "symbolic link";
    case S_IFIFO:
        return "FIFO";
    case S_IFDIR:
        return "directory";
    case S_IFSOCK:
        return "socket";
    case S_IFCHR:
    case S_IFBLK:
        return "device";
    default:
        return "file";
    }
}

// The holder of a lock that conflicts with a whole-file write lock: 0 when none, -1 when it
// cannot be named (an open-file-description lock, a process of another pid namespace). A
// record-lock query passes over this process's own record locks: we are not the other program.
bool queryHolder(int fd, pid_t& holder)
{
    flock lock = wholeFileWriteLock();
    if (::fcntl(fd, F_GETLK, &lock) != 0) return false;
    holder = lock.l_type == F_UNLCK ? 0 : lock.l_pid > 0 ? lock.l_pid : -1;
    return true;
}

// What /proc/<pid>/status says of a process: its thread group and its real, effective and
// saved uids. The file is readable for every process, also where its descriptors are not.
struct ProcessCredentials {
    pid_t threadGroup = 0;
    uid_t uids[3] = {kUnknownOwner, kUnknownOwner, kUnknownOwner};
};

bool readCredentials(pid_t pid, ProcessCredentials& credentials, int& error)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/status";
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        error = errno;
        return false;
    }
    // Both lines come early; the rest of the file is not needed.
    char text[4096];
    size_t length = 0;
    while (length < sizeof text - 1) {
        const ssize_t got = ::read(fd.get(), text + length, sizeof text - 1 - length);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            error = errno;
            return false;
        }
        if (got == 0) break;
        length += static_cast<size_t>(got);
    }
    text[length] = '\0';
    // The command name on the first line is escaped, so no process can forge these lines.
    const char* threadGroup = std::strstr(text, "\nTgid:");
    const char* uids = std::strstr(text, "\nUid:");
    if (threadGroup == nullptr || uids == nullptr ||
        std::sscanf(threadGroup, " Tgid: %d", &credentials.threadGroup) != 1 ||
        std::sscanf(uids, " Uid: %u %u %u", &credentials.uids[0], &credentials.uids[1],
                    &credentials.uids[2]) != 3) {
        error = EPROTO;
        return false;
    }
    return true;
}

// A lock file in the directory every user shares: running only when root's regular file of one
// link or of mode 0666 there is locked by a process of root that is not this one.
InstanceLockProbe probeSharedLock(const std::string& path)
{
    InstanceLockProbe result;
    result.path = path;
    struct stat st {};
    // O_NOFOLLOW: a link counts for nothing; O_NONBLOCK: a FIFO must not block the open.
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) {
        const int error = errno;
        if (error == ENOENT) return result;
        // Only to say what stood there; gone in the meantime is as good as never there.
        const bool described = ::lstat(path.c_str(), &st) == 0;
        if (!described && errno == ENOENT) return result;
        result.ignored = described && !S_ISREG(st.st_mode) ? LockIgnored::NotRegular : LockIgnored::NotOpened;
        result.kind = described ? kindOf(st.st_mode) : "file";
        result.owner = described ? st.st_uid : kUnknownOwner;
        result.links = described ? st.st_nlink : 0;
        result.mode = described ? st.st_mode & 07777 : 0;
        // O_NOFOLLOW refuses a link: no failure worth reporting.
        result.error = described && S_ISLNK(st.st_mode) ? 0 : error;
        return result;
    }
    if (::fstat(fd.get(), &st) != 0) {
        result.ignored = LockIgnored::NotOpened;
        result.error = errno;
        result.kind = "file";
        result.owner = kUnknownOwner;
        return result;
    }
    result.kind = kindOf(st.st_mode);
    result.owner = st.st_uid;
    result.links = st.st_nlink;
    result.mode = st.st_mode & 07777;
    if (!S_ISREG(st.st_mode)) {
        result.ignored = LockIgnored::NotRegular;
        return result;
    }
    if (!queryHolder(fd.get(), result.holder)) {
        result.ignored = LockIgnored::NotQueried;
        result.error = errno;
        return result;
    }
    // A file nobody locks says nothing, whoever made it.
    if (result.holder == 0) return result;
    // Another user may open root's file only when it is left world-writable.
    if (st.st_uid != 0) {
        result.ignored = LockIgnored::NotRootsFile;
        return result;
    }
    // A user may link root's own files where hard links are not protected, such as a lock that a
    // root process holds for its own reasons; the product's lock has one name or mode 0666 (it
    // is made with the umask cleared, and any user may link a file it may read and write).
    if (st.st_nlink != 1 && result.mode != 0666) {
        result.ignored = LockIgnored::Linked;
        return result;
    }
    if (result.holder < 0) {
        result.ignored = LockIgnored::HolderUnnamed;
        return result;
    }
    ProcessCredentials credentials;
    if (!readCredentials(result.holder, credentials, result.error)) {
        result.ignored = LockIgnored::HolderUnread;
        return result;
    }
    std::copy(std::begin(credentials.uids), std::end(credentials.uids), std::begin(result.holderUids));
    // A holder that ended leaves its pid on the lock; the pid may since have come to us.
    if (credentials.threadGroup == ::getpid()) {
        result.ignored = LockIgnored::HolderIsSelf;
        return result;
    }
    // The real uid tells a set-user-ID program that a user started from a process of root.
    if (credentials.uids[0] != 0 || credentials.uids[1] != 0 || credentials.uids[2] != 0) {
        result.ignored = LockIgnored::HolderNotRoot;
        return result;
    }
    // Asked again after /proc: the pid must still hold the lock, so a holder that ended and left
    // its pid to a process of root in between is not taken for that process.
    pid_t again = 0;
    if (!queryHolder(fd.get(), again)) {
        result.ignored = LockIgnored::NotQueried;
        result.error = errno;
        return result;
    }
    if (again != result.holder) {
        result.ignored = LockIgnored::HolderChanged;
        return result;
    }
    result.running = true;
    return result;
}

} // namespace

bool setInstanceIsRunning(const std::string& lockName)
{
    const std::string path = ownDirectory() + lockName;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
    if (fd < 0) return false;
    struct stat st {};
    flock lock = wholeFileWriteLock();
    // An open-file-description lock stays while this descriptor is open, whatever other
    // descriptors of the same file the process opens and closes.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return false;
    }
    // The descriptor stays open for the rest of the process's life: closing it would free the lock.
    return true;
}

InstanceLockProbe probeInstanceLock(const std::string& lockName)
{
    const std::string own = ownDirectory();
    const std::string shared = sharedDirectory();
    if (own != shared && ownLockHeld(own + lockName)) {
        InstanceLockProbe result;
        result.running = true;
        result.path = own + lockName;
        return result;
    }
    return probeSharedLock(shared + lockName);
}

bool isInstanceRunning(const std::string& lockName)
{
    return probeInstanceLock(lockName).running;
}

void setInstanceLockDirectories(const std::string& ownDirectory, const std::string& sharedDirectory)
{
    std::lock_guard<std::mutex> guard(directoriesMutex);
    ownDirectoryOverride = ownDirectory;
    sharedDirectoryOverride = sharedDirectory;
}

} // namespace zanto::utils
