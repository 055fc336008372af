// FakeStructMutex: the database's structure and function guards, named after their caller.
// Despite the name they are real reader/writer locks: lookups and every use of a unit hold
// the structure lock as readers (a reader may re-enter while a writer waits), creating or
// removing units and registering triggers or functions hold it as the writer, so a unit is
// never freed under a running search.
#pragma once

#include "utils/thread/zrwmutex.h"

class FakeStructMutex {
public:
    explicit FakeStructMutex(const char* mutexName) : name(mutexName) {}

    void lock(const char* /*caller*/) { mutex_.writeLock(); }
    void writeLock(const char* /*caller*/) { mutex_.writeLock(); }
    void readLock(const char* /*caller*/) { mutex_.readLock(); }
    void unlock(const char* /*caller*/) { mutex_.unlock(); }

    unsigned long owner = 0;
    bool flag = false;
    const char* name;

private:
    zanto::tiny::ZRepRwMutex mutex_;
};

// Scoped guard over a FakeStructMutex, named after its caller.
class FakeStructMutexGuard {
public:
    using Operation = void (FakeStructMutex::*)(const char*);

    FakeStructMutexGuard(FakeStructMutex& mutex, const char* caller, Operation lockOp = &FakeStructMutex::lock,
                         Operation unlockOp = &FakeStructMutex::unlock)
        : mutex_(mutex), unlock_(unlockOp), caller_(caller)
    {
        (mutex_.*lockOp)(caller_);
    }
    ~FakeStructMutexGuard() { (mutex_.*unlock_)(caller_); }
    FakeStructMutexGuard(const FakeStructMutexGuard&) = delete;
    FakeStructMutexGuard& operator=(const FakeStructMutexGuard&) = delete;

private:
    FakeStructMutex& mutex_;
    Operation unlock_;
    const char* caller_;
};
