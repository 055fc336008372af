// FakeStructMutex: the database's structure and function guards. They carry the caller's
// name but neither block nor exclude anything: units and functions are registered before
// the server starts and never change while clients run.
#pragma once

class FakeStructMutex {
public:
    explicit FakeStructMutex(const char* mutexName) : name(mutexName) {}

    void lock(const char* /*caller*/) {}
    void writeLock(const char* /*caller*/) {}
    void readLock(const char* /*caller*/) {}
    void unlock(const char* /*caller*/) {}

    unsigned long owner = 0;
    bool flag = false;
    const char* name;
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
