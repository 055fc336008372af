// Process-wide objects made on first use: SingletonFactory<T, Policy>::getInstance() creates
// the one T; the policy decides whether it is destroyed at exit. Each instantiation has its
// own lock, so creating one singleton never waits for another.
#pragma once

#include "utils/thread/zmutex.h"

#include <atomic>
#include <cstdlib>

namespace zanto::utils {

// The instance lives until the process ends (or its owner deletes it).
struct NoDestroy {
    static void scheduleDestruction(void (*)()) {}
};

// The instance is destroyed by the exit handlers.
struct DestroyAtExit {
    static void scheduleDestruction(void (*destroy)()) { std::atexit(destroy); }
};

template <class T, class Policy = DestroyAtExit> class SingletonFactory {
public:
    // The instance, created with T's default constructor on first use. A throwing
    // constructor leaves no instance; the exception reaches the caller.
    static T* getInstance()
    {
        if (T* existing = instance.load(std::memory_order_acquire)) return existing;
        tiny::ZCommonGuard<tiny::ZMutex> guard(mutex());
        if (T* existing = instance.load(std::memory_order_relaxed)) return existing;
        T* created = new T();
        instance.store(created, std::memory_order_release);
        Policy::scheduleDestruction(&internalDestroyInstance);
        return created;
    }

    // The instance when one exists, without creating it.
    static T* peekInstance() { return instance.load(std::memory_order_acquire); }

    // This instantiation's lock, for code that must know the instance is not being destroyed.
    static tiny::ZMutex& getMutex() { return mutex(); }

    static void internalDestroyInstance()
    {
        tiny::ZCommonGuard<tiny::ZMutex> guard(mutex());
        delete instance.exchange(nullptr, std::memory_order_acq_rel);
    }

private:
    static tiny::ZMutex& mutex()
    {
        static tiny::ZMutex lock;
        return lock;
    }

    static inline std::atomic<T*> instance{nullptr};
};

} // namespace zanto::utils
