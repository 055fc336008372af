// Scoped guards for the engine's reader/writer locks, named by the role each level plays, and
// the checks that a function runs with the level it needs. The locks themselves are the
// service's RVRwMutex and RVMutex; the guards pair each lock call with its unlock.
//
// The engine lock's two levels:
//   shared     DataPathGuard: the reader, receiver and timer threads. They read the maps and the
//              routes, and each writes state of its own inside the tunnels (send batch and send
//              ids: reader; replay windows and receive counters: receiver), so a reader of that
//              state from elsewhere takes the exclusive level.
//   exclusive  ConfigGuard: the facade's callers that change tunnels, routes and keys, and the
//              reads of the data-path threads' own state.
//
// Builds with VPNCORE_LOCK_CHECKS (sanitizer and debug builds) remember which levels the calling
// thread holds through these guards; assertHeld and assertExclusive abort when a function that
// needs a level runs without it.
#pragma once

#include "common/rv_mutex.h"

#include <cstdio>
#include <cstdlib>

#if !defined(NDEBUG) && !defined(VPNCORE_LOCK_CHECKS)
#define VPNCORE_LOCK_CHECKS 1
#endif

namespace vpncore {

using RVRwMutex = ::RVRwMutex;
using RVMutex = ::RVMutex;

namespace lockcheck {

#ifdef VPNCORE_LOCK_CHECKS
// The levels the calling thread holds through guards, innermost last.
struct HeldLevel {
    const zanto::tiny::ZMutex* lock;
    bool exclusive;
};
inline constexpr int kMaxHeld = 16;
inline thread_local HeldLevel held[kMaxHeld];
inline thread_local int heldCount = 0;

inline void note(const zanto::tiny::ZMutex* lock, bool exclusive)
{
    if (heldCount < kMaxHeld) held[heldCount] = {lock, exclusive};
    ++heldCount;
}

inline void forget(const zanto::tiny::ZMutex* lock, bool exclusive)
{
    // A guard released early need not be the innermost one.
    for (int i = (heldCount < kMaxHeld ? heldCount : kMaxHeld) - 1; i >= 0; --i) {
        if (held[i].lock == lock && held[i].exclusive == exclusive) {
            for (int j = i; j + 1 < heldCount && j + 1 < kMaxHeld; ++j)
                held[j] = held[j + 1];
            break;
        }
    }
    --heldCount;
}

inline bool holds(const zanto::tiny::ZMutex& lock, bool exclusive)
{
    for (int i = 0; i < heldCount && i < kMaxHeld; ++i)
        if (held[i].lock == &lock && (held[i].exclusive || !exclusive)) return true;
    return false;
}

[[noreturn]] inline void fail(const char* level, const char* function)
{
    std::fprintf(stderr, "%s runs without the %s level of the engine lock\n", function, level);
    std::abort();
}
#endif

} // namespace lockcheck

// Aborts, in builds with lock checks, unless the calling thread holds lock at least shared.
inline void assertHeld([[maybe_unused]] const zanto::tiny::ZMutex& lock,
                       [[maybe_unused]] const char* function)
{
#ifdef VPNCORE_LOCK_CHECKS
    if (!lockcheck::holds(lock, false)) lockcheck::fail("shared", function);
#endif
}

// Aborts, in builds with lock checks, unless the calling thread holds lock exclusive.
inline void assertExclusive([[maybe_unused]] const zanto::tiny::ZMutex& lock,
                            [[maybe_unused]] const char* function)
{
#ifdef VPNCORE_LOCK_CHECKS
    if (!lockcheck::holds(lock, true)) lockcheck::fail("exclusive", function);
#endif
}

// Holds one level of a lock for the guard's scope, taken with `acquire` (readLock for the shared
// level, writeLock for the exclusive one, recursive for the writer); release() ends it early.
template <int (zanto::tiny::ZMutex::*acquire)(), bool exclusive> class LevelGuard {
public:
    explicit LevelGuard(zanto::tiny::ZMutex& lock) : lock_(&lock)
    {
        (lock_->*acquire)();
#ifdef VPNCORE_LOCK_CHECKS
        lockcheck::note(lock_, exclusive);
#endif
    }
    ~LevelGuard() { release(); }
    LevelGuard(const LevelGuard&) = delete;
    LevelGuard& operator=(const LevelGuard&) = delete;

    void release()
    {
        if (lock_) {
#ifdef VPNCORE_LOCK_CHECKS
            lockcheck::forget(lock_, exclusive);
#endif
            lock_->unlock();
            lock_ = nullptr;
        }
    }

private:
    zanto::tiny::ZMutex* lock_;
};

using ReadGuard = LevelGuard<&zanto::tiny::ZMutex::readLock, false>;
using WriteGuard = LevelGuard<&zanto::tiny::ZMutex::writeLock, true>;

// The engine lock's levels by role (see above).
using DataPathGuard = ReadGuard;
using ConfigGuard = WriteGuard;

} // namespace vpncore
