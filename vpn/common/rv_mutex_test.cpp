#include "common/rv_mutex.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

// The service's locks are used through the ZMutex interface; check that they keep the
// semantics of their bases when reached that way.
TEST(RVMutexTest, IsRecursiveAndExclusiveThroughTheBaseInterface)
{
    RVMutex mutex;
    zanto::tiny::ZMutex& base = mutex;
    ASSERT_EQ(base.lock(), 0);
    ASSERT_TRUE(base.tryLock());
    bool otherGotIt = true;
    std::thread([&] { otherGotIt = base.tryLock(); }).join();
    EXPECT_FALSE(otherGotIt);
    EXPECT_EQ(base.unlock(), 0);
    EXPECT_EQ(base.unlock(), 0);
    std::thread([&] {
        otherGotIt = base.tryLock();
        if (otherGotIt) base.unlock();
    }).join();
    EXPECT_TRUE(otherGotIt);
}

TEST(RVRwMutexTest, ReadersShareAndExcludeWritersThroughTheBaseInterface)
{
    RVRwMutex rw;
    zanto::tiny::ZMutex& base = rw;
    ASSERT_EQ(base.readLock(), 0);
    bool otherRead = false;
    bool otherWrite = true;
    std::thread([&] {
        otherRead = base.tryReadLock();
        if (otherRead) base.unlock();
        otherWrite = base.tryWriteLock();
    }).join();
    EXPECT_TRUE(otherRead);
    EXPECT_FALSE(otherWrite);
    EXPECT_EQ(base.unlock(), 0);
    // lock() is the write lock: exclusive, also against readers.
    ASSERT_EQ(base.lock(), 0);
    std::thread([&] { otherRead = base.tryReadLock(); }).join();
    EXPECT_FALSE(otherRead);
    base.unlock();
}

} // namespace
