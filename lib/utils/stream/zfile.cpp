/*
 * Implements ZFile's raw descriptor operations beneath the ZFileStream buffering layer, and its
 * two ways of opening. Both open overloads turn their arguments into open(2) flags and hand them
 * to doOpen. doOpen rejects a second open, adds close-on-exec, clears the stream buffers, attaches
 * flock_ to the descriptor without giving it ownership, and ends with the postOpenOp hook. close
 * runs the other way: it flushes while the descriptor is still valid, drops the lock, then closes
 * the descriptor.
 */
#include "utils/stream/zfile.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "utils/fs/file_ops.h"

namespace zanto::utils {

ZFile::ZFile() : fd_(-1) {}

ZFile::~ZFile()
{
    close();
}

int ZFile::i_read(char* buf, unsigned size)
{
    ssize_t n;
    // A signal arriving mid-call restarts the read instead of surfacing EINTR; any other failure
    // returns -1 with errno set.
    while ((n = ::read(fd_, buf, size)) < 0 && errno == EINTR) {
    }
    return static_cast<int>(n);
}

int ZFile::i_write(const char* buf, unsigned len)
{
    ssize_t n;
    while ((n = ::write(fd_, buf, len)) < 0 && errno == EINTR) {
    }
    return static_cast<int>(n);
}

int ZFile::i_seek(long offset, int whence)
{
    // Only success or failure is reported, not the new position. For example, an offset of -50
    // from SEEK_SET gives -1.
    return ::lseek(fd_, offset, whence) < 0 ? -1 : 0;
}

long ZFile::i_tell()
{
    return static_cast<long>(::lseek(fd_, 0, SEEK_CUR));
}

int ZFile::i_seek64(long long offset, int whence)
{
    return ::lseek(fd_, static_cast<off_t>(offset), whence) < 0 ? -1 : 0;
}

long long ZFile::i_tell64()
{
    return static_cast<long long>(::lseek(fd_, 0, SEEK_CUR));
}

bool ZFile::postOpenOp(int, const char*)
{
    return true;
}

int ZFile::open(const char* path, const char* mode)
{
    if (mode == nullptr) {
        errno = EINVAL;
        return 0;
    }
    int access = O_RDONLY;
    int extra = 0;
    if (mode[0] == 'a') {
        access = O_WRONLY;
        extra = O_CREAT | O_APPEND;
    } else if (mode[0] == 'w') {
        access = O_WRONLY;
        extra = O_CREAT | O_TRUNC;
    }
    // "+" anywhere in the next four characters makes it read-write ("rb+", "r+b", "a+t").
    for (int i = 1; i <= 4 && mode[i - 1] != '\0'; ++i) {
        if (mode[i] == '+') access = O_RDWR;
    }
    return doOpen(path, access | extra);
}

int ZFile::open(const char* path, AccessFlags access, CreationFlags creation)
{
    int flags = O_RDONLY;
    if (access == AccessWrite)
        flags = O_WRONLY;
    else if (access == AccessReadWrite)
        flags = O_RDWR;

    switch (creation) {
    case CreateNew:
        flags |= O_CREAT | O_EXCL;
        break;
    case CreateAlways:
        flags |= O_CREAT | O_TRUNC;
        break;
    case OpenAlways:
        flags |= O_CREAT;
        break;
    case TruncateExisting:
        // Truncation needs write access. A read-only request is rejected before open(2), and so is
        // an unknown AccessFlags value, which fell through to O_RDONLY.
        if ((flags & O_ACCMODE) == O_RDONLY) {
            errno = EINVAL;
            return 0;
        }
        flags |= O_TRUNC;
        break;
    case OpenAppend:
        flags |= O_CREAT | O_APPEND;
        break;
    case OpenExisting:
    // Unknown creation values act as OpenExisting: without O_CREAT a missing file fails.
    default:
        break;
    }
    return doOpen(path, flags);
}

int ZFile::doOpen(const char* path, int flags)
{
    if (fd_ != -1) {
        errno = EBUSY;
        return 0;
    }
    if (path == nullptr) {
        errno = EINVAL;
        return 0;
    }
    const int fd = ::open(path, flags | O_CLOEXEC, 0600);
    // open(2) has set errno, and the object stays closed.
    if (fd < 0) return 0;
    fd_ = fd;
    // Nothing buffered for an earlier file may leak into this one.
    resetBuffers();
    // The lock only borrows the descriptor; close() closes it, not flock_.
    flock_.init(fd);
    // A refusal returns 0 but leaves fd_ open, so the object reports itself open until close() is
    // called.
    return postOpenOp(fd, (flags & O_ACCMODE) == O_RDONLY ? "r" : "w") ? 1 : 0;
}

bool ZFile::close()
{
    if (fd_ == -1) return true;
    // Pending output goes out while fd_ still accepts it. A failed flush still continues to the
    // close, so the object ends up closed either way.
    bool ok = flush() == 0;
    flock_.unlock();
    flock_.detach();
    if (::close(fd_) != 0) ok = false;
    fd_ = -1;
    return ok;
}

bool ZFile::truncate()
{
    return zanto::tiny::z_ftruncate(fd_, -1) == 0;
}

} // namespace zanto::utils
