// Reader/writer locks with writer preference. ZRwMutex: while a writer waits, new readers wait
// too; the writer may take further write and read levels. ZRepRwMutex: a thread that already
// holds a read level may take another one even while a writer waits.
#pragma once

#include "utils/thread/zcond.h"
#include "utils/thread/zmutex.h"

#include <cstdint>
#include <map>

namespace zanto::tiny {

// The ZMutex base is the short-term guard of the lock's state, held only inside the lock
// operations; the lock callers take is the reader/writer state below.
class ZRwMutex : public ZMutex {
public:
    ZRwMutex();
    ~ZRwMutex() override;

    int lock() override;     // write lock
    bool tryLock() override; // try write lock
    int unlock() override;   // releases one level, read or write
    int readLock() override;
    int writeLock() override;
    bool tryReadLock() override;
    bool tryWriteLock() override;
    int uncountedLock() override; // the internal guard itself
    int uncountedUnlock() override;

    // May a reader pass while writers wait? Called under the guard. Plain lock: never.
    virtual bool checkAnotherReaderLock(bool writersWaiting, unsigned long thread);
    // Called under the guard after a read level was released.
    virtual bool cleanupReaderLockCheck();

private:
    static constexpr unsigned long kNoWriter = ~0UL;

    bool readerMayPass(unsigned long self);
    void takeReadLevel();

    int32_t count_ = 0; // >0 read levels, <0 minus the writer's levels, 0 free
    int32_t waitingWriters_ = 0;
    ZCond readers_;
    ZCond writers_;
    unsigned long writer_ = kNoWriter;
};

// Reader/writer lock whose readers may re-enter while a writer waits.
class ZRepRwMutex : public ZRwMutex {
public:
    // Read levels per thread; a thread is listed only while it holds at least one.
    class ReadLockers {
    public:
        virtual ~ReadLockers() = default;
        virtual bool markAsLocked(bool writersWaiting, unsigned long thread);
        virtual bool markAsUnlocked();

    private:
        std::map<unsigned long, long> levels_;
    };

    ZRepRwMutex();
    ~ZRepRwMutex() override;

    bool checkAnotherReaderLock(bool writersWaiting, unsigned long thread) override;
    bool cleanupReaderLockCheck() override;

private:
    ReadLockers readLockers_;
};

} // namespace zanto::tiny
