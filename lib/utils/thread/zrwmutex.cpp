#include "utils/thread/zrwmutex.h"

#include "utils/thread/zthread.h"

namespace zanto::tiny {

// Every operation holds the internal guard (the ZMutex base, taken without virtual dispatch)
// only for its own few steps, and waits on a condition with the guard released.

ZRwMutex::ZRwMutex() = default;
ZRwMutex::~ZRwMutex() = default;

int ZRwMutex::lock()
{
    return writeLock();
}

bool ZRwMutex::tryLock()
{
    return tryWriteLock();
}

bool ZRwMutex::readerMayPass(unsigned long self)
{
    if (writer_ == self) return true;
    if (count_ < 0) return false;
    bool pass = checkAnotherReaderLock(waitingWriters_ > 0, self);
    return waitingWriters_ == 0 || pass;
}

void ZRwMutex::takeReadLevel()
{
    // A writer's read level joins its own (negative) levels.
    if (count_ < 0)
        --count_;
    else
        ++count_;
}

int ZRwMutex::readLock()
{
    const unsigned long self = threadID();
    ZMutex::lock();
    while (!readerMayPass(self))
        readers_.doWait(*this, true);
    takeReadLevel();
    ZMutex::unlock();
    return 0;
}

bool ZRwMutex::tryReadLock()
{
    const unsigned long self = threadID();
    ZMutex::lock();
    bool pass = readerMayPass(self);
    if (pass) takeReadLevel();
    ZMutex::unlock();
    return pass;
}

int ZRwMutex::writeLock()
{
    const unsigned long self = threadID();
    ZMutex::lock();
    // No upgrade: a thread holding a read level waits here like any other reader's writer.
    while (count_ > 0 || (count_ < 0 && writer_ != self)) {
        ++waitingWriters_;
        writers_.doWait(*this, true);
        --waitingWriters_;
    }
    writer_ = self;
    --count_;
    ZMutex::unlock();
    return 0;
}

bool ZRwMutex::tryWriteLock()
{
    const unsigned long self = threadID();
    ZMutex::lock();
    if (count_ > 0 || (count_ < 0 && writer_ != self)) {
        ZMutex::unlock();
        return false;
    }
    writer_ = self;
    --count_;
    ZMutex::unlock();
    return true;
}

int ZRwMutex::unlock()
{
    ZMutex::lock();
    if (count_ < 0) {
        ++count_;
    } else if (count_ > 0) {
        --count_;
        cleanupReaderLockCheck();
    }
    if (count_ != 0) {
        ZMutex::unlock();
        return 0;
    }
    writer_ = kNoWriter;
    const bool writersWaiting = waitingWriters_ > 0;
    ZMutex::unlock();
    // Woken outside the guard; a waiting writer goes first, readers stay asleep meanwhile.
    if (writersWaiting)
        writers_.signal();
    else
        readers_.broadcast();
    return 0;
}

int ZRwMutex::uncountedLock()
{
    return ZMutex::lock();
}

int ZRwMutex::uncountedUnlock()
{
    return ZMutex::unlock();
}

bool ZRwMutex::checkAnotherReaderLock(bool, unsigned long)
{
    return false;
}

bool ZRwMutex::cleanupReaderLockCheck()
{
    return true;
}

bool ZRepRwMutex::ReadLockers::markAsLocked(bool writersWaiting, unsigned long thread)
{
    auto it = levels_.find(thread);
    if (it != levels_.end()) {
        ++it->second;
        return true;
    }
    if (writersWaiting) return false;
    levels_.emplace(thread, 1);
    return true;
}

bool ZRepRwMutex::ReadLockers::markAsUnlocked()
{
    auto it = levels_.find(threadID());
    if (it == levels_.end()) return false;
    if (--it->second == 0) levels_.erase(it);
    return true;
}

ZRepRwMutex::ZRepRwMutex() = default;
ZRepRwMutex::~ZRepRwMutex() = default;

bool ZRepRwMutex::checkAnotherReaderLock(bool writersWaiting, unsigned long thread)
{
    return readLockers_.markAsLocked(writersWaiting, thread);
}

bool ZRepRwMutex::cleanupReaderLockCheck()
{
    return readLockers_.markAsUnlocked();
}

} // namespace zanto::tiny
