// ZFLock: a recursive advisory lock over flock(2) on one descriptor, shared or exclusive.
// The flock is taken on the first level and released when the last level goes, so nested
// levels cost no system call. Only the thread that constructed the object may take it;
// it coordinates processes, not threads.
#pragma once

#include <cstdint>

namespace zanto::utils {

class ZFLock {
public:
    static constexpr int PATH_SIZE = 512;

    ZFLock();
    // Releases one level when attached; closes the descriptor when the lock opened it.
    ~ZFLock();
    ZFLock(const ZFLock&) = delete;
    ZFLock& operator=(const ZFLock&) = delete;

    // Opens path read-write (creating it with mode 0600 when asked) and owns that descriptor.
    bool init(const char* path, bool create);
    // Attaches to a descriptor the caller keeps owning.
    bool init(int fd);
    // Releases one level and lets go of the descriptor (closing it when owned).
    void detach();

    // Exclusive: lock/writeLock wait, tryLock/tryWriteLock do not. A shared holder cannot upgrade.
    bool lock() { return writeLockInternal(false); }
    bool writeLock() { return writeLockInternal(false); }
    bool tryLock() { return writeLockInternal(true); }
    bool tryWriteLock() { return writeLockInternal(true); }
    // Shared; a read level taken under the exclusive lock joins the exclusive levels.
    bool readLock() { return readLockInternal(false); }
    bool tryReadLock() { return readLockInternal(true); }
    // Releases one level; the flock goes with the last one. Any thread may call it.
    void unlock();

    bool writeLockInternal(bool noWait);
    bool readLockInternal(bool noWait);
    // A bare flock on the descriptor, without counting and without the thread test.
    bool lockInternal(bool exclusive, bool noWait);
    // Moves the count one step towards 0 without a flock call; the new count.
    int decrementLockCounter();
    // True when the calling thread constructed the lock.
    bool testThreadID() const;

    // Above 0: shared levels held; below 0: minus the exclusive levels; 0: not locked.
    int levelCount() const { return count_; }
    bool isAttached() const { return attached_; }
    const char* path() const { return path_; }

private:
    char path_[PATH_SIZE];
    bool attached_;
    int32_t count_;
    bool ownsDescriptor_;
    int fd_;
    unsigned long ownerThread_;
};

} // namespace zanto::utils
