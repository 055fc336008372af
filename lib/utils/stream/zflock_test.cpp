/*
 * Tests ZFLock's level counting, descriptor handling and thread rule against a real lock file.
 * Each state is judged from a separate process. outside runs flock(1) without waiting, once for an
 * exclusive and once for a shared lock, and records which attempts succeeded. FREE, SHARED and
 * EXCLUSIVE name the three combinations a holder can leave behind. The fixture gives every test a
 * fresh TempDir and lock path.
 */
#include "utils/stream/zflock.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "test_support.h"

namespace zanto::utils {
namespace {

using zt::test::runCommand;
using zt::test::TempDir;

// What util-linux flock(1), a separate process, can take without waiting.
struct OutsideView {
    bool exclusiveFree;
    bool sharedFree;
    bool operator==(const OutsideView&) const = default;
};

std::ostream& operator<<(std::ostream& os, const OutsideView& v)
{
    return os << "{exclusive " << (v.exclusiveFree ? "free" : "held") << ", shared "
              << (v.sharedFree ? "free" : "held") << "}";
}

OutsideView outside(const std::string& path)
{
    // Both probes take their lock and release it at once, since the command is true, so probing
    // never changes the state it reports.
    return {runCommand({"flock", "-n", "-x", path, "true"}).exitCode == 0,
            runCommand({"flock", "-n", "-s", path, "true"}).exitCode == 0};
}

const OutsideView FREE{true, true};
// Another holder's shared flock still admits shared takers but blocks an exclusive one.
const OutsideView SHARED{false, true};
const OutsideView EXCLUSIVE{false, false};

class ZFLockTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string path = dir.file("lock");
};

TEST_F(ZFLockTest, InitOpensOrCreatesTheFile)
{
    ZFLock missing;
    EXPECT_FALSE(missing.init(path.c_str(), false));
    EXPECT_FALSE(missing.isAttached());
    EXPECT_FALSE(missing.init(nullptr, true));

    ZFLock l;
    ASSERT_TRUE(l.init(path.c_str(), true));
    EXPECT_TRUE(l.isAttached());
    EXPECT_EQ(l.levelCount(), 0);
    EXPECT_STREQ(l.path(), path.c_str());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // init on an attached lock fails and keeps the descriptor it already has.
    EXPECT_FALSE(l.init(path.c_str(), true)); // already attached

    const std::string longPath(700, 'p');
    ZFLock cut;
    // The 700 characters are cut to PATH_SIZE - 1 = 511 plus the terminator. A single
    // 511-character name is longer than a file name may be, so open fails even with create.
    EXPECT_FALSE(cut.init(longPath.c_str(), true));
    EXPECT_EQ(std::string(cut.path()), longPath.substr(0, ZFLock::PATH_SIZE - 1));
}

TEST_F(ZFLockTest, LevelsAsSeenFromAnotherProcess)
{
    ZFLock l;
    ASSERT_TRUE(l.init(path.c_str(), true));
    EXPECT_EQ(outside(path), FREE);

    EXPECT_TRUE(l.lock());
    EXPECT_EQ(l.levelCount(), -1);
    EXPECT_EQ(outside(path), EXCLUSIVE);
    // Under the exclusive lock, readLock adds an exclusive level, taking -1 to -2; tryWriteLock
    // then makes it -3.
    EXPECT_TRUE(l.readLock()); // joins the exclusive levels
    EXPECT_TRUE(l.tryWriteLock());
    EXPECT_EQ(l.levelCount(), -3);
    l.unlock();
    l.unlock();
    EXPECT_EQ(l.levelCount(), -1);
    EXPECT_EQ(outside(path), EXCLUSIVE);
    l.unlock();
    EXPECT_EQ(l.levelCount(), 0);
    EXPECT_EQ(outside(path), FREE);

    EXPECT_TRUE(l.readLock());
    EXPECT_TRUE(l.tryReadLock());
    EXPECT_EQ(l.levelCount(), 2);
    EXPECT_EQ(outside(path), SHARED);
    // A shared holder cannot upgrade, waiting or not; the count stays.
    EXPECT_FALSE(l.lock());
    EXPECT_FALSE(l.tryLock());
    EXPECT_FALSE(l.writeLock());
    EXPECT_EQ(l.levelCount(), 2);
    l.unlock();
    EXPECT_EQ(outside(path), SHARED);
    l.unlock();
    EXPECT_EQ(outside(path), FREE);
    // At 0 the count stays 0; the LOCK_UN that unlock still issues leaves the file free.
    l.unlock(); // at 0: stays 0
    EXPECT_EQ(l.levelCount(), 0);
}

TEST_F(ZFLockTest, ConflictsBetweenDescriptors)
{
    ZFLock a, b;
    ASSERT_TRUE(a.init(path.c_str(), true));
    // Each init opens its own descriptor, and flock treats them as separate holders, so a and b
    // conflict like two processes.
    ASSERT_TRUE(b.init(path.c_str(), false));
    ASSERT_TRUE(a.lock());
    EXPECT_FALSE(b.tryLock());
    EXPECT_FALSE(b.tryReadLock());
    // A failed first level leaves the count at 0.
    EXPECT_EQ(b.levelCount(), 0);
    a.unlock();
    EXPECT_TRUE(b.tryReadLock());
    EXPECT_TRUE(a.tryReadLock()); // shared with shared
    // b's shared flock blocks a's bare exclusive request.
    EXPECT_FALSE(a.lockInternal(true, true));
}

TEST_F(ZFLockTest, OnlyTheOwnerThreadTakesIt)
{
    ZFLock l;
    ASSERT_TRUE(l.init(path.c_str(), true));
    ASSERT_TRUE(l.readLock());
    // Every slot starts true, so each false was produced by the other thread.
    bool results[6] = {true, true, true, true, true, true};
    std::thread other([&] {
        results[0] = l.lock();
        results[1] = l.tryLock();
        results[2] = l.readLock();
        results[3] = l.tryReadLock();
        results[4] = l.writeLock();
        results[5] = l.testThreadID();
        // unlock has no thread test, so the other thread drops the main thread's only level, and
        // the flock with it.
        l.unlock(); // releasing has no thread test
    });
    other.join();
    for (bool r : results)
        EXPECT_FALSE(r);
    EXPECT_EQ(l.levelCount(), 0);
    EXPECT_EQ(outside(path), FREE);
    EXPECT_TRUE(l.testThreadID());
}

TEST_F(ZFLockTest, DetachAndDestructionReleaseTheFile)
{
    {
        ZFLock l;
        ASSERT_TRUE(l.init(path.c_str(), true));
        ASSERT_TRUE(l.lock());
        ASSERT_TRUE(l.lock());
        // One level goes with detach; the descriptor the lock opened is closed, so the
        // remaining level's flock cannot outlive it.
        l.detach();
        EXPECT_FALSE(l.isAttached());
        EXPECT_EQ(outside(path), FREE);
        // Without a descriptor, lockInternal refuses before any flock call, so taking the lock
        // fails.
        EXPECT_FALSE(l.lock());
        EXPECT_FALSE(l.lockInternal(false, true));
        // detach reset every field, so init by path works again.
        EXPECT_TRUE(l.init(path.c_str(), false)); // attachable again
    }
    {
        ZFLock l;
        ASSERT_TRUE(l.init(path.c_str(), true));
        ASSERT_TRUE(l.readLock());
        ASSERT_EQ(outside(path), SHARED);
    }
    // Destruction released the shared level and closed the descriptor the lock had opened.
    EXPECT_EQ(outside(path), FREE);
}

TEST_F(ZFLockTest, BorrowedDescriptorAndBareCounting)
{
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    {
        ZFLock l;
        EXPECT_TRUE(l.init(fd));
        EXPECT_TRUE(l.lock());
        EXPECT_TRUE(l.lock());
        // decrementLockCounter moves -2 to -1 without touching the flock.
        EXPECT_EQ(l.decrementLockCounter(), -1); // no flock call
        EXPECT_EQ(outside(path), EXCLUSIVE);
        EXPECT_EQ(l.decrementLockCounter(), 0);
        EXPECT_EQ(l.decrementLockCounter(), 0);
        EXPECT_EQ(outside(path), EXCLUSIVE);      // the flock itself is still held
        EXPECT_TRUE(l.lockInternal(false, true)); // bare flock: converts to shared
        EXPECT_EQ(outside(path), SHARED);
        // detach at count 0 still issues LOCK_UN, but it does not close a descriptor it never
        // owned.
        l.detach();
    }
    // The caller still owns the descriptor.
    EXPECT_EQ(::fcntl(fd, F_GETFD), FD_CLOEXEC);
    ::close(fd);
}

} // namespace
} // namespace zanto::utils
