/*
 * Tests ZDir and the directory-stream helpers from dir_stream.h against a directory holding a
 * file, a subdirectory, a link, a FIFO and a bound socket. These check names and types with and
 * without links followed, as well as rewind, close and refusal of paths that are not readable
 * directories.
 */
#include "utils/fs/dir_stream.h"
#include "utils/fs/zdir.h"

#include "test_support.h"

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace zanto::tiny {
namespace {

// A directory holding one entry of each kind a test can make without privileges.
class MixedDir : public ::testing::Test {
protected:
    void SetUp() override
    {
        zt::test::writeFile(dir_.file("file"), "data");
        ASSERT_EQ(mkdir(dir_.file("sub").c_str(), 0700), 0);
        ASSERT_EQ(symlink("sub", dir_.file("link").c_str()), 0);
        ASSERT_EQ(mkfifo(dir_.file("fifo").c_str(), 0600), 0);
        // Binding a Unix socket to a path creates the socket entry in the directory.
        sock_ = socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(sock_, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string path = dir_.file("sock");
        // addr is zeroed and the path is shorter than sun_path, so the copied name stays
        // NUL-terminated.
        ASSERT_LT(path.size(), sizeof addr.sun_path);
        path.copy(addr.sun_path, path.size());
        ASSERT_EQ(bind(sock_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
    void TearDown() override { close(sock_); }

    // Uses EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions
    // returning void.
    std::map<std::string, int> list(unsigned mode)
    {
        std::map<std::string, int> out;
        ZDir d;
        EXPECT_TRUE(d.open(dir_.path().c_str(), mode));
        ZDir::DirEntry e;
        while (d.readNextEntry(e) != nullptr)
            out[e.name] = e.type;
        return out;
    }

    zt::test::TempDir dir_;
    int sock_ = -1;
};

TEST_F(MixedDir, ListsEveryEntryWithItsTypeWithoutFollowingLinks)
{
    // link is reported as a link rather than a directory, and "." and ".." appear too.
    const std::map<std::string, int> typed = {
        {".", ZDir::TYPE_DIR},       {"..", ZDir::TYPE_DIR},    {"file", ZDir::TYPE_FILE},
        {"sub", ZDir::TYPE_DIR},     {"link", ZDir::TYPE_LINK}, {"fifo", ZDir::TYPE_FIFO},
        {"sock", ZDir::TYPE_SOCKET},
    };
    EXPECT_EQ(list(ZDir::COLLECT_TYPES), typed);

    std::map<std::string, int> untyped;
    for (const auto& [name, type] : typed)
        untyped[name] = ZDir::TYPE_UNKNOWN;
    // Without COLLECT_TYPES every entry's type is TYPE_UNKNOWN.
    EXPECT_EQ(list(0), untyped);
}

TEST_F(MixedDir, DirectoryStreamFillsInTypes)
{
    DirStreamGuard guard(dir_.path().c_str());
    ASSERT_NE(guard.getDir(), nullptr);
    EXPECT_EQ(guard.getDir()->path, dir_.path());
    EXPECT_GE(getDirfd(guard.getDir()), 0);

    std::map<std::string, int> seen;
    // readdirstat returns entries with d_type filled in, and null at the end.
    while (struct dirent* e = readdirstat(guard.getDir()))
        seen[e->d_name] = e->d_type;
    const std::map<std::string, int> expected = {
        {".", DT_DIR},    {"..", DT_DIR},    {"file", DT_REG},  {"sub", DT_DIR},
        {"link", DT_LNK}, {"fifo", DT_FIFO}, {"sock", DT_SOCK},
    };
    EXPECT_EQ(seen, expected);

    // fillInType works from the name alone, as for file systems that report no type.
    struct dirent entry {};
    std::strcpy(entry.d_name, "fifo");
    entry.d_type = DT_UNKNOWN;
    fillInType(&entry, dir_.path().c_str());
    EXPECT_EQ(entry.d_type, DT_FIFO);
    std::strcpy(entry.d_name, "missing");
    // The directory is given with a trailing "/" this time, and the missing name leaves the
    // earlier DT_FIFO in place.
    fillInType(&entry, (dir_.path() + "/").c_str());
    EXPECT_EQ(entry.d_type, DT_FIFO) << "left alone when lstat fails";
}

TEST_F(MixedDir, ReentrantReadCopiesEachEntry)
{
    DirStreamGuard guard(dir_.path().c_str());
    ASSERT_NE(guard.getDir(), nullptr);
    struct dirent entry {};
    struct dirent* result = nullptr;
    int count = 0;
    // Each result must point at the caller's entry, and the loop ends when result becomes null.
    while (readdirstat_r(guard.getDir(), &entry, &result) == 0 && result != nullptr) {
        EXPECT_EQ(result, &entry);
        if (std::string(entry.d_name) == "link") {
            EXPECT_EQ(entry.d_type, DT_LNK);
        }
        ++count;
    }
    EXPECT_EQ(result, nullptr);
    // Seven entries: ".", "..", file, sub, link, fifo and sock.
    EXPECT_EQ(count, 7);
}

TEST(ZDir, EmptyDirectoryRewindAndClose)
{
    zt::test::TempDir dir;
    ZDir d;
    EXPECT_FALSE(d.is_opened());
    ZDir::DirEntry e;
    // Before open, reading, rewinding and closing all fail.
    EXPECT_EQ(d.readNextEntry(e), nullptr);
    EXPECT_FALSE(d.rewind());
    EXPECT_FALSE(d.close());

    ASSERT_TRUE(d.open(dir.path().c_str(), ZDir::COLLECT_TYPES));
    EXPECT_TRUE(d.is_opened());
    EXPECT_FALSE(d.open(dir.path().c_str(), 0)) << "already open";
    int count = 0;
    while (d.readNextEntry(e) != nullptr)
        ++count;
    // An empty directory still lists "." and "..".
    EXPECT_EQ(count, 2);

    // The file is created after open, so it appears only because rewind reads the directory again.
    zt::test::writeFile(dir.file("late"), "");
    ASSERT_TRUE(d.rewind());
    count = 0;
    while (d.readNextEntry(e) != nullptr)
        ++count;
    EXPECT_EQ(count, 3) << "rewind reads the directory again";

    EXPECT_TRUE(d.close());
    EXPECT_FALSE(d.is_opened());
    // A second close fails because the lister is no longer open.
    EXPECT_FALSE(d.close());
}

TEST(ZDir, RefusesWhatIsNotAReadableDirectory)
{
    zt::test::TempDir dir;
    zt::test::writeFile(dir.file("file"), "x");
    ASSERT_EQ(symlink(dir.path().c_str(), dir.file("link").c_str()), 0);
    const std::pair<std::string, int> cases[] = {
        {dir.file("missing"), ENOENT},
        {dir.file("file"), ENOTDIR},
    };
    for (const auto& [path, error] : cases) {
        ZDir d;
        errno = 0;
        EXPECT_FALSE(d.open(path.c_str(), ZDir::COLLECT_TYPES)) << path;
        EXPECT_EQ(errno, error) << path;
        EXPECT_FALSE(d.is_opened());
    }
    ZDir d;
    EXPECT_FALSE(d.open(nullptr, 0));
    // Opening through the root link lists the temporary directory itself.
    ASSERT_TRUE(d.open(dir.file("link").c_str(), 0)) << "a root link to a directory is listed";
    ZDir::DirEntry e;
    int count = 0;
    while (d.readNextEntry(e) != nullptr)
        ++count;
    // Four entries: ".", "..", file and link.
    EXPECT_EQ(count, 4);

    // A guard on a missing or null path holds no stream, and readdirstat accepts null.
    DirStreamGuard missing(dir.file("missing").c_str());
    EXPECT_EQ(missing.getDir(), nullptr);
    DirStreamGuard none(nullptr);
    EXPECT_EQ(none.getDir(), nullptr);
    EXPECT_EQ(readdirstat(nullptr), nullptr);
}

} // namespace
} // namespace zanto::tiny
