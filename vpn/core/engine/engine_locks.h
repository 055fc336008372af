// Scoped guards for the engine's reader/writer locks. The locks themselves are the service's
// RVRwMutex and RVMutex; these guards only pair each lock call with its unlock.
#pragma once

#include "common/rv_mutex.h"

namespace vpncore {

using RVRwMutex = ::RVRwMutex;
using RVMutex = ::RVMutex;

// Holds one level of a lock for the guard's scope, taken with `acquire` (readLock for a shared
// level, writeLock for the exclusive one, recursive for the writer); release() ends it early.
template <int (zanto::tiny::ZMutex::*acquire)()>
class LevelGuard {
public:
    explicit LevelGuard(zanto::tiny::ZMutex& lock) : lock_(&lock) { (lock_->*acquire)(); }
    ~LevelGuard() { release(); }
    LevelGuard(const LevelGuard&) = delete;
    LevelGuard& operator=(const LevelGuard&) = delete;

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

using ReadGuard = LevelGuard<&zanto::tiny::ZMutex::readLock>;
using WriteGuard = LevelGuard<&zanto::tiny::ZMutex::writeLock>;

} // namespace vpncore
