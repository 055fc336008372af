/*
 * Shares one file between processes and threads: ZInterLockedFile takes a non-waiting
 * open-file-description lock at each open through postOpenOp, and a recursive mutex keeps its
 * in-process use apart. LockedFile's constructor keeps opening until the lock is taken on the file
 * the path still names, the failure is not a busy lock, or the shared lock period runs out. Every
 * write builds the whole new content in a locked temporary file, renames it over the path and
 * adopts its descriptor, so the lock carries over to the new file.
 */
#include "tinydb/locked_file.h"

#include "utils/thread/zclock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace zanto::tinydb {

namespace {

constexpr off_t kLockLength = 0x7FFFFFFF;
constexpr int kRetryPauseMs = 100;

// Process-wide, in milliseconds; each constructor reads it once, so a change affects only opens
// begun afterwards.
std::atomic<long long> lockPeriodMs{30000};

bool isBusyError(int error)
{
    // The errors fcntl gives for a conflicting lock; any other error ends the retries at once.
    return error == EAGAIN || error == EACCES;
}

// Whether path still names the file open on fd (a writer may have renamed a new one over it).
bool pathNamesDescriptor(const std::string& path, int fd)
{
    struct stat byPath {};
    struct stat byFd {};
    if (::stat(path.c_str(), &byPath) != 0 || ::fstat(fd, &byFd) != 0) return false;
    return byPath.st_dev == byFd.st_dev && byPath.st_ino == byFd.st_ino;
}

bool writeAll(int fd, const char* data, size_t length)
{
    while (length > 0) {
        const ssize_t written = ::write(fd, data, length);
        if (written < 0) {
            // Retries an interrupted call; a short write advances data and continues with what
            // remains.
            if (errno == EINTR) continue;
            return false;
        }
        data += written;
        length -= static_cast<size_t>(written);
    }
    return true;
}

} // namespace

ZInterLockedFile::~ZInterLockedFile()
{
    std::lock_guard guard(mutex_);
    close();
}

bool ZInterLockedFile::lock()
{
    mutex_.lock();
    return true;
}

bool ZInterLockedFile::tryLock()
{
    return mutex_.try_lock();
}

void ZInterLockedFile::unlock()
{
    mutex_.unlock();
}

bool ZInterLockedFile::lockDescriptor(int fd, bool exclusive)
{
    struct flock request {};
    request.l_type = exclusive ? F_WRLCK : F_RDLCK;
    request.l_whence = SEEK_SET;
    request.l_start = 0;
    request.l_len = kLockLength;
    // F_OFD_SETLK never waits, and its lock belongs to the open file description, so closing
    // another descriptor of the same file keeps it.
    return ::fcntl(fd, F_OFD_SETLK, &request) == 0;
}

bool ZInterLockedFile::postOpenOp(int fd, const char* mode)
{
    // For example "r" gives a shared lock, while "r+", "w" and "a" give exclusive ones.
    const bool exclusive = std::strchr(mode, '+') != nullptr || mode[0] != 'r';
    lockRefused_ = false;
    if (lockDescriptor(fd, exclusive)) return true;
    const int error = errno;
    lockRefused_ = isBusyError(error);
    close();
    // close() may overwrite errno, so the lock's error is restored for the caller.
    errno = error;
    return false;
}

void ZInterLockedFile::adoptDescriptor(int fd)
{
    std::lock_guard guard(mutex_);
    close();
    fd_ = fd;
    resetBuffers();
    flock_.init(fd);
}

void LockedFile::setLockPeriod(std::chrono::milliseconds period)
{
    lockPeriodMs.store(period.count());
}

std::chrono::milliseconds LockedFile::lockPeriod()
{
    return std::chrono::milliseconds(lockPeriodMs.load());
}

LockedFile::LockedFile(const std::string& path, Mode mode) : path_(path)
{
    // From the reading rounded up, so that the period is not a fraction of a millisecond short.
    const uint64_t deadline = zanto::tiny::getMs64RoundedUp() + static_cast<uint64_t>(lockPeriodMs.load());
    // Held across the retries; the mutex is recursive, so open and close inside may lock it again.
    std::lock_guard guard(file_);
    for (;;) {
        file_.clearLockRefused();
        const int ok = mode == Write ? file_.open(path.c_str(), zanto::utils::ZFile::AccessReadWrite,
                                                  zanto::utils::ZFile::OpenAlways)
                                     : file_.open(path.c_str(), zanto::utils::ZFile::AccessRead,
                                                  zanto::utils::ZFile::OpenExisting);
        if (ok != 0) {
            if (pathNamesDescriptor(path, file_.descriptor())) {
                opened_ = true;
                break;
            }
            // Locked a file that a writer has since replaced: take the one the path names now.
            file_.close();
            continue;
        }
        const int error = errno;
        const bool busy = file_.lockRefused();
        // Sleeps before reading the clock. With a 2 ms period begun at 9000.5 ms, the rounded-up
        // start 9001 gives a deadline of 9003, so a reading of 9003 comes at least 2.5 ms after
        // the start.
        zanto::tiny::msleep(kRetryPauseMs, false);
        timedOut_ = busy && zanto::tiny::getMs64() >= deadline;
        // A failure other than a refused lock, such as a missing file in Read mode, is returned at
        // once with timedOut_ false.
        if (!busy || timedOut_) {
            errno = error;
            break;
        }
    }
}

LockedFile::~LockedFile()
{
    std::lock_guard guard(file_);
    file_.close();
}

bool LockedFile::readFileContent(std::stringstream& content)
{
    content.clear();
    if (!opened_) return true;
    std::lock_guard guard(file_);
    // Buffered ZFile data is flushed first, because the reads below go to the descriptor directly.
    if (file_.flush() != 0 || ::lseek(file_.descriptor(), 0, SEEK_SET) != 0) return false;
    char chunk[1024];
    for (;;) {
        std::memset(chunk, 0, sizeof chunk);
        // One byte is kept back, and the chunk is zeroed, so the chunk stays NUL-terminated for
        // the << below.
        const ssize_t got = ::read(file_.descriptor(), chunk, sizeof chunk - 1);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (got == 0) return true;
        content << chunk;
    }
}

bool LockedFile::replaceContent(const std::string& text)
{
    std::string temporary = path_ + ".XXXXXX";
    // The temporary sits beside the path, so the rename stays within one directory.
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return false;
    // Locked before the rename, so that nobody who opens the new file can write between us.
    const bool ok = ZInterLockedFile::lockDescriptor(fd, true) && writeAll(fd, text.data(), text.size()) &&
                    ::fsync(fd) == 0 && ::rename(temporary.c_str(), path_.c_str()) == 0;
    if (!ok) {
        const int error = errno;
        ::unlink(temporary.c_str());
        ::close(fd);
        errno = error;
        return false;
    }
    // Closing the old descriptor drops its lock; the renamed file keeps the lock taken above.
    file_.adoptDescriptor(fd);
    return true;
}

bool LockedFile::writeFileContent(const std::stringstream& content)
{
    if (!opened_) return false;
    std::lock_guard guard(file_);
    return replaceContent(content.str());
}

bool LockedFile::seekAndWrite(long offset, bool fromEnd, const std::string& text)
{
    if (!opened_ || text.empty()) return false;
    // readFileContent locks the same recursive mutex again.
    std::lock_guard guard(file_);
    std::stringstream current;
    if (!readFileContent(current)) return false;
    std::string content = current.str();
    const long size = static_cast<long>(content.size());
    // For example, size 10, fromEnd and offset -3 give 7; "abcde" then overwrites 3 bytes and
    // appends 2, for 12.
    const long at = fromEnd ? size + offset : offset;
    if (at < 0) {
        errno = EINVAL;
        return false;
    }
    // Past the end, the gap is filled with NUL bytes before text is appended.
    if (at > size) content.resize(static_cast<size_t>(at), '\0');
    content.replace(static_cast<size_t>(at), std::min(text.size(), content.size() - static_cast<size_t>(at)), text);
    return replaceContent(content);
}

} // namespace zanto::tinydb
