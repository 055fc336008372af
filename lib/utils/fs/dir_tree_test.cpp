/*
 * Tests DirTree on a temporary tree built by the fixture: walk order, the files and recursive
 * modes, the three kinds of filter, stepping by hand, attributes and times, link cycles, and how
 * the root text is built from relative paths. Most checks compare sets, since the order of a
 * directory listing is not fixed.
 */
#include "utils/fs/dir_tree.h"

#include "test_support.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <set>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

namespace zanto::utils {
namespace {

using zt::test::TempDir;
using zt::test::writeFile;

void makeDir(const std::string& path)
{
    // ASSERT_EQ in a void helper ends only the helper; callers that must stop check
    // HasFatalFailure.
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path;
}

// Makes dir/inner/f, saves the current directory in saved and moves into dir, whose
// resolved name goes to cwd (both buffers of 4096 bytes).
void enterDirWithInnerFile(const TempDir& dir, char* saved, char* cwd)
{
    makeDir(dir.file("inner"));
    writeFile(dir.file("inner/f"), "");
    ASSERT_NE(getcwd(saved, 4096), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    // cwd comes from getcwd, the call DirTree::open uses, rather than from dir.path(), so expected
    // full names match even when the temporary path goes through a link.
    ASSERT_NE(getcwd(cwd, 4096), nullptr);
}

// Every entry the walk returns, by relative name, in walk order.
std::vector<std::string> walk(DirTree& tree)
{
    std::vector<std::string> out;
    // Starts from the entry open() already positioned on and steps with ++ until end().
    for (; !tree.end(); ++tree)
        out.push_back(tree.getRelName());
    return out;
}

std::set<std::string> asSet(const std::vector<std::string>& v)
{
    return {v.begin(), v.end()};
}

// Tree used by most cases:
//   a/ a/x a/sub/ a/sub/deep.TXT b/ b/y.txt notes.txt tmpfile dir.txt/ dir.txt/inner.log
class DirTreeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        makeDir(dir_.file("a"));
        makeDir(dir_.file("a/sub"));
        makeDir(dir_.file("b"));
        makeDir(dir_.file("dir.txt"));
        for (const char* f :
             {"a/x", "a/sub/deep.TXT", "b/y.txt", "notes.txt", "tmpfile", "dir.txt/inner.log"})
            writeFile(dir_.file(f), f);
    }

    TempDir dir_;
};

TEST_F(DirTreeTest, RecursiveWalkReturnsEachDirectoryBeforeItsContents)
{
    DirTree tree(true, true, dir_.path());
    const std::vector<std::string> order = walk(tree);
    EXPECT_EQ(asSet(order), (std::set<std::string>{"a", "a/x", "a/sub", "a/sub/deep.TXT", "b", "b/y.txt",
                                                   "notes.txt", "tmpfile", "dir.txt", "dir.txt/inner.log"}));
    // Ten entries for ten distinct names, so nothing is returned twice.
    EXPECT_EQ(order.size(), 10u);
    auto position = [&](const std::string& name) { return std::find(order.begin(), order.end(), name); };
    EXPECT_LT(position("a"), position("a/x"));
    EXPECT_LT(position("a/sub"), position("a/sub/deep.TXT"));
    // Depth first: a's contents come right after a, before any other top-level entry.
    const auto a = position("a");
    ASSERT_NE(a, order.end());
    // a holds three entries in all (x, sub, sub/deep.TXT), so the three places right after it must
    // each begin with "a/"; rfind at position 0 tests for a prefix.
    for (int i = 1; i <= 3; ++i)
        EXPECT_EQ((a + i)->rfind("a/", 0), 0u) << *(a + i);
    EXPECT_TRUE(tree.end());
}

TEST_F(DirTreeTest, ModesSelectFilesAndRecursion)
{
    // With files false the walk still descends, returning only the four directories.
    DirTree dirsOnly(false, true, dir_.path());
    EXPECT_EQ(asSet(walk(dirsOnly)), (std::set<std::string>{"a", "a/sub", "b", "dir.txt"}));

    DirTree flat(true, false, dir_.path());
    EXPECT_EQ(asSet(walk(flat)), (std::set<std::string>{"a", "b", "notes.txt", "tmpfile", "dir.txt"}));

    TempDir empty;
    DirTree none(true, true, empty.path());
    // An empty root leaves the walk unpositioned from the start, so the getters give their empty
    // values and ++ stays at the end.
    EXPECT_TRUE(none.end());
    EXPECT_EQ(none.getName(), "");
    EXPECT_EQ(none.getFullName(), "");
    EXPECT_FALSE(none.isDir());
    EXPECT_EQ(none.getTime(), 0);
    ++none;
    EXPECT_TRUE(none.end());

    DirTree missing;
    // The open fails with no level kept, so end() is true.
    EXPECT_FALSE(missing.open(true, true, dir_.file("missing")));
    EXPECT_TRUE(missing.end());
}

TEST_F(DirTreeTest, FiltersByNameRelativePathOrFullPath)
{
    // Included by name, any case; a directory that does not match is neither returned nor entered.
    DirTree txt("\\.txt$", false, true, true, dir_.path());
    // a and b do not match, so a/sub/deep.TXT and b/y.txt are never reached; dir.txt matches and
    // is entered, but inner.log does not match.
    EXPECT_EQ(asSet(walk(txt)), (std::set<std::string>{"notes.txt", "dir.txt"}));

    DirTree noTmp("TMP", true, true, false, dir_.path());
    // "TMP" excludes tmpfile despite the case difference; this walk does not recurse.
    EXPECT_EQ(asSet(walk(noTmp)), (std::set<std::string>{"a", "b", "notes.txt", "dir.txt"}));

    // A pattern with "/" is searched in the relative path: only a/x goes, not another x.
    writeFile(dir_.file("x"), "top-level x");
    DirTree rel("^a/x$", true, true, true, dir_.path());
    const auto relSet = asSet(walk(rel));
    EXPECT_EQ(relSet.count("a/x"), 0u);
    // The top-level x has relative path "x", which the anchored pattern does not match.
    EXPECT_EQ(relSet.count("x"), 1u);
    EXPECT_EQ(relSet.count("a/sub/deep.TXT"), 1u);

    // Anchored on a leading "/": the full path. b is excluded, a/sub/.. are not.
    DirTree full("^" + dir_.path() + "/b", true, true, true, dir_.path());
    const auto fullSet = asSet(walk(full));
    EXPECT_EQ(fullSet.count("b"), 0u);
    // b/y.txt is never reached, since b itself is not returned.
    EXPECT_EQ(fullSet.count("b/y.txt"), 0u);
    EXPECT_EQ(fullSet.count("a/x"), 1u);

    // A leading match-anything can begin with "/", so it too searches the full path.
    DirTree any;
    ASSERT_NE(any.addFilter(".*/a/sub", true), DirTree::INVALID_FILTER);
    ASSERT_TRUE(any.open(true, true, dir_.path()));
    const auto anySet = asSet(walk(any));
    EXPECT_EQ(anySet.count("a/sub"), 0u);
    EXPECT_EQ(anySet.count("a/x"), 1u);
}

TEST_F(DirTreeTest, FilterListKeepsTheDotFilter)
{
    DirTree tree;
    // An empty pattern and one that does not compile are both refused.
    EXPECT_EQ(tree.addFilter("", false), DirTree::INVALID_FILTER);
    EXPECT_EQ(tree.addFilter("(unbalanced", false), DirTree::INVALID_FILTER);
    // Index 0 is the dot filter, so added filters start at 1.
    EXPECT_EQ(tree.addFilter("x", true), 1u);
    EXPECT_EQ(tree.addFilter("y", true), 2u);

    tree.clearFilter(1);
    EXPECT_FALSE(tree.filterMatch("y")) << "later filters move down";
    EXPECT_TRUE(tree.filterMatch("x"));
    // Both calls are ignored: 7 is past the end and 0 is the dot filter.
    tree.clearFilter(7);
    tree.clearFilter(0);
    EXPECT_FALSE(tree.filterMatch(".."));
    EXPECT_FALSE(tree.filterMatch("y"));

    tree.clearFilters();
    EXPECT_TRUE(tree.filterMatch("y"));
    EXPECT_FALSE(tree.filterMatch("."));
    EXPECT_FALSE(tree.filterMatch(".."));
    // The dot filter is anchored at both ends, so three dots pass.
    EXPECT_TRUE(tree.filterMatch("..."));
}

TEST_F(DirTreeTest, StepsDownAndUpByHand)
{
    // The trailing "/" is stripped, so the full name below has one separator; with files false,
    // nextDir steps like next.
    DirTree tree(false, false, dir_.path() + "/");
    while (!tree.end() && tree.getName() != "a")
        tree.nextDir();
    ASSERT_EQ(tree.getName(), "a");
    EXPECT_EQ(tree.getFullName(), dir_.path() + "/a");
    // Only the root level is open.
    EXPECT_FALSE(tree.up()) << "at the root level";

    ASSERT_TRUE(tree.down());
    // a holds x and sub, but x is a file and this walk returns directories only.
    EXPECT_EQ(tree.getRelName(), "a/sub") << "only directories in this walk";
    EXPECT_TRUE(tree.isDir());
    EXPECT_FALSE(tree.next());
    // The deepest level is exhausted with two levels open: end() is true, yet up() still works.
    EXPECT_TRUE(tree.end());
    EXPECT_EQ(tree.getName(), "");

    ASSERT_TRUE(tree.up());
    EXPECT_EQ(tree.getName(), "a");
    EXPECT_FALSE(tree.end());

    DirTree files(true, false, dir_.path());
    std::set<std::string> seen;
    // The first entry may be a directory, so move to the first file before the loop.
    if (!files.isFile()) files.nextFile();
    for (; !files.end(); files.nextFile()) {
        EXPECT_TRUE(files.isFile());
        seen.insert(files.getName());
    }
    EXPECT_EQ(seen, (std::set<std::string>{"notes.txt", "tmpfile"}));
}

TEST_F(DirTreeTest, AttributesAndStatusChangeTime)
{
    const std::string file = dir_.file("notes.txt");
    ASSERT_EQ(chmod(file.c_str(), 0640), 0);
    const timeval old[2] = {{1000, 0}, {1000, 0}};
    // Setting access and modification times to second 1000 itself sets the status-change time to
    // now, which is what getTime returns.
    ASSERT_EQ(utimes(file.c_str(), old), 0);

    DirTree tree("^notes", false, true, false, dir_.path());
    ASSERT_FALSE(tree.end());
    // "^notes" includes by name and the walk does not recurse, so notes.txt is the only entry.
    EXPECT_EQ(tree.getAttr(), S_IFREG | 0640);
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(tree.getTime(), st.st_ctime);
    EXPECT_GT(tree.getTime(), 1000);
}

TEST_F(DirTreeTest, FollowsLinksButNotInCycles)
{
    // a/up and a/sub/root both lead to the root; a/toB leads to b, which is not an open level when
    // a is entered.
    ASSERT_EQ(symlink("..", dir_.file("a/up").c_str()), 0);
    ASSERT_EQ(symlink(dir_.path().c_str(), dir_.file("a/sub/root").c_str()), 0);
    ASSERT_EQ(symlink("../b", dir_.file("a/toB").c_str()), 0);

    DirTree tree(true, true, dir_.path());
    const auto seen = asSet(walk(tree));
    EXPECT_EQ(seen.count("a/toB/y.txt"), 1u) << "a link to another directory is entered";
    EXPECT_EQ(seen.count("a/up"), 1u) << "the cycle's link is returned";
    EXPECT_EQ(seen.count("a/sub/root"), 1u);
    EXPECT_EQ(seen.count("a/up/a"), 0u) << "but not entered";
    EXPECT_EQ(seen.count("a/sub/root/a"), 0u);
}

TEST(DirTree, RootAndRelativeRoots)
{
    // Root "/" is kept as it is, so full names read "/etc"; the check expects /etc to exist.
    DirTree root(false, false, "/");
    bool sawEtc = false;
    for (; !root.end(); ++root) {
        if (root.getName() == "etc") {
            sawEtc = true;
            EXPECT_EQ(root.getFullName(), "/etc");
        }
    }
    EXPECT_TRUE(sawEtc);

    TempDir dir;
    char saved[4096];
    char cwd[4096];
    enterDirWithInnerFile(dir, saved, cwd);
    // A fatal failure inside the helper does not end this test by itself.
    if (HasFatalFailure()) return;
    DirTree relative(true, false, "inner");
    DirTree current(true, false, static_cast<const char*>(nullptr));
    // Both root texts were made absolute when the walks were opened, so restoring the directory
    // leaves the expectations unchanged.
    ASSERT_EQ(chdir(saved), 0);

    ASSERT_FALSE(relative.end());
    EXPECT_EQ(relative.getFullName(), std::string(cwd) + "/inner/f");
    ASSERT_FALSE(current.end());
    // The null path opens the current directory, whose only entry is inner.
    EXPECT_EQ(current.getFullName(), std::string(cwd) + "/inner");
}

// A relative root is joined to the current directory with exactly one separator, and every
// trailing separator goes: the full names a filter sees never hold "//", also from "/".
TEST(DirTree, RelativeRootTextHasNoDoubledSeparator)
{
    TempDir dir;
    char saved[4096];
    char cwd[4096];
    enterDirWithInnerFile(dir, saved, cwd);
    if (HasFatalFailure()) return;
    DirTree doubled(true, false, "inner//");
    DirTree backslash(true, false, "inner/\\");
    ASSERT_EQ(chdir("/"), 0);
    // With "/" as the current directory the root text is "/etc", not "//etc".
    DirTree fromRoot(false, false, "etc");
    ASSERT_EQ(chdir(saved), 0);

    ASSERT_FALSE(doubled.end());
    EXPECT_EQ(doubled.getFullName(), std::string(cwd) + "/inner/f");
    ASSERT_FALSE(backslash.end());
    EXPECT_EQ(backslash.getFullName(), std::string(cwd) + "/inner/f");
    ASSERT_FALSE(fromRoot.end());
    // With files false the first entry is a subdirectory of /etc, so its full name begins with
    // "/etc/".
    EXPECT_EQ(fromRoot.getFullName().rfind("/etc/", 0), 0u) << fromRoot.getFullName();
}

} // namespace
} // namespace zanto::utils
