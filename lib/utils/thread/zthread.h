// Starting threads with attributes (stack size, name), the host's start and end hooks around
// every thread, thread identifiers, joining, detaching and the calling thread's priority.
// Every thread of the system starts through createThread.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace zanto::tiny {

using ThreadFunction = void (*)(void*);

struct ThreadAttributes {
    size_t stackSize = 0; // bytes; 0 = the system's default
    std::string name;     // full name to the start hook; the OS gets at most 15 characters
};

extern const ThreadAttributes defaultThreadAttributes;

// The default stack size with the given name.
ThreadAttributes threadNameAttr(const char* name);

// Starts fn(arg) on a new thread. With handleOut the thread is joinable and its handle stored
// there; without it the thread is detached. False when no thread was made (*handleOut null).
bool createThread(ThreadFunction fn, void* arg, pthread_t* handleOut,
                  const ThreadAttributes& attrs = defaultThreadAttributes);

// The calling thread's handle as an integer; the key of per-thread bookkeeping.
unsigned long threadID();
int processID();

pthread_t getThreadHandle(pthread_t& out);
void closeThreadHandle(pthread_t& handle);
// 0 or the OS error.
int threadDetach(pthread_t& handle);
// Joins the thread; nothing for a null handle.
void waitForThread(pthread_t handle);
// True for a null handle or a successful join.
bool waitForThreadClose(pthread_t handle);

// Scheduling priority as callers pass it: 0 normal, 10 for background work. On Linux it
// becomes the thread's nice value under SCHED_OTHER.
using ThreadPriority = int;
// Sets the calling thread's priority; 0 or the OS error.
int setThreadPriority(ThreadPriority priority);

// The host's hooks around every thread started by createThread. A thread sees the hooks that
// were registered when it started.
class ThreadCallbacks {
public:
    using StartHook = std::function<void(unsigned long id, const std::string& name)>;
    using EndHook = std::function<void(unsigned long id)>;
    using Ptr = std::shared_ptr<ThreadCallbacks>;

    // A handle to the process-wide hooks object.
    static Ptr getInstance();

    // Both hooks or neither (which removes them); one alone is refused with false.
    bool registerThreadCallbacks(StartHook start, EndHook end);
    void getThreadCallbacks(StartHook& start, EndHook& end);

    ThreadCallbacks();
    ~ThreadCallbacks();

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace zanto::tiny
