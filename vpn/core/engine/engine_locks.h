// Scoped guards for the engine's reader/writer locks. The locks themselves are the service's
// RVRwMutex and RVMutex; these guards only pair each lock call with its unlock.
#pragma once

#include "common/rv_mutex.h"

namespace vpncore {

using RVRwMutex = ::RVRwMutex;
using RVMutex = ::RVMutex;

// Holds a shared (read) level of a reader/writer lock for the guard's scope.
class ReadGuard {
public:
    explicit ReadGuard(zanto::tiny::ZMutex& lock) : lock_(&lock) { lock_->readLock(); }
    ~ReadGuard() { release(); }
    ReadGuard(const ReadGuard&) = delete;
    ReadGuard& operator=(const ReadGuard&) = delete;

    void release()
    {
        if (lock_) {
            lock_->unlock();
            lock_ = nullptr;
        }
    }

private:
    zanto::tiny::ZMutex* lock_;
};

// Holds the exclusive (write) level for the guard's scope; recursive for the writer.
class WriteGuard {
public:
    explicit WriteGuard(zanto::tiny::ZMutex& lock) : lock_(&lock) { lock_->writeLock(); }
    ~WriteGuard() { release(); }
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;

    void release()
    {
        if (lock_) {
            lock_->unlock();
            lock_ = nullptr;
        }
    }

private:
    zanto::tiny::ZMutex* lock_;
};

} // namespace vpncore
