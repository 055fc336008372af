/*
 * Starts threads by passing a heap StartRecord to threadEntry. threadEntry names the thread,
 * copies the current hooks, then runs the start hook, the user function and the end hook in that
 * order. createThread builds a pthread attribute object only when a stack size is requested, and
 * raises that size to the system minimum. ThreadCallbacks keeps its hooks in a State behind a
 * ZMutex, locked by a guard for writing and by readLock for reading. The other functions are thin
 * wrappers over pthread and Linux calls for ids, joining, detaching and nice values.
 */
#include "utils/thread/zthread.h"

#include "utils/thread/zmutex.h"

#include <algorithm>
#include <cerrno>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace zanto::tiny {

const ThreadAttributes defaultThreadAttributes{};

namespace {

// Linux thread names hold at most 15 characters.
constexpr size_t kOsNameLength = 15;
// Floor for requested stacks, used when sysconf reports less or fails.
constexpr size_t kMinimumStack = 8192;

// Made by createThread, owned and freed by the new thread.
struct StartRecord {
    ThreadFunction fn;
    void* arg;
    std::string name;
    ThreadCallbacks::Ptr callbacks;
};

void* threadEntry(void* param)
{
    // Taking ownership first frees the record on every way out of this function.
    std::unique_ptr<StartRecord> record(static_cast<StartRecord*>(param));
    // Hooks registered after this point are not seen by this thread.
    ThreadCallbacks::StartHook onStart;
    ThreadCallbacks::EndHook onEnd;
    record->callbacks->getThreadCallbacks(onStart, onEnd);

    // The OS name is cut to 15 characters, which with the terminator is the kernel's limit; the
    // hooks still get the full name.
    if (!record->name.empty())
        pthread_setname_np(pthread_self(), record->name.substr(0, kOsNameLength).c_str());

    const unsigned long id = threadID();
    if (onStart) onStart(id, record->name);
    record->fn(record->arg);
    if (onEnd) onEnd(id);
    return nullptr;
}

size_t stackSizeFor(size_t requested)
{
    // glibc's minimum is a run-time value and larger than the historic 8 KiB.
    long systemMinimum = sysconf(_SC_THREAD_STACK_MIN);
    // Example: a 100-byte request with a system minimum of 16384 yields 16384; if sysconf fails
    // with -1, the floor is 8192.
    size_t minimum = std::max(kMinimumStack, systemMinimum > 0 ? static_cast<size_t>(systemMinimum) : 0);
    return std::max(requested, minimum);
}

} // namespace

ThreadAttributes threadNameAttr(const char* name)
{
    ThreadAttributes attrs;
    attrs.stackSize = defaultThreadAttributes.stackSize;
    attrs.name = name ? name : "";
    return attrs;
}

bool createThread(ThreadFunction fn, void* arg, pthread_t* handleOut, const ThreadAttributes& attrs)
{
    if (handleOut) *handleOut = pthread_t{};

    auto record =
        std::make_unique<StartRecord>(StartRecord{fn, arg, attrs.name, ThreadCallbacks::getInstance()});

    pthread_attr_t attr;
    pthread_attr_t* attrPtr = nullptr;
    // With stack size 0 no attribute object is made, and pthread_create uses its defaults.
    if (attrs.stackSize != 0) {
        if (pthread_attr_init(&attr) != 0) return false;
        if (pthread_attr_setstacksize(&attr, stackSizeFor(attrs.stackSize)) != 0) {
            pthread_attr_destroy(&attr);
            return false;
        }
        attrPtr = &attr;
    }

    pthread_t handle;
    int rc = pthread_create(&handle, attrPtr, threadEntry, record.get());
    // The attribute object matters only during pthread_create, so it is destroyed whether or not
    // creation succeeded.
    if (attrPtr) pthread_attr_destroy(attrPtr);
    // On failure, record still owns the StartRecord and frees it here.
    if (rc != 0) return false;
    record.release(); // the thread owns it now

    // With no caller to join it, the thread is detached, so its resources are reclaimed when it
    // ends.
    if (handleOut)
        *handleOut = handle;
    else
        pthread_detach(handle);
    return true;
}

unsigned long threadID()
{
    return static_cast<unsigned long>(pthread_self());
}

int processID()
{
    return static_cast<int>(getpid());
}

pthread_t getThreadHandle(pthread_t& out)
{
    out = pthread_self();
    return out;
}

// pthread handles need no closing, so this does nothing.
void closeThreadHandle(pthread_t&) {}

int threadDetach(pthread_t& handle)
{
    return pthread_detach(handle);
}

void waitForThread(pthread_t handle)
{
    // A default-constructed pthread_t marks "no thread".
    if (handle != pthread_t{}) pthread_join(handle, nullptr);
}

bool waitForThreadClose(pthread_t handle)
{
    return handle == pthread_t{} || pthread_join(handle, nullptr) == 0;
}

int setThreadPriority(ThreadPriority priority)
{
    // SCHED_OTHER accepts only static priority 0 on Linux; the requested value becomes the
    // thread's nice value instead (10 for background work).
    sched_param param{};
    param.sched_priority = 0;
    int rc = pthread_setschedparam(pthread_self(), SCHED_OTHER, &param);
    if (rc != 0) return rc;
    // On Linux, setpriority with PRIO_PROCESS and a kernel thread id changes only this thread.
    const auto tid = static_cast<id_t>(syscall(SYS_gettid));
    if (setpriority(PRIO_PROCESS, tid, priority) != 0) return errno;
    return 0;
}

struct ThreadCallbacks::State {
    ZMutex mutex;
    StartHook start;
    EndHook end;
};

ThreadCallbacks::ThreadCallbacks() : state_(std::make_unique<State>()) {}

ThreadCallbacks::~ThreadCallbacks() = default;

ThreadCallbacks::Ptr ThreadCallbacks::getInstance()
{
    // Never released, so that threads started while the process exits still find the hooks.
    static const Ptr* instance = new Ptr(std::make_shared<ThreadCallbacks>());
    return *instance;
}

bool ThreadCallbacks::registerThreadCallbacks(StartHook start, EndHook end)
{
    // Comparing the two truth values refuses exactly the case where one hook is set alone; two
    // nulls clear the hooks.
    if (static_cast<bool>(start) != static_cast<bool>(end)) return false;
    ZCommonGuard<ZMutex> guard(state_->mutex);
    state_->start = std::move(start);
    state_->end = std::move(end);
    return true;
}

void ThreadCallbacks::getThreadCallbacks(StartHook& start, EndHook& end)
{
    state_->mutex.readLock();
    start = state_->start;
    end = state_->end;
    state_->mutex.unlock();
}

} // namespace zanto::tiny
