/*
 * Tests ZFile against the real file system. Each open variant is judged by the access and append
 * bits that fcntl reports, by the content left behind and by the mode of created files; buffered
 * I/O, error reporting and the lock wrappers are tested too. InspectedFile exposes the descriptor
 * and lock level and records what postOpenOp was told. effectOf folds an open's outcome into one
 * OpenEffect, so each table row compares as a single record. Lock state is checked from outside
 * through the flock(1) command, a separate process.
 */
#include "utils/stream/zfile.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "test_support.h"

namespace zanto::utils {
namespace {

using zt::test::readFile;
using zt::test::runCommand;
using zt::test::TempDir;
using zt::test::writeFile;

// Shows the descriptor and what the open hook was told; can refuse the open.
class InspectedFile : public ZFile {
public:
    std::string hookMode;
    bool refuse = false;

    int fd() const { return fd_; }
    int levels() const { return flock_.levelCount(); }
    int statusFlags() const { return ::fcntl(fd_, F_GETFL); }
    // Checks that the hook sees the descriptor already stored in fd_, then records the mode so
    // effectOf can compare it with the access bits.
    bool postOpenOp(int fd, const char* mode) override
    {
        EXPECT_EQ(fd, fd_);
        hookMode = mode;
        return !refuse;
    }
};

off_t sizeOf(const std::string& path)
{
    struct stat st {};
    // Gives -1 when stat fails, for example on a missing file.
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

bool exists(const std::string& path)
{
    return ::access(path.c_str(), F_OK) == 0;
}

// What an open did to a file that held "old" (or did not exist).
struct OpenEffect {
    bool opened;
    int access; // O_RDONLY, O_WRONLY, O_RDWR
    bool append;
    std::string content; // right after the open; "-" when no file exists
};

OpenEffect effectOf(InspectedFile& f, int result, const std::string& path)
{
    // Content is read before any check, so a failed open still shows whether the file was created,
    // emptied or left as "old".
    const std::string content = exists(path) ? readFile(path) : "-";
    // An access of -1 marks a failed open, and the tables use it the same way.
    if (result == 0) return {false, -1, false, content};
    // Every successful open must carry close-on-exec, whichever mode or flags asked for it.
    EXPECT_EQ(::fcntl(f.fd(), F_GETFD), FD_CLOEXEC);
    const int flags = f.statusFlags();
    // O_RDWR counts as writable: the hook is told "w" for anything but read-only.
    EXPECT_EQ(f.hookMode, (flags & O_ACCMODE) == O_RDONLY ? "r" : "w");
    return {true, flags & O_ACCMODE, (flags & O_APPEND) != 0, content};
}

TEST(ZFileOpen, FopenStyleModes)
{
    struct Case {
        const char* mode;
        bool fileExists;
        OpenEffect effect;
    };
    // Rows pair a mode with whether "old" exists beforehand. "w" empties the file, "a" keeps the
    // content and sets O_APPEND, and the "r" variants fail on a missing file.
    const Case cases[] = {
        {"r", true, {true, O_RDONLY, false, "old"}},     {"r", false, {false, -1, false, "-"}},
        {"rb", true, {true, O_RDONLY, false, "old"}},    {"r+", true, {true, O_RDWR, false, "old"}},
        {"r+", false, {false, -1, false, "-"}},          {"rb+", true, {true, O_RDWR, false, "old"}},
        {"w", true, {true, O_WRONLY, false, ""}},        {"wb", false, {true, O_WRONLY, false, ""}},
        {"w+", true, {true, O_RDWR, false, ""}},         {"a", true, {true, O_WRONLY, true, "old"}},
        {"a+", false, {true, O_RDWR, true, ""}},         {"a+t", true, {true, O_RDWR, true, "old"}},
        {"abtbb+", true, {true, O_WRONLY, true, "old"}}, // "+" past mode[4] is not seen
        {"x", true, {true, O_RDONLY, false, "old"}},     {"", true, {true, O_RDONLY, false, "old"}},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::string path = dir.file("f");
        if (c.fileExists) writeFile(path, "old");
        InspectedFile f;
        const OpenEffect e = effectOf(f, f.open(path.c_str(), c.mode), path);
        SCOPED_TRACE(std::string("mode \"") + c.mode + "\"");
        EXPECT_EQ(e.opened, c.effect.opened);
        EXPECT_EQ(e.access, c.effect.access);
        EXPECT_EQ(e.append, c.effect.append);
        EXPECT_EQ(e.content, c.effect.content);
        // Only files the open created are checked for 0600; an existing file keeps its earlier
        // mode.
        if (!c.fileExists && c.effect.opened) {
            struct stat st {};
            ASSERT_EQ(::stat(path.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u);
        }
        EXPECT_EQ(f.isClosed(), !c.effect.opened);
    }
    InspectedFile f;
    // A null mode fails with EINVAL before any flag is built, and a null path fails in doOpen;
    // neither leaves the object open.
    EXPECT_EQ(f.open("/nonexistent", static_cast<const char*>(nullptr)), 0);
    EXPECT_EQ(f.open(nullptr, "r"), 0);
    EXPECT_TRUE(f.isClosed());
}

TEST(ZFileOpen, AccessAndCreationFlags)
{
    using A = ZFile::AccessFlags;
    using C = ZFile::CreationFlags;
    struct Case {
        int access;
        int creation;
        bool fileExists;
        OpenEffect effect;
    };
    // Access and creation go in as plain ints so that values outside the enums, 7 and 9, can be
    // cast in. CreateNew on a missing file shows "" because the open creates an empty file.
    const Case cases[] = {
        {0, 0, false, {true, O_RDONLY, false, ""}},
        {0, 0, true, {false, -1, false, "old"}}, // create new: the file exists
        {2, 1, true, {true, O_RDWR, false, ""}},
        {1, 1, false, {true, O_WRONLY, false, ""}},
        {0, 2, true, {true, O_RDONLY, false, "old"}},
        {0, 2, false, {false, -1, false, "-"}},
        {2, 3, false, {true, O_RDWR, false, ""}},
        {2, 3, true, {true, O_RDWR, false, "old"}},
        {1, 4, true, {true, O_WRONLY, false, ""}},
        {1, 4, false, {false, -1, false, "-"}},
        {0, 4, true, {false, -1, false, "old"}}, // refused: would empty a file opened to read
        {7, 4, true, {false, -1, false, "old"}}, // unknown access is read-only
        {1, 5, false, {true, O_WRONLY, true, ""}},
        {2, 5, true, {true, O_RDWR, true, "old"}},
        {2, 9, true, {true, O_RDWR, false, "old"}}, // unknown creation opens an existing file
        {2, 9, false, {false, -1, false, "-"}},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::string path = dir.file("f");
        if (c.fileExists) writeFile(path, "old");
        InspectedFile f;
        const int r = f.open(path.c_str(), static_cast<A>(c.access), static_cast<C>(c.creation));
        const OpenEffect e = effectOf(f, r, path);
        SCOPED_TRACE("access " + std::to_string(c.access) + " creation " + std::to_string(c.creation));
        EXPECT_EQ(e.opened, c.effect.opened);
        EXPECT_EQ(e.access, c.effect.access);
        EXPECT_EQ(e.append, c.effect.append);
        EXPECT_EQ(e.content, c.effect.content);
    }
}

TEST(ZFileOpen, HookRefusalAndSecondOpen)
{
    TempDir dir;
    const std::string path = dir.file("f");
    writeFile(path, "x");

    InspectedFile refused;
    refused.refuse = true;
    EXPECT_EQ(refused.open(path.c_str(), "r"), 0);
    // A refused open returns 0 yet keeps its descriptor, so close() is still needed and succeeds.
    EXPECT_FALSE(refused.isClosed()); // stays open until closed
    EXPECT_TRUE(refused.close());
    EXPECT_TRUE(refused.isClosed());

    InspectedFile f;
    ASSERT_NE(f.wOpen(path.c_str(), "r"), 0);
    const int fd = f.fd();
    errno = 0;
    // The second open fails with EBUSY and leaves the first descriptor in place.
    EXPECT_EQ(f.open(path.c_str(), ZFile::AccessRead, ZFile::OpenExisting), 0);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(f.fd(), fd);
    EXPECT_TRUE(f.close());
    // Reopening after close is allowed, and raw O_RDWR flags make the hook see "w".
    EXPECT_NE(f.doOpen(dir.file("g").c_str(), O_RDWR | O_CREAT), 0);
    EXPECT_EQ(f.hookMode, "w");
    EXPECT_TRUE(exists(dir.file("g")));
}

TEST(ZFileIo, WriteOfExactlyOneBufferGoesOutAtOnce)
{
    TempDir dir;
    // A 4095-byte write stays buffered until close, while exactly 4096 bytes reach the file during
    // write. The expected sizes, 0 and 4096, pin that boundary.
    for (size_t len : {size_t{4095}, size_t{4096}}) {
        const std::string path = dir.file("out" + std::to_string(len));
        ZFile f;
        ASSERT_NE(f.open(path.c_str(), "w"), 0);
        const std::string data(len, 'd');
        EXPECT_EQ(f.write(data.data(), data.size()), len);
        EXPECT_EQ(sizeOf(path), len == 4096 ? 4096 : 0) << len;
        EXPECT_TRUE(f.close());
        EXPECT_EQ(readFile(path), data);
    }
}

TEST(ZFileIo, LinesSeekTellAndTruncate)
{
    TempDir dir;
    const std::string path = dir.file("f");
    writeFile(path, std::string(100, '.'));
    ZFile f;
    ASSERT_NE(f.open(path.c_str(), "r+"), 0);
    EXPECT_TRUE(f.puts("0123456789"));
    EXPECT_EQ(f.flush(), 0);
    // i_tell asks the descriptor itself, so it reads 10 only because the flush pushed the ten
    // bytes out.
    EXPECT_EQ(f.i_tell(), 10);
    // Cuts at the descriptor position, 10, dropping the 90 dots that followed.
    EXPECT_TRUE(f.truncate());
    EXPECT_EQ(sizeOf(path), 10);

    EXPECT_EQ(f.i_seek(2, SEEK_SET), 0);
    char buf[8] = {};
    // Reads bytes 2 to 4 of "0123456789" after the seek.
    EXPECT_EQ(f.read(buf, 3), 3u);
    EXPECT_STREQ(buf, "234");
    // SEEK_END with -1 on the 10-byte file lands at 9, which the next line confirms.
    EXPECT_EQ(f.i_seek64(-1, SEEK_END), 0);
    EXPECT_EQ(f.i_tell64(), 9);
    EXPECT_EQ(f.i_seek(-50, SEEK_SET), -1);
    EXPECT_TRUE(f.close());
    EXPECT_TRUE(f.close()); // closed: nothing to do
}

TEST(ZFileIo, ReopenedFileStartsWithEmptyBuffers)
{
    TempDir dir;
    writeFile(dir.file("a"), "first file\nmore of a\n");
    writeFile(dir.file("b"), "second\n");
    ZFile f;
    ASSERT_NE(f.open(dir.file("a").c_str(), "r"), 0);
    char line[64];
    // Reads the first line, "first file\n", which is 11 bytes; after reopening, the next gets must
    // start from b, not from leftover data of a.
    ASSERT_EQ(f.gets(line, sizeof line, false), 11u);
    EXPECT_TRUE(f.close());
    ASSERT_NE(f.open(dir.file("b").c_str(), "r"), 0);
    EXPECT_EQ(f.gets(line, sizeof line, false), 7u);
    EXPECT_STREQ(line, "second\n");
}

TEST(ZFileIo, LostOutputIsReported)
{
    ZFile f;
    // Writes to /dev/full fail with ENOSPC. The buffered text is therefore found lost only at
    // close, which reports false but still closes.
    ASSERT_NE(f.open("/dev/full", "w"), 0);
    EXPECT_TRUE(f.puts("does not fit")); // buffered
    EXPECT_FALSE(f.close());
    EXPECT_TRUE(f.isClosed());

    ZFile big;
    ASSERT_NE(big.open("/dev/full", "w"), 0);
    const std::string data(5000, 'x');
    // 5000 bytes go straight to the device, so the failure shows at once as 0 bytes written.
    EXPECT_EQ(big.write(data.data(), data.size()), 0u);
}

TEST(ZFileLock, LockOperationsUseTheFilesDescriptor)
{
    TempDir dir;
    const std::string path = dir.file("locked");
    InspectedFile f;
    ASSERT_NE(f.open(path.c_str(), "w"), 0);
    EXPECT_TRUE(f.lock());
    EXPECT_TRUE(f.readLock());
    // The count is -2 because the read level taken under the exclusive lock joined the exclusive
    // count.
    EXPECT_EQ(f.levels(), -2);
    EXPECT_EQ(runCommand({"flock", "-n", "-s", path, "true"}).exitCode, 1);
    f.unlock();
    // One level remains, so the exclusive flock stays; flock -n exits 1 when it would have to
    // wait.
    EXPECT_EQ(runCommand({"flock", "-n", "-s", path, "true"}).exitCode, 1);
    f.unlock();
    EXPECT_EQ(runCommand({"flock", "-n", "-x", path, "true"}).exitCode, 0);

    // After a shared level, every exclusive request fails, waiting or not, and the count stays at
    // 1.
    EXPECT_TRUE(f.tryReadLock());
    EXPECT_FALSE(f.tryWriteLock());
    EXPECT_FALSE(f.writeLock());
    EXPECT_FALSE(f.tryLock());
    EXPECT_EQ(f.levels(), 1);
    EXPECT_EQ(runCommand({"flock", "-n", "-s", path, "true"}).exitCode, 0);
    EXPECT_EQ(runCommand({"flock", "-n", "-x", path, "true"}).exitCode, 1);

    // Closing releases the lock with the descriptor.
    EXPECT_TRUE(f.close());
    EXPECT_EQ(runCommand({"flock", "-n", "-x", path, "true"}).exitCode, 0);
    // After close the lock is detached, so taking it fails.
    EXPECT_FALSE(f.lock());
}

} // namespace
} // namespace zanto::utils
