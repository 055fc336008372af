/*
 * Tests for the fs helpers. They run against real files in temporary directories. Each test builds
 * a small tree with writeFile, mkdir, symlink or mkfifo, calls one helper, and then checks both
 * the result and what is left on disk. Where a test moves the current directory, it moves it back
 * before any expectation can fail.
 */
#include "utils/fs/fs_helpers.h"

#include "test_support.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace zanto::utils {
namespace {

using zt::test::isDirectory;
using zt::test::pathExists;
using zt::test::readFile;
using zt::test::TempDir;
using zt::test::writeFile;

TEST(CreateDirectoryRecursive, MakesEveryLevelAndAcceptsWhatExists)
{
    TempDir dir;
    const std::string path = dir.file("a/b/c");
    EXPECT_TRUE(createDirectoryRecursive(path));
    EXPECT_TRUE(isDirectory(path));
    EXPECT_TRUE(createDirectoryRecursive(path)) << "again";

    writeFile(dir.file("a/b/c/file"), "");
    EXPECT_TRUE(createDirectoryRecursive(dir.file("a/b/c/file"))) << "an existing file counts";
    // A regular file cannot hold a directory, so making a path below it fails.
    EXPECT_FALSE(createDirectoryRecursive(dir.file("a/b/c/file/below")));
    EXPECT_TRUE(createDirectoryRecursive(""));

    // Only the absence of bits outside 0750 is checked, because the process umask may clear
    // further bits.
    EXPECT_TRUE(createDirectoryRecursive(dir.file("m0750/x"), 0750));
    struct stat st;
    ASSERT_EQ(stat(dir.file("m0750").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777 & ~0750u, 0u);
}

TEST(CreateDirectoryRecursive, BackslashesOnlyInPathsWithoutSlash)
{
    TempDir dir;
    char saved[4096];
    ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
    // The directory is restored before the result is checked, so a failed expectation does not
    // leave the process inside the temporary directory.
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    // The path has no "/", so backslashes act as separators. On this platform a backslash is an
    // ordinary name character, so each prefix ("p", "p\q", "p\q\r") becomes its own entry in the
    // temporary directory.
    const bool made = createDirectoryRecursive("p\\q\\r");
    ASSERT_EQ(chdir(saved), 0);
    EXPECT_TRUE(made);
    EXPECT_TRUE(isDirectory(dir.file("p")));
    EXPECT_TRUE(isDirectory(dir.file("p\\q")));
    EXPECT_TRUE(isDirectory(dir.file("p\\q\\r")));
}

TEST(FileExists, DirectoriesAndLinks)
{
    TempDir dir;
    writeFile(dir.file("file"), "");
    ASSERT_EQ(symlink("nowhere", dir.file("dangling").c_str()), 0);
    ASSERT_EQ(symlink(dir.path().c_str(), dir.file("dirlink").c_str()), 0);

    struct Case {
        std::string path;
        bool noFollow, linksAreMissing, result, isDirectory;
    };
    const Case cases[] = {
        {dir.path() + "/", false, false, true, true},
        {dir.file("file"), false, false, true, false},
        {dir.file("file/"), false, false, true, false}, // one trailing "/" is dropped first
        {dir.file("missing"), false, false, false, false},
        {dir.file("dangling"), false, false, false, false},
        {dir.file("dangling"), true, false, true, false},
        {dir.file("dangling"), true, true, false, false},
        {dir.file("dirlink"), false, true, true, true},
        {dir.file("dirlink"), true, false, true, false},
        {"/", false, false, true, true},
    };
    for (const auto& c : cases) {
        // isDir starts as the opposite of the expected value, so the check below proves the
        // function wrote it.
        bool isDir = !c.isDirectory;
        EXPECT_EQ(fileExists(c.path.c_str(), c.noFollow, isDir, c.linksAreMissing), c.result)
            << c.path << " " << c.noFollow << c.linksAreMissing;
        EXPECT_EQ(isDir, c.isDirectory) << c.path;
    }
    // A dangling link counts as present only when the final link is not followed.
    EXPECT_TRUE(fileExists(dir.file("dangling").c_str(), true));
    EXPECT_FALSE(fileExists(dir.file("dangling").c_str(), false));
    EXPECT_FALSE(fileExists(nullptr, false));
}

TEST(Touch, SetsOnlyTheChosenTimes)
{
    TempDir dir;
    const std::string path = dir.file("f");
    writeFile(path, "");
    // utimes takes access time first, then modification time: 1000 and 2000.
    const timeval old[2] = {{1000, 0}, {2000, 0}};
    ASSERT_EQ(utimes(path.c_str(), old), 0);

    // Touching with time 0 means now, so the new modification time must be at least this.
    const time_t before = time(nullptr);
    ASSERT_TRUE(z_touch(path, 0, TOUCH_MTIME));
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_atime, 1000);
    EXPECT_GE(st.st_mtime, before);

    // Only the access time changes here; the modification time set by the previous touch stays at
    // or after before.
    ASSERT_TRUE(z_touch(path, 5000, TOUCH_ATIME));
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_atime, 5000);
    EXPECT_GE(st.st_mtime, before);

    ASSERT_TRUE(z_touch(path, 7000, TOUCH_ATIME | TOUCH_MTIME));
    long mtime = 0;
    // size starts at 1, so reading 0 proves the call wrote it.
    unsigned long size = 1;
    ASSERT_TRUE(getFileTimeSize(path.c_str(), mtime, size));
    EXPECT_EQ(mtime, 7000);
    EXPECT_EQ(size, 0u);

    // Touching a missing file fails without creating it.
    EXPECT_FALSE(z_touch(dir.file("missing"), 0, TOUCH_MTIME));
    EXPECT_FALSE(pathExists(dir.file("missing"))) << "nothing created";
    EXPECT_FALSE(getFileTimeSize(dir.file("missing").c_str(), mtime, size));
}

TEST(LoadTextFile, WholeContentOrUntouched)
{
    TempDir dir;
    std::string big(100000, 'x');
    // A NUL byte in the middle checks that reading does not stop at an embedded zero.
    big[50000] = '\0';
    writeFile(dir.file("big"), big);
    writeFile(dir.file("empty"), "");

    std::string out = "previous";
    ASSERT_TRUE(loadTextFile(dir.file("big").c_str(), out));
    EXPECT_EQ(out, big);
    ASSERT_TRUE(loadTextFile(dir.file("empty").c_str(), out));
    EXPECT_EQ(out, "");

    // out is reset so that the two failing loads can be shown to leave it untouched.
    out = "kept";
    EXPECT_FALSE(loadTextFile(dir.file("missing").c_str(), out));
    EXPECT_FALSE(loadTextFile(dir.path().c_str(), out)) << "a directory cannot be read";
    EXPECT_EQ(out, "kept");
}

class RemoveFilesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each file's content is its own name.
        for (const char* f : {"a.log", "B.LOG", "c.txt", "old.log.1"})
            writeFile(dir_.file(f), f);
        // sub.log matches the pattern but is a directory, so neither it nor the file inside it may
        // be deleted.
        ASSERT_EQ(mkdir(dir_.file("sub.log").c_str(), 0700), 0);
        writeFile(dir_.file("sub.log/inner.log"), "");
    }
    bool has(const char* name) const { return pathExists(dir_.file(name)); }

    TempDir dir_;
};

TEST_F(RemoveFilesTest, DeletesMatchingRegularFilesOnly)
{
    // The match is case-insensitive, so B.LOG goes too. old.log.1 does not end in ".log" and
    // stays.
    EXPECT_TRUE(removeFiles(dir_.path(), "\\.log$"));
    EXPECT_FALSE(has("a.log"));
    EXPECT_FALSE(has("B.LOG"));
    EXPECT_TRUE(has("c.txt"));
    EXPECT_TRUE(has("old.log.1"));
    EXPECT_TRUE(has("sub.log/inner.log")) << "subdirectories are left alone";

    EXPECT_TRUE(removeFiles(dir_.path(), "nothing-matches"));
    // A directory that cannot be opened still reports success.
    EXPECT_TRUE(removeFiles(dir_.file("missing"), "x"));

    // The empty pattern deletes every remaining regular file but leaves the subdirectory.
    EXPECT_TRUE(removeFiles(dir_.path(), ""));
    EXPECT_FALSE(has("c.txt"));
    EXPECT_FALSE(has("old.log.1"));
    EXPECT_TRUE(has("sub.log"));
}

TEST_F(RemoveFilesTest, BrokenPatternDeletesNothing)
{
    // errno is cleared first, so EINVAL can only come from removeFiles.
    errno = 0;
    // The pattern does not compile, so nothing may be deleted.
    EXPECT_FALSE(removeFiles(dir_.path(), "(*.log"));
    EXPECT_EQ(errno, EINVAL);
    for (const char* f : {"a.log", "B.LOG", "c.txt", "old.log.1"})
        EXPECT_TRUE(has(f)) << f;
}

TEST(Sizes, CountOnlyRegularFiles)
{
    TempDir dir;
    writeFile(dir.file("ten"), std::string(10, 'x'));
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0700), 0);
    writeFile(dir.file("sub/hundred"), std::string(100, 'x'));
    ASSERT_EQ(mkdir(dir.file("sub/skip").c_str(), 0700), 0);
    writeFile(dir.file("sub/skip/thousand"), std::string(1000, 'x'));
    ASSERT_EQ(mkdir(dir.file("skip").c_str(), 0700), 0);
    writeFile(dir.file("skip/big"), std::string(5000, 'x'));
    ASSERT_EQ(symlink(dir.file("skip/big").c_str(), dir.file("link").c_str()), 0);
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);

    EXPECT_EQ(fileSize(dir.file("ten"), false), 10u);
    EXPECT_EQ(fileSize(dir.file("link"), true), 5000u);
    EXPECT_EQ(fileSize(dir.file("link"), false), 0u);
    EXPECT_EQ(fileSize(dir.path(), true), 0u);
    EXPECT_EQ(fileSize(dir.file("fifo"), true), 0u);
    EXPECT_EQ(fileSize(dir.file("missing"), true), 0u);

    // Only the four regular files count, 6110 bytes in total. The link and the FIFO add nothing,
    // and the 5000 bytes come from skip/big itself.
    EXPECT_EQ(dirSize(dir.path(), {}), 10u + 100 + 1000 + 5000);
    // The exclusion matches even though the directory is passed with a trailing "/", dropping
    // skip/big: 6110 - 5000 = 1110.
    EXPECT_EQ(dirSize(dir.path() + "/", {dir.file("skip")}), 10u + 100 + 1000)
        << "excluded at the first level only";
    // sub/skip sits at the second level, so the exclusion does not apply.
    EXPECT_EQ(dirSize(dir.path(), {dir.path() + "/sub/skip"}), 10u + 100 + 1000 + 5000);
    EXPECT_EQ(dirSize(dir.file("missing"), {}), 0u);
}

} // namespace
} // namespace zanto::utils
