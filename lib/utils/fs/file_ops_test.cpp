/*
 * Google Test cases for the file helpers and the dynamic-library wrappers, each working in its own
 * TempDir from test_support. Trees are built with a link to a second TempDir, so removal and
 * copying can be checked not to follow it. Seeded random data makes copies span several 4096-byte
 * blocks. Tests that depend on the process umask set it through UmaskGuard, and the test that
 * needs an unprivileged user runs only as root and does the removal in a forked child.
 */
#include "utils/fs/dynlib.h"
#include "utils/fs/file_ops.h"

#include "test_support.h"

#include <cerrno>
#include <cmath>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <random>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zanto::tiny {
namespace {

using zt::test::isDirectory;
using zt::test::pathExists;
using zt::test::readFile;
using zt::test::TempDir;
using zt::test::writeFile;

mode_t permissions(const std::string& path)
{
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    // Masks with 07777 so that setuid, setgid and sticky bits would also show up in a comparison.
    return st.st_mode & 07777;
}

std::string randomBytes(std::size_t n)
{
    // The seed is fixed, so every run produces the same bytes and a failure can be reproduced.
    std::mt19937 gen(42);
    std::string out(n, '\0');
    for (char& c : out)
        c = static_cast<char>(gen());
    return out;
}

// Sets the process umask for one test and restores it afterwards.
class UmaskGuard {
public:
    // umask returns the previous mask, which the destructor puts back.
    explicit UmaskGuard(mode_t mask) : saved_(umask(mask)) {}
    ~UmaskGuard() { umask(saved_); }

private:
    mode_t saved_;
};

TEST(MakeDirectory, CreatesParentsAndReportsExisting)
{
    TempDir dir;
    // The double slash and the trailing slash exercise run skipping and trailing-slash stripping
    // in z_wmkdir.
    const std::string path = dir.file("a/b//c/");
    ASSERT_EQ(z_mkdir(path.c_str(), 0755, MKDIR_PARENTS), 0);
    EXPECT_TRUE(isDirectory(dir.file("a/b/c")));
    errno = 0;
    // The second call reaches the final mkdir with every part present, which fails with EEXIST.
    EXPECT_EQ(z_mkdir(path.c_str(), 0755, MKDIR_PARENTS), -1);
    EXPECT_EQ(errno, EEXIST);

    EXPECT_EQ(z_mkdir(dir.file("x/y").c_str(), 0755, 0), -1) << "no parents without the flag";
    EXPECT_EQ(errno, ENOENT);
    writeFile(dir.file("file"), "");
    // The prefix "file" exists as a plain file, so the mkdir of "file/sub" fails with ENOTDIR.
    EXPECT_EQ(z_mkdir(dir.file("file/sub/deeper").c_str(), 0755, MKDIR_PARENTS), -1);
    EXPECT_EQ(errno, ENOTDIR);

    // errno is preset so the check proves that the all-slash path clears it.
    errno = EBADF;
    EXPECT_EQ(z_mkdir("///", 0755, MKDIR_PARENTS), 0);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(z_mkdir("", 0755, 0), -1);
    EXPECT_EQ(z_mkdir(nullptr, 0755, 0), -1);
}

TEST(MakeDirectory, RelativePathWithParents)
{
    TempDir dir;
    char saved[4096];
    ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    // There is no leading '/', so the first prefix made is "a", relative to the current directory.
    // The result is saved and the directory restored before any check can end the test.
    const int rc = z_mkdir("a/b/c/", 0755, MKDIR_PARENTS);
    ASSERT_EQ(chdir(saved), 0);
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(isDirectory(dir.file("a/b/c")));
}

TEST(AdminDir, OwnerOnlyModeWhateverTheUmask)
{
    // With umask 0 nothing narrows the requested mode, so the 0700 comes from createAdminDir
    // alone.
    UmaskGuard mask(0);
    TempDir dir;
    const std::string path = dir.file("private");
    ASSERT_TRUE(createAdminDir(path));
    EXPECT_EQ(permissions(path), 0700u);
    EXPECT_FALSE(createAdminDir(path)) << "an existing directory is refused";
    // mkdir makes no parents, so a missing parent fails.
    EXPECT_FALSE(createAdminDir(dir.file("missing/private")));

    writeFile(dir.file("file"), "");
    ASSERT_EQ(chmod(dir.file("file").c_str(), 0666), 0);
    // A file gets the directory mode too, execute bit included.
    EXPECT_TRUE(setRightsToAdminOnly(dir.file("file"), false));
    EXPECT_EQ(permissions(dir.file("file")), 0700u);
    EXPECT_FALSE(setRightsToAdminOnly(dir.file("missing"), false));
}

// Builds a tree with files, nested directories and a link to a directory outside it.
void buildTree(const TempDir& dir, const std::string& outside)
{
    ASSERT_EQ(z_mkdir(dir.file("tree/a/b").c_str(), 0755, MKDIR_PARENTS), 0);
    ASSERT_EQ(mkdir(dir.file("tree/empty").c_str(), 0755), 0);
    writeFile(dir.file("tree/top"), "top");
    // 10000 bytes take three 4096-byte reads in filecopy, the last one short.
    writeFile(dir.file("tree/a/x"), randomBytes(10000));
    writeFile(dir.file("tree/a/b/y"), "y");
    // The link points outside the tree; a walk that followed it would reach the files of outside.
    ASSERT_EQ(symlink(outside.c_str(), dir.file("tree/a/outside").c_str()), 0);
}

TEST(RemoveTree, RemovesEverythingButFollowsNoLink)
{
    TempDir dir;
    TempDir outside;
    writeFile(outside.file("keep"), "keep");
    buildTree(dir, outside.path());

    EXPECT_EQ(removeDirWithContent(dir.file("tree").c_str()), 0);
    EXPECT_FALSE(pathExists(dir.file("tree")));
    // The linked directory keeps its content, so the link was unlinked, not descended into.
    EXPECT_EQ(readFile(outside.file("keep")), "keep");

    errno = 0;
    // The tree is gone, so opening it fails with ENOENT.
    EXPECT_EQ(removeDirWithContent(dir.file("tree").c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
    // A null path is given ENOENT too.
    EXPECT_EQ(removeDirWithContent(nullptr), -1);
    EXPECT_EQ(errno, ENOENT);

    ASSERT_EQ(mkdir(dir.file("d").c_str(), 0755), 0);
    EXPECT_EQ(removedir(dir.file("d").c_str()), 0);
    EXPECT_EQ(removedir(dir.file("d").c_str()), -1);
}

// An unprivileged user cannot empty a read-only directory; the removal must still
// take every other entry. Root ignores permissions, so the removal runs in a child
// that drops to nobody.
TEST(RemoveTree, GoesOnAfterAnEntryThatCannotBeRemoved)
{
    ZT_REQUIRE_ROOT();
    TempDir dir;
    // The TempDir is opened to others so the child can still reach the tree once it is
    // unprivileged.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string root = dir.file("tree");
    for (const char* d : {"", "/locked", "/open", "/z"})
        ASSERT_EQ(mkdir((root + d).c_str(), 0755), 0);
    for (const char* f : {"/a", "/locked/stuck", "/open/gone", "/z/gone"})
        writeFile(root + f, "x");
    for (const char* p : {"", "/locked", "/open", "/z", "/a", "/locked/stuck", "/open/gone", "/z/gone"})
        ASSERT_EQ(chown((root + p).c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod((root + "/locked").c_str(), 0555), 0);

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // _exit keeps the child from running the test framework's exit handling; 10 marks a failed
        // privilege drop and 0 the expected -1 result.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
        errno = 0;
        const int rc = removeDirWithContent(root.c_str());
        _exit(rc == -1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the result is -1";

    // The entry under locked stays and the entries beside it are gone, whatever order readdir gave
    // them in.
    EXPECT_TRUE(pathExists(root + "/locked/stuck"));
    for (const char* p : {"/a", "/open", "/z"})
        EXPECT_FALSE(pathExists(root + p)) << p;
}

TEST(CopyTree, CopiesFilesAndOptionallySubdirectories)
{
    TempDir dir;
    TempDir outside;
    buildTree(dir, outside.path());
    const std::string src = dir.file("tree");

    // Non-recursive: only top-level regular files are copied, into a new directory made with mode
    // 0700.
    ASSERT_EQ(copyDirectoryWithContent(src.c_str(), dir.file("flat").c_str(), false), 0);
    EXPECT_EQ(readFile(dir.file("flat/top")), "top");
    EXPECT_FALSE(pathExists(dir.file("flat/a")));
    EXPECT_EQ(permissions(dir.file("flat")), 0700u);

    // With recursive, the missing parents deep and er are made too.
    ASSERT_EQ(copyDirectoryWithContent(src.c_str(), dir.file("deep/er/copy").c_str(), true), 0);
    EXPECT_EQ(readFile(dir.file("deep/er/copy/a/x")), readFile(dir.file("tree/a/x")));
    EXPECT_EQ(readFile(dir.file("deep/er/copy/a/b/y")), "y");
    // An empty directory is still created, because each directory is made before its content is
    // copied.
    EXPECT_TRUE(isDirectory(dir.file("deep/er/copy/empty")));
    EXPECT_FALSE(pathExists(dir.file("deep/er/copy/a/outside"))) << "links are skipped";

    // The destination c is made first; then the missing source cannot be opened, which gives 1.
    EXPECT_EQ(copyDirectoryWithContent(dir.file("missing").c_str(), dir.file("c").c_str(), false), 1);
    // Without recursive, z_mkdir gets no MKDIR_PARENTS, so the missing parent no makes it fail
    // with 1.
    EXPECT_EQ(copyDirectoryWithContent(src.c_str(), dir.file("no/parents").c_str(), false), 1);
}

TEST(CopyTree, IntoItsOwnSubdirectoryCopiesOnce)
{
    TempDir dir;
    TempDir outside;
    buildTree(dir, outside.path());
    const std::string dst = dir.file("tree/backup");
    // The destination is created inside the source before the listing, so the walk meets backup
    // and has to skip it.
    ASSERT_EQ(copyDirectoryWithContent(dir.file("tree").c_str(), dst.c_str(), true), 0);
    EXPECT_EQ(readFile(dst + "/a/b/y"), "y");
    EXPECT_FALSE(pathExists(dst + "/backup"));
}

TEST(CopyTree, ReportsWhichSideFailed)
{
    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("src").c_str(), 0700), 0);
    writeFile(dir.file("src/f"), "f");
    // A directory in the way of the copied file makes writing the destination fail.
    ASSERT_EQ(z_mkdir(dir.file("dst/f").c_str(), 0700, MKDIR_PARENTS), 0);
    // filecopy cannot open the directory dst/f for writing; that destination failure comes back
    // from copyTree as 3.
    EXPECT_EQ(copyDirectoryWithContent(dir.file("src").c_str(), dir.file("dst").c_str(), false), 3);
}

TEST(CopyFile, CopiesContentAndMode)
{
    UmaskGuard mask(0);
    TempDir dir;
    // Three full blocks plus 17 bytes, so the last read is short.
    const std::string data = randomBytes(3 * 4096 + 17);
    writeFile(dir.file("src"), data);
    ASSERT_EQ(chmod(dir.file("src").c_str(), 0751), 0);

    ASSERT_EQ(filecopy(dir.file("src").c_str(), dir.file("plain").c_str(), 0, false), FILECOPY_OK);
    EXPECT_EQ(readFile(dir.file("plain")), data);
    // With umask 0 a 0666 create mode would show; 0600 is what filecopy asks for without copyMode.
    EXPECT_EQ(permissions(dir.file("plain")), 0600u) << "never wider because of the umask";

    // failIfExists with a new name still succeeds, and copyMode gives exactly 0751 because the
    // umask is 0.
    ASSERT_EQ(filecopy(dir.file("src").c_str(), dir.file("moded").c_str(), 1, true), FILECOPY_OK);
    EXPECT_EQ(permissions(dir.file("moded")), 0751u);

    writeFile(dir.file("longer"), std::string(50000, 'z'));
    // 50000 bytes against the 12305 bytes of data: without truncation a tail of z would remain.
    ASSERT_EQ(filecopy(dir.file("src").c_str(), dir.file("longer").c_str(), 0, false), FILECOPY_OK);
    EXPECT_EQ(readFile(dir.file("longer")), data) << "an existing destination is truncated";

    writeFile(dir.file("empty"), "");
    // An empty source makes the first read return zero, so plain is left truncated and empty.
    ASSERT_EQ(filecopy(dir.file("empty").c_str(), dir.file("plain").c_str(), 0, false), FILECOPY_OK);
    EXPECT_EQ(readFile(dir.file("plain")), "");
}

TEST(CopyFile, LeavesTheDestinationAloneOnRefusal)
{
    TempDir dir;
    writeFile(dir.file("src"), "new");
    writeFile(dir.file("dst"), "old");
    ASSERT_EQ(symlink(dir.file("target").c_str(), dir.file("dangling").c_str()), 0);
    ASSERT_EQ(mkdir(dir.file("subdir").c_str(), 0700), 0);

    struct Case {
        std::string src, dst;
        int failIfExists, result, error;
    };
    // Row by row: an existing dst; a missing source, still refused on the destination because the
    // lstat check comes first; a dangling link, refused without its target being made; a missing
    // source without failIfExists; a directory as source, EISDIR; a file onto itself, EINVAL from
    // the device and inode check; a destination in a missing directory, ENOENT from open.
    const Case cases[] = {
        {dir.file("src"), dir.file("dst"), 1, FILECOPY_DESTINATION_FAILED, EEXIST},
        {dir.file("missing"), dir.file("dst"), 1, FILECOPY_DESTINATION_FAILED, EEXIST},
        {dir.file("src"), dir.file("dangling"), 1, FILECOPY_DESTINATION_FAILED, EEXIST},
        {dir.file("missing"), dir.file("dst"), 0, FILECOPY_SOURCE_FAILED, ENOENT},
        {dir.file("subdir"), dir.file("dst"), 0, FILECOPY_SOURCE_FAILED, EISDIR},
        {dir.file("dst"), dir.file("dst"), 0, FILECOPY_DESTINATION_FAILED, EINVAL},
        {dir.file("src"), dir.file("nodir/dst"), 0, FILECOPY_DESTINATION_FAILED, ENOENT},
    };
    for (const auto& c : cases) {
        errno = 0;
        EXPECT_EQ(filecopy(c.src.c_str(), c.dst.c_str(), c.failIfExists, false), c.result)
            << c.src << " " << c.dst;
        EXPECT_EQ(errno, c.error) << c.src << " " << c.dst;
    }
    // None of the refusals touched dst, the self-copy included, since it is refused before
    // truncation.
    EXPECT_EQ(readFile(dir.file("dst")), "old");
    EXPECT_FALSE(pathExists(dir.file("target"))) << "a planted link is not followed";
}

TEST(CopyFile, ReportsAFullDevice)
{
    if (!pathExists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    TempDir dir;
    writeFile(dir.file("src"), "data");
    errno = 0;
    // /dev/full is not a regular file, so it is not truncated; the write fails with ENOSPC, which
    // errno keeps through close.
    EXPECT_EQ(filecopy(dir.file("src").c_str(), "/dev/full", 0, false), FILECOPY_DESTINATION_FAILED);
    EXPECT_EQ(errno, ENOSPC);
}

TEST(FileExtension, IgnoresCase)
{
    struct Case {
        const char* path;
        const char* ext;
        bool result;
    };
    // x.tar.gz fails because only the tail is compared; an empty ext matches any path; the
    // equal-length pair tests the edge where the tail is the whole path.
    const Case cases[] = {
        {"archive.TAR", ".tar", true}, {"a", ".tar", false},   {"x.tar.gz", ".tar", false},
        {"x.log", "", true},           {".tar", ".TAR", true}, {nullptr, ".tar", false},
        {"x.tar", nullptr, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fext(c.path, c.ext), c.result)
            << (c.path ? c.path : "null") << " " << (c.ext ? c.ext : "null");
}

TEST(Truncate, CutsOrExtendsAtTheGivenOrCurrentPosition)
{
    TempDir dir;
    const std::string path = dir.file("f");
    writeFile(path, std::string(100, 'a'));
    const int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);

    // Overwrites the first 10 bytes and leaves the position at 10.
    ASSERT_EQ(write(fd, "0123456789", 10), 10);
    // A negative length cuts at the current position, 10.
    EXPECT_EQ(z_ftruncate(fd, -1), 0);
    EXPECT_EQ(readFile(path), std::string("0123456789"));

    // Extends past the end, and the position moves to 64 as well.
    EXPECT_EQ(z_ftruncate(fd, 64), 0);
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 64);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_size, 64);
    close(fd);

    // fd is closed, so lseek fails with EBADF before ftruncate is tried.
    EXPECT_EQ(z_ftruncate(fd, 0), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST(Seek64, BeyondFourGigabytes)
{
    TempDir dir;
    FILE* f = fopen(dir.file("sparse").c_str(), "w+");
    ASSERT_NE(f, nullptr);
    // 5 GiB does not fit a 32-bit offset; seeking with nothing written is enough to test the off_t
    // path.
    const long long far = 5LL * 1024 * 1024 * 1024;
    EXPECT_EQ(fseek64(f, far, SEEK_SET), 0);
    EXPECT_EQ(ftell64(f), far);
    fclose(f);
    // Null files give 0 from both wrappers.
    EXPECT_EQ(fseek64(nullptr, 1, SEEK_SET), 0);
    EXPECT_EQ(ftell64(nullptr), 0);
    EXPECT_EQ(ansiPathToPathString(nullptr), "");
    EXPECT_EQ(ansiPathToPathString("/x"), "/x");
}

TEST(DynamicLibrary, BindsASymbolOfARealLibrary)
{
    // libm.so.6 is the C math library on glibc systems; its cos gives a symbol whose result can be
    // checked.
    void* lib = dllOpen("libm.so.6", RTLD_LAZY);
    ASSERT_TRUE(checkDLL(lib)) << dllError();
    auto* cosine = reinterpret_cast<double (*)(double)>(dllSym(lib, "cos"));
    ASSERT_TRUE(checkSymbol(reinterpret_cast<void*>(cosine)));
    EXPECT_DOUBLE_EQ(cosine(0.0), 1.0);
    // A missing symbol gives null and leaves a message for dllError.
    EXPECT_EQ(dllSym(lib, "no_such_symbol_here"), nullptr);
    EXPECT_NE(dllError(), nullptr);
    EXPECT_EQ(dllClose(lib), 0);

    EXPECT_EQ(dllOpen("libdoes-not-exist.so.9", RTLD_LAZY), nullptr);
    const char* why = dllError();
    ASSERT_NE(why, nullptr);
    // The message names the library that failed to load.
    EXPECT_NE(std::string(why).find("libdoes-not-exist.so.9"), std::string::npos);
    EXPECT_EQ(dllSym(nullptr, "cos"), nullptr) << "a null handle is not the global scope";
    EXPECT_EQ(dllClose(nullptr), -1);
}

} // namespace
} // namespace zanto::tiny
