/*
 * ZMutex over a recursive pthread mutex; the reader/writer and uncounted operations all forward to
 * the virtual lock, tryLock and unlock, and construction turns the reported init errors into
 * exceptions.
 */
#include "utils/thread/zmutex.h"

#include <cerrno>
#include <mutex>
#include <stdexcept>

namespace zanto::tiny {

// The static local is initialised once, even under concurrent first calls, and every ZMutex shares
// it.
pthread_mutexattr_t* defaultMutexAttr()
{
    // Never destroyed: mutexes made during exit still need it.
    static pthread_mutexattr_t* attr = [] {
        auto* a = new pthread_mutexattr_t;
        pthread_mutexattr_init(a);
        pthread_mutexattr_settype(a, PTHREAD_MUTEX_RECURSIVE);
        return a;
    }();
    return attr;
}

namespace detail {

const char* mutexInitErrorText(int osResult)
{
    switch (osResult) {
    case ENOMEM:
        return "Insufficient memory exists to initialize the mutex.";
    case EAGAIN:
        return "System resources (other than memory) are unavailable.";
    case EINVAL:
        return "Wrong attributes for mutex.";
    default:
        return nullptr;
    }
}

} // namespace detail

ZMutex::ZMutex()
{
    // Only ENOMEM, EAGAIN and EINVAL throw; 0 and any other result map to null and construction
    // completes.
    int rc = pthread_mutex_init(&mutex_, defaultMutexAttr());
    if (const char* text = detail::mutexInitErrorText(rc)) throw std::runtime_error(text);
}

ZMutex::~ZMutex()
{
    pthread_mutex_destroy(&mutex_);
}

int ZMutex::lock()
{
    return pthread_mutex_lock(&mutex_);
}

bool ZMutex::tryLock()
{
    return pthread_mutex_trylock(&mutex_) == 0;
}

int ZMutex::unlock()
{
    return pthread_mutex_unlock(&mutex_);
}

// These call the virtual lock, so a subclass that overrides lock changes them too unless it
// overrides them as well.
int ZMutex::readLock()
{
    return lock();
}

int ZMutex::writeLock()
{
    return lock();
}

bool ZMutex::tryReadLock()
{
    return tryLock();
}

bool ZMutex::tryWriteLock()
{
    return tryLock();
}

// ZRwMutex overrides these to reach this base lock directly, since its own lock means the write
// lock.
int ZMutex::uncountedLock()
{
    return lock();
}

int ZMutex::uncountedUnlock()
{
    return unlock();
}

} // namespace zanto::tiny
