#include "utils/stream/zflock.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "utils/base/str_edit.h"
#include "utils/thread/zthread.h"

namespace zanto::utils {

ZFLock::ZFLock()
    : attached_(false), count_(0), ownsDescriptor_(false), fd_(0), ownerThread_(zanto::tiny::threadID())
{
    path_[0] = '\0';
}

ZFLock::~ZFLock()
{
    if (attached_) unlock();
    if (ownsDescriptor_) ::close(fd_);
}

bool ZFLock::init(const char* path, bool create)
{
    if (path == nullptr) return false;
    strncpys(path_, path, sizeof path_);
    if (attached_) return false;
    const int fd = ::open(path_, O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0600);
    if (fd < 0) return false;
    fd_ = fd;
    attached_ = true;
    ownsDescriptor_ = true;
    count_ = 0;
    return true;
}

bool ZFLock::init(int fd)
{
    fd_ = fd;
    attached_ = true;
    count_ = 0;
    return true;
}

void ZFLock::detach()
{
    if (attached_) unlock();
    // An owned descriptor is closed here: left open it would leak, and with it any flock
    // that nested levels still held.
    if (ownsDescriptor_) ::close(fd_);
    // A detached lock holds no levels: nothing may be taken without a descriptor.
    attached_ = false;
    ownsDescriptor_ = false;
    fd_ = 0;
    count_ = 0;
}

bool ZFLock::writeLockInternal(bool noWait)
{
    if (!testThreadID()) return false;
    if (count_ > 0) return false;
    if (count_ == 0 && !lockInternal(true, noWait)) return false;
    --count_;
    return true;
}

bool ZFLock::readLockInternal(bool noWait)
{
    if (!testThreadID()) return false;
    if (count_ == 0 && !lockInternal(false, noWait)) return false;
    if (count_ < 0)
        --count_;
    else
        ++count_;
    return true;
}

void ZFLock::unlock()
{
    if (!attached_) return;
    if (count_ > 0)
        --count_;
    else if (count_ < 0)
        ++count_;
    if (count_ == 0) ::flock(fd_, LOCK_UN);
}

bool ZFLock::lockInternal(bool exclusive, bool noWait)
{
    if (!attached_) return false;
    const int op = (exclusive ? LOCK_EX : LOCK_SH) | (noWait ? LOCK_NB : 0);
    int rc;
    // A signal (a configuration reload) must not make a waiting lock fail.
    while ((rc = ::flock(fd_, op)) < 0 && errno == EINTR) {
    }
    return rc == 0;
}

int ZFLock::decrementLockCounter()
{
    if (count_ > 0)
        --count_;
    else if (count_ < 0)
        ++count_;
    return count_;
}

bool ZFLock::testThreadID() const
{
    return zanto::tiny::threadID() == ownerThread_;
}

} // namespace zanto::utils
