#include "utils/sys/instance_lock.h"

#include <cerrno>
#include <fcntl.h>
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

enum class Probe { NotRunning, Running };

Probe probe(const std::string& path)
{
    // O_NONBLOCK: a FIFO planted at the path must not block the open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return errno == ENOENT ? Probe::NotRunning : Probe::Running;
    flock lock = wholeFileWriteLock();
    // An open-file-description query also sees the locks of this process's own holders.
    const bool free = ::fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type == F_UNLCK;
    ::close(fd);
    return free ? Probe::NotRunning : Probe::Running;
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

bool isInstanceRunning(const std::string& lockName)
{
    const std::string own = ownDirectory();
    const std::string shared = sharedDirectory();
    if (probe(own + lockName) == Probe::Running) return true;
    return shared != own && probe(shared + lockName) == Probe::Running;
}

void setInstanceLockDirectories(const std::string& ownDirectory, const std::string& sharedDirectory)
{
    std::lock_guard<std::mutex> guard(directoriesMutex);
    ownDirectoryOverride = ownDirectory;
    sharedDirectoryOverride = sharedDirectory;
}

} // namespace zanto::utils
