/*
 * Runs the same scenarios on ZRwMutex and ZRepRwMutex, plus tests for re-entry differences and
 * ReadLockers. Observed counts, per thread, the uncountedUnlock calls that ZCond waits make, so a
 * test knows without sleeping that a thread has blocked inside the lock. Journal records the order
 * in which threads got the lock. probe_ is a thread holding nothing, used to ask whether a read or
 * write could be taken at that moment.
 */
#include "utils/thread/zrwmutex.h"

#include "utils/thread/test_actor.h"
#include "utils/thread/zthread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

using zanto::tiny::ZRepRwMutex;
using zanto::tiny::ZRwMutex;
using zt::test::Actor;

// Every condition wait inside the lock releases its guard through uncountedUnlock(); counting
// those calls per thread tells the test, without sleeping, that a thread has gone to wait.
template <class Base> class Observed : public Base {
public:
    int uncountedUnlock() override
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // By now ZCond has already counted this thread as blocked, so a signal sent after
            // awaitWaiting returns reaches it even if it has not yet gone to sleep.
            ++sleeps_[zanto::tiny::threadID()];
        }
        changed_.notify_all();
        return Base::uncountedUnlock();
    }

    // Waits until the thread has gone to wait in the lock at least `times` times.
    void awaitWaiting(const Actor& actor, int times = 1)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // The 30-second bound turns a hang into a test failure.
        ASSERT_TRUE(changed_.wait_for(lock, std::chrono::seconds(30), [&] {
            // operator[] inserts a zero for a thread not yet seen, which reads as not waiting.
            return sleeps_[actor.id()] >= times;
        })) << "thread never waited in the lock";
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<unsigned long, int> sleeps_;
};

// Order in which threads got the lock.
class Journal {
public:
    void add(const std::string& who)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.push_back(who);
    }
    std::vector<std::string> entries()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return entries_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> entries_;
};

template <class Lock> class RwLockTest : public ::testing::Test {
protected:
    // Whether a thread holding nothing could take each kind of lock right now.
    bool otherCanRead()
    {
        bool ok = false;
        // A successful try is released at once, so the probe never leaves a level behind.
        probe_.run([&] {
            ok = rw_.tryReadLock();
            if (ok) rw_.unlock();
        });
        return ok;
    }
    bool otherCanWrite()
    {
        bool ok = false;
        probe_.run([&] {
            ok = rw_.tryWriteLock();
            if (ok) rw_.unlock();
        });
        return ok;
    }

    Observed<Lock> rw_;
    Journal journal_;
    Actor probe_;
};

using LockTypes = ::testing::Types<ZRwMutex, ZRepRwMutex>;
TYPED_TEST_SUITE(RwLockTest, LockTypes);

TYPED_TEST(RwLockTest, WaitingWriterHoldsBackNewReaders)
{
    auto& rw = this->rw_;
    Actor readerA, readerB, writer, lateReader;
    readerA.run([&] { rw.readLock(); });
    readerB.run([&] { rw.readLock(); });
    // No writer waits yet, so a third reader passes beside the two holders.
    EXPECT_TRUE(this->otherCanRead());

    writer.post([&] {
        rw.writeLock();
        this->journal_.add("writer");
        rw.unlock();
    });
    // The writer blocks because count_ is 2, and waitingWriters_ is now 1.
    rw.awaitWaiting(writer);
    // ZRwMutex refuses any reader while a writer waits; ZRepRwMutex refuses the probe because its
    // thread holds no read level.
    EXPECT_FALSE(this->otherCanRead()) << "a reader passed a waiting writer";

    lateReader.post([&] {
        rw.readLock();
        this->journal_.add("late reader");
        rw.unlock();
    });
    rw.awaitWaiting(lateReader);

    readerA.run([&] { rw.unlock(); });
    // count_ is still 1, so the writer's loop keeps it waiting.
    EXPECT_FALSE(writer.idle()) << "writer proceeded while a reader still held the lock";
    readerB.run([&] { rw.unlock(); });
    // The last release sees a waiting writer and signals only writers_; the late reader waits on
    // until the writer's own unlock broadcasts readers_, which gives the journal order below.
    ASSERT_TRUE(writer.idleWithin(std::chrono::seconds(30)));
    ASSERT_TRUE(lateReader.idleWithin(std::chrono::seconds(30)));
    EXPECT_EQ(this->journal_.entries(), (std::vector<std::string>{"writer", "late reader"}));
    EXPECT_TRUE(this->otherCanWrite());
}

TYPED_TEST(RwLockTest, WriterTakesFurtherLevelsEachReleasedByOneUnlock)
{
    auto& rw = this->rw_;
    // count_ goes -1, -2, -3, -4: the writer's read and write levels all count as negative levels.
    ASSERT_EQ(rw.writeLock(), 0);
    ASSERT_EQ(rw.readLock(), 0);
    ASSERT_TRUE(rw.tryWriteLock());
    ASSERT_TRUE(rw.tryReadLock());
    for (int held = 4; held > 0; --held) {
        EXPECT_FALSE(this->otherCanRead()) << "levels held: " << held;
        EXPECT_FALSE(this->otherCanWrite()) << "levels held: " << held;
        rw.unlock();
    }
    EXPECT_TRUE(this->otherCanRead());
    EXPECT_TRUE(this->otherCanWrite());
}

TYPED_TEST(RwLockTest, ReaderCannotUpgradeAndAFailedTryLeavesItsLevel)
{
    auto& rw = this->rw_;
    ASSERT_EQ(rw.readLock(), 0);
    // A held read level makes count_ positive, which fails any write attempt, the holder's
    // included, without changing count_.
    EXPECT_FALSE(rw.tryWriteLock());
    EXPECT_FALSE(rw.tryLock());
    EXPECT_TRUE(this->otherCanRead());
    EXPECT_FALSE(this->otherCanWrite());
    rw.unlock();
    EXPECT_TRUE(this->otherCanWrite()) << "the failed attempts changed the count";
}

TYPED_TEST(RwLockTest, UnlockOnAFreeLockChangesNothing)
{
    auto& rw = this->rw_;
    // With count_ at 0 neither branch changes it; unlock only resets the writer and broadcasts to
    // nobody.
    EXPECT_EQ(rw.unlock(), 0);
    EXPECT_TRUE(rw.tryWriteLock());
    EXPECT_FALSE(this->otherCanRead());
    rw.unlock();
    EXPECT_TRUE(this->otherCanWrite());
}

TYPED_TEST(RwLockTest, ReleasedWriterWakesOneWaitingWriterThenAllReaders)
{
    auto& rw = this->rw_;
    Actor reader1, reader2, writer2;
    ASSERT_EQ(rw.writeLock(), 0);
    reader1.post([&] {
        rw.readLock();
        this->journal_.add("reader");
    });
    reader2.post([&] {
        rw.readLock();
        this->journal_.add("reader");
    });
    writer2.post([&] {
        rw.writeLock();
        this->journal_.add("writer2");
    });
    rw.awaitWaiting(reader1);
    rw.awaitWaiting(reader2);
    rw.awaitWaiting(writer2);

    // waitingWriters_ is 1, so only writers_ is signalled and both readers stay asleep.
    rw.unlock();
    ASSERT_TRUE(writer2.idleWithin(std::chrono::seconds(30)));
    EXPECT_FALSE(reader1.idle());
    EXPECT_FALSE(reader2.idle());

    // No writer waits now, so this unlock broadcasts readers_ and wakes both readers together.
    writer2.run([&] { rw.unlock(); });
    // Both readers hold the lock at the same time: one release woke them all.
    ASSERT_TRUE(reader1.idleWithin(std::chrono::seconds(30)));
    ASSERT_TRUE(reader2.idleWithin(std::chrono::seconds(30)));
    EXPECT_EQ(this->journal_.entries(), (std::vector<std::string>{"writer2", "reader", "reader"}));
    // Two read levels are held, so a write is refused.
    EXPECT_FALSE(this->otherCanWrite());
    reader1.run([&] { rw.unlock(); });
    reader2.run([&] { rw.unlock(); });
    EXPECT_TRUE(this->otherCanWrite());
}

// A plain reader/writer lock has no exception to writer preference: a thread that holds a
// read level and asks for another while a writer waits would block on itself.
TEST(ZRwMutexTest, HeldReaderIsHeldBackByAWaitingWriter)
{
    Observed<ZRwMutex> rw;
    Actor reader, writer;
    reader.run([&] { rw.readLock(); });
    writer.post([&] {
        rw.writeLock();
        rw.unlock();
    });
    rw.awaitWaiting(writer);
    bool again = true;
    // A writer waits and the plain check returns false, so even a thread already reading is
    // refused.
    reader.run([&] { again = rw.tryReadLock(); });
    EXPECT_FALSE(again);
    reader.run([&] { rw.unlock(); });
    EXPECT_TRUE(writer.idleWithin(std::chrono::seconds(30)));
}

TEST(ZRepRwMutexTest, HeldReaderReentersPastAWaitingWriter)
{
    Observed<ZRepRwMutex> rw;
    Actor reader, writer, stranger;
    reader.run([&] { rw.readLock(); });
    writer.post([&] {
        rw.writeLock();
        rw.unlock();
    });
    rw.awaitWaiting(writer);

    // The reader is listed from its first readLock, so markAsLocked raises its level even with a
    // writer waiting.
    reader.run([&] { rw.readLock(); }); // would hang here without re-entry
    bool strangerPassed = true;
    stranger.run([&] { strangerPassed = rw.tryReadLock(); });
    EXPECT_FALSE(strangerPassed) << "only threads that already read may pass the writer";

    reader.run([&] { rw.unlock(); });
    EXPECT_FALSE(writer.idle()) << "one read level is still held";
    // The second unlock brings its level to 0 and removes it from ReadLockers.
    reader.run([&] { rw.unlock(); });
    ASSERT_TRUE(writer.idleWithin(std::chrono::seconds(30)));

    // The reader has left the bookkeeping: with the next writer waiting it waits like anyone.
    stranger.run([&] { rw.readLock(); });
    writer.post([&] {
        rw.writeLock();
        rw.unlock();
    });
    // Two, because this writer thread already waited once earlier in the test.
    rw.awaitWaiting(writer, 2);
    bool readerPassed = true;
    reader.run([&] { readerPassed = rw.tryReadLock(); });
    EXPECT_FALSE(readerPassed);
    stranger.run([&] { rw.unlock(); });
    ASSERT_TRUE(writer.idleWithin(std::chrono::seconds(30)));
}

TEST(ZRepRwMutexTest, ReadLockersCountLevelsPerThread)
{
    ZRepRwMutex::ReadLockers lockers;
    const unsigned long self = zanto::tiny::threadID();
    // markAsUnlocked looks up the calling thread, which here is self.
    EXPECT_FALSE(lockers.markAsUnlocked()) << "not listed yet";
    EXPECT_FALSE(lockers.markAsLocked(true, self)) << "a new reader waits behind writers";
    EXPECT_FALSE(lockers.markAsUnlocked()) << "a refused reader is not recorded";
    EXPECT_TRUE(lockers.markAsLocked(false, self));
    // Already listed at level 1, so writersWaiting is ignored and the level becomes 2.
    EXPECT_TRUE(lockers.markAsLocked(true, self)) << "a listed reader passes";
    EXPECT_TRUE(lockers.markAsUnlocked());
    EXPECT_TRUE(lockers.markAsUnlocked());
    EXPECT_FALSE(lockers.markAsUnlocked()) << "removed at its last level";
}

} // namespace
