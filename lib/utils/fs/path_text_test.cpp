/*
 * Table-driven tests compare normalizePath, normalizeFileName, normalizePathName,
 * getParentDirectory and extractFileName with expected text. fullPath is tested inside a fixture
 * that moves the current directory to a fresh temporary one, so relative paths have a known base.
 */
#include "utils/fs/path_text.h"

#include "test_support.h"

#include <cerrno>
#include <climits>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace zanto::utils {
namespace {

struct NormalizeCase {
    const char* in;
    bool trailing;
    const char* out;
};

TEST(NormalizePath, UnifiesAndCollapsesSeparators)
{
    // Without dot resolution, "." and ".." stay as written.
    const NormalizeCase cases[] = {
        {"a\\\\b//c", false, "a/b/c"},
        {"a\\\\b//c", true, "a/b/c/"},
        {"", false, ""},
        {"", true, "/"},
        {"/", true, "/"},
        {"//srv\\share", false, "/srv/share"},
        {"a/b/", true, "a/b/"},
        {"a/./b/../c", false, "a/./b/../c"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(normalizePath(c.in, c.trailing, false), c.out) << c.in;
        // The third argument has no effect, so passing true here must give the same results.
        EXPECT_EQ(normalizePath(c.in, c.trailing, true, false), c.out) << c.in;
    }
}

TEST(NormalizePath, ResolvesDotsKeepingTheFirstComponent)
{
    // Note the cases where the first component is kept: "./a" and "../a" stay unchanged, "a/../b"
    // cuts back to "a/", and "../.." becomes "../".
    const std::pair<const char*, const char*> cases[] = {
        {"/a/b/../c", "/a/c"},
        {"a/./b", "a/b"},
        {"/a/b/c/../..", "/a"},
        {"x/a/../b", "x/b"},
        {"/a/./..", "/"},
        {"a/../b", "a/"},
        {"/x/a/b/../../../c", "/"},
        {"./a", "./a"},
        {"../a", "../a"},
        {"../..", "../"},
        {"/a/b/../", "/a/"},
        {"/a/.../b/..x/c..", "/a/.../b/..x/c.."},
        {"a\\b\\..\\\\c", "a/c"},
        {"/", "/"},
        {"", ""},
        {"a", "a"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(normalizePath(in, false, false, true), out) << in;
    // trailingSeparator puts back the "/" that resolution would otherwise leave off.
    EXPECT_EQ(normalizePath("/a/b/..", true, false, true), "/a/");
}

TEST(NormalizePath, FileNameAndPathNameForms)
{
    std::string path = "a\\\\b//c";
    EXPECT_EQ(normalizeFileName(path, true), "a/b/c/");
    EXPECT_EQ(path, "a/b/c/");

    // Unlike normalizePath, runs of separators are kept.
    EXPECT_EQ(normalizePathName("a//b"), "a//b/");
    EXPECT_EQ(normalizePathName("a\\b\\"), "a/b/");
    EXPECT_EQ(normalizePathName(""), "");
}

TEST(PathParts, ParentDirectoryAndFileName)
{
    // "a/b" and "//host" come back unchanged because their last separator is at index 1. "/" alone
    // gives "".
    const std::pair<const char*, const char*> parents[] = {
        {"/var/log/x.log", "/var/log/"},
        {"/var/log/", "/var/"},
        {"/x", "/"},
        {"x.log", ""},
        {"", ""},
        {"a/b", "a/b"},
        {"//host", "//host"},
        {"C:", "C:"},
        {"C:\\", "C:\\"},
        {"dir\\sub\\file", "dir\\sub\\"},
        {"/mixed\\dir/file", "/mixed\\dir/"},
        {"/", ""},
    };
    for (const auto& [in, out] : parents)
        EXPECT_EQ(getParentDirectory(in), out) << in;

    const std::pair<const char*, const char*> names[] = {
        {"dir\\sub/name", "name"}, {"a\\b", "b"}, {"name", "name"}, {"a/b\\c", "c"}, {"dir/", ""},
    };
    for (const auto& [in, out] : names)
        EXPECT_EQ(extractFileName(in), out) << in;
}

// Runs the test body with the current directory moved to a fresh temporary one.
class FullPathTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // cwd_ is read after the move, so it is the form getcwd reports. That can differ from
        // dir_.path() when the temporary path passes through a link.
        ASSERT_NE(getcwd(saved_, sizeof saved_), nullptr);
        ASSERT_EQ(chdir(dir_.path().c_str()), 0);
        char cwd[PATH_MAX];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        cwd_ = cwd;
    }
    // Restores the original directory for the tests that follow.
    void TearDown() override { ASSERT_EQ(chdir(saved_), 0); }

    zt::test::TempDir dir_;
    std::string cwd_;
    char saved_[PATH_MAX];
};

TEST_F(FullPathTest, RelativePathsResolveAgainstTheCurrentDirectory)
{
    std::string out;
    EXPECT_TRUE(fullPath(out, "sub/./x/../file", false));
    EXPECT_EQ(out, cwd_ + "/sub/file");

    EXPECT_TRUE(fullPath(out, "", false));
    EXPECT_EQ(out, cwd_);

    // The lookup fails, yet out already holds the absolute form.
    EXPECT_FALSE(fullPath(out, "missing", true));
    EXPECT_EQ(out, cwd_ + "/missing");

    zt::test::writeFile(dir_.file("present"), "x");
    EXPECT_TRUE(fullPath(out, "present", true));
    ASSERT_EQ(symlink("nowhere", dir_.file("dangling").c_str()), 0);
    EXPECT_TRUE(fullPath(out, "dangling", true)) << "a final link is not followed";

    // A leading backslash counts as absolute, so the current directory is not prepended.
    EXPECT_TRUE(fullPath(out, "\\abs//dir/../y", false));
    EXPECT_EQ(out, "/abs/y");
}

TEST_F(FullPathTest, OverlongResultIsRefused)
{
    std::string out;
    // With the leading "/", the first path is exactly 1024 bytes and passes; one more byte is
    // refused.
    EXPECT_TRUE(fullPath(out, "/" + std::string(1023, 'a'), false));
    EXPECT_FALSE(fullPath(out, "/" + std::string(1024, 'a'), false));
}

TEST_F(FullPathTest, CanonicalFormResolvesLinksWithinTheGivenSize)
{
    ASSERT_EQ(mkdir(dir_.file("real").c_str(), 0700), 0);
    ASSERT_EQ(symlink("real", dir_.file("link").c_str()), 0);
    const std::string expected = cwd_ + "/real";

    char out[PATH_MAX];
    // realpath resolves link to real before applying "..", so "link/../link" becomes cwd_/real.
    ASSERT_TRUE(fullPath(out, "link/../link", sizeof out));
    EXPECT_EQ(std::string(out), expected);

    // Exactly enough room, then one byte short: nothing may be written past size.
    std::string buffer(expected.size() + 8, '#');
    // Room for the text plus its terminator is exactly enough.
    ASSERT_TRUE(fullPath(buffer.data(), "link", static_cast<int>(expected.size() + 1)));
    EXPECT_EQ(std::string(buffer.c_str()), expected);
    buffer.assign(expected.size() + 8, '#');
    errno = 0;
    // One byte short must fail, leaving every '#' in place.
    EXPECT_FALSE(fullPath(buffer.data(), "link", static_cast<int>(expected.size())));
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(buffer, std::string(expected.size() + 8, '#'));

    EXPECT_FALSE(fullPath(out, "missing", sizeof out));
    // errno comes from realpath.
    EXPECT_EQ(errno, ENOENT);
}

} // namespace
} // namespace zanto::utils
