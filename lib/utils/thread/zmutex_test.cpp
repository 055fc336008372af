/*
 * Tests ZMutex recursion, its init error texts and ZCommonGuard. Whether the lock is free is
 * judged from another thread, because on a recursive mutex the holder's own tryLock always
 * succeeds.
 */
#include "utils/thread/zmutex.h"

#include "utils/thread/test_actor.h"

#include <cerrno>
#include <gtest/gtest.h>

#include <string>

namespace {

using zanto::tiny::ZCommonGuard;
using zanto::tiny::ZMutex;
using zt::test::Actor;

// True when a thread other than the caller could take the lock right now; a successful take is
// undone at once, so the probe leaves nothing held.
bool otherThreadTakes(ZMutex& mutex)
{
    Actor other;
    bool taken = false;
    other.run([&] {
        taken = mutex.tryLock();
        if (taken) mutex.unlock();
    });
    return taken;
}

TEST(ZMutexTest, OwnerRelocksAndOthersWaitForTheLastUnlock)
{
    ZMutex mutex;
    ASSERT_EQ(mutex.lock(), 0);
    ASSERT_EQ(mutex.lock(), 0);
    ASSERT_TRUE(mutex.tryLock()); // recursive for the holder
    // Three levels are held (two lock, one tryLock); each unlock removes one, and only after the
    // third does another thread get in.
    for (int held = 3; held > 0; --held) {
        EXPECT_FALSE(otherThreadTakes(mutex)) << "levels still held: " << held;
        ASSERT_EQ(mutex.unlock(), 0);
    }
    EXPECT_TRUE(otherThreadTakes(mutex));
}

TEST(ZMutexTest, ReaderWriterNamesAreTheSameExclusiveLock)
{
    ZMutex mutex;
    ASSERT_EQ(mutex.readLock(), 0);
    EXPECT_FALSE(otherThreadTakes(mutex));
    ASSERT_TRUE(mutex.tryWriteLock());
    ASSERT_TRUE(mutex.tryReadLock());
    ASSERT_EQ(mutex.uncountedLock(), 0);
    ASSERT_EQ(mutex.writeLock(), 0);
    // Four unlocks cover readLock, tryWriteLock, tryReadLock and writeLock; the uncountedLock
    // level is still held, so others stay out until uncountedUnlock.
    for (int i = 0; i < 4; ++i)
        mutex.unlock();
    EXPECT_FALSE(otherThreadTakes(mutex));
    ASSERT_EQ(mutex.uncountedUnlock(), 0);
    EXPECT_TRUE(otherThreadTakes(mutex));
}

TEST(ZMutexTest, ConstructionFailureTexts)
{
    struct Case {
        int osResult;
        const char* text;
    };
    const Case cases[] = {
        {ENOMEM, "Insufficient memory exists to initialize the mutex."},
        {EAGAIN, "System resources (other than memory) are unavailable."},
        {EINVAL, "Wrong attributes for mutex."},
        {0, nullptr},
        {EPERM, nullptr}, // other results are not reported
    };
    for (const Case& c : cases) {
        const char* text = zanto::tiny::detail::mutexInitErrorText(c.osResult);
        if (c.text)
            EXPECT_STREQ(text, c.text) << c.osResult;
        else
            EXPECT_EQ(text, nullptr) << c.osResult;
    }
}

// Counts the calls a guard makes on its lock.
struct CountingLock {
    int writeLocks = 0;
    int unlocks = 0;
    int writeLock() { return ++writeLocks, 0; }
    int unlock() { return ++unlocks, 0; }
};

TEST(ZCommonGuardTest, UnlocksExactlyOnce)
{
    CountingLock lock;
    {
        ZCommonGuard<CountingLock> guard(lock);
        EXPECT_EQ(lock.writeLocks, 1);
        EXPECT_EQ(lock.unlocks, 0);
    }
    EXPECT_EQ(lock.unlocks, 1);
    {
        ZCommonGuard<CountingLock> guard(&lock);
        guard.unlock();
        EXPECT_EQ(lock.unlocks, 2);
        // A second early unlock does nothing, and the destructor adds no further unlock.
        guard.unlock();
    }
    EXPECT_EQ(lock.unlocks, 2) << "released early, then went out of scope";
}

TEST(ZCommonGuardTest, HoldsARealMutexForItsScope)
{
    ZMutex mutex;
    {
        ZCommonGuard<ZMutex> guard(mutex);
        EXPECT_FALSE(otherThreadTakes(mutex));
    }
    EXPECT_TRUE(otherThreadTakes(mutex));
}

} // namespace
