// The library's recursive mutex and the virtual lock interface that every lock class shares,
// so that code needing only mutual exclusion can take any lock through a ZMutex reference.
// ZCommonGuard holds a lock for one scope.
#pragma once

#include <pthread.h>

namespace zanto::tiny {

// Process-wide recursive mutex attributes, made on first use and never destroyed.
pthread_mutexattr_t* defaultMutexAttr();

// Recursive mutex: the owner may lock again, each lock needs its own unlock.
// Construction throws std::runtime_error when the OS cannot make the mutex.
class ZMutex {
public:
    ZMutex();
    virtual ~ZMutex();

    ZMutex(const ZMutex&) = delete;
    ZMutex& operator=(const ZMutex&) = delete;

    // Exclusive lock; 0 or the OS error.
    virtual int lock();
    // True only when the lock was taken.
    virtual bool tryLock();
    // 0 or the OS error.
    virtual int unlock();

    // Reader/writer names of the same lock; a plain ZMutex maps them to lock/tryLock.
    virtual int readLock();
    virtual int writeLock();
    virtual bool tryReadLock();
    virtual bool tryWriteLock();

    // Lock operations that bypass any bookkeeping of subclasses; ZCond waits use them.
    virtual int uncountedLock();
    virtual int uncountedUnlock();

private:
    pthread_mutex_t mutex_;
};

// Holds a write lock on a lock for the guard's lifetime; unlock() releases it early, once.
template <class Lock> class ZCommonGuard {
public:
    explicit ZCommonGuard(Lock* lock) : lock_(lock), unlocked_(false) { lock_->writeLock(); }
    explicit ZCommonGuard(Lock& lock) : ZCommonGuard(&lock) {}
    ~ZCommonGuard() { unlock(); }

    ZCommonGuard(const ZCommonGuard&) = delete;
    ZCommonGuard& operator=(const ZCommonGuard&) = delete;

    void unlock()
    {
        if (!unlocked_) {
            unlocked_ = true;
            lock_->unlock();
        }
    }

private:
    Lock* lock_;
    bool unlocked_;
};

namespace detail {
// Text of the exception thrown when a mutex cannot be initialised; null for results not reported.
const char* mutexInitErrorText(int osResult);
} // namespace detail

} // namespace zanto::tiny
