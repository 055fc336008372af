/*
 * Table-driven tests of FileName: each Case gives a path and flags with the expected validity and
 * safe path. They cover the length limit, trailing separators, "..", NUL characters and
 * backslashes, the holding-directory check against directories, files and links, and copies and a
 * subclass rule.
 */
#include "utils/fs/file_name.h"

#include "test_support.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace zanto::utils {
namespace {

using namespace std::string_literals;

struct Case {
    std::string path;
    unsigned long long flags;
    bool valid;
    std::string safe;
};

void check(const Case& c)
{
    const FileName name(c.path, c.flags);
    EXPECT_EQ(name.isValid(), c.valid) << "path [" << c.path << "] flags " << c.flags;
    EXPECT_EQ(name.getSafe(), c.safe) << "path [" << c.path << "] flags " << c.flags;
}

TEST(FileName, TextRules)
{
    const std::string longest = std::string(1019, 'a') + "/b.log";
    // 1019 characters plus "/b.log" make 1025, one over the limit; substr(1) is exactly 1024 and
    // passes.
    ASSERT_EQ(longest.size(), 1025u);
    // The "s" literals keep embedded NUL characters inside the std::string.
    const Case cases[] = {
        {"logs/debug.log", FileName::NO_CONSTRAINTS, true, "logs/debug.log"},
        {"logs//debug.log", FileName::NORMALIZE, true, "logs/debug.log"},
        {"/abs/./x.log", FileName::NO_CONSTRAINTS, true, "/abs/./x.log"},
        {longest.substr(1), FileName::NO_CONSTRAINTS, true, longest.substr(1)},
        {longest, FileName::NO_CONSTRAINTS, false, ""},
        {"logs/", FileName::NO_CONSTRAINTS, false, ""},
        {"", FileName::NO_CONSTRAINTS, false, ""},
        {"x\0"s, FileName::NO_CONSTRAINTS, false, ""},
        // Climbing to a parent.
        {"../x.log", FileName::DONT_GO_LOWER, false, ""},
        {"a/../x.log", FileName::DONT_GO_LOWER, false, ""},
        {"x/..", FileName::DONT_GO_LOWER, false, ""},
        {"../x.log", FileName::NO_CONSTRAINTS, true, "../x.log"},
        {"a/../x.log", FileName::NO_CONSTRAINTS, true, "a/../x.log"},
        {"x/..", FileName::NO_CONSTRAINTS, true, "x/.."},
        {"a/.../x..", FileName::DONT_GO_LOWER, true, "a/.../x.."},
        // Prohibited characters: repaired in the last component, fatal earlier.
        {"dir/a\0b"s, FileName::NO_CONSTRAINTS, false, "dir/ab"},
        {"/d//a\0b"s, FileName::NORMALIZE, false, "/d/ab"},
        {"a\0b"s, FileName::NORMALIZE, false, "ab"},
        {"d\0/x"s, FileName::NO_CONSTRAINTS, false, ""},
        {"d/\0"s.append("/x"), FileName::NO_CONSTRAINTS, false, ""},
        // A backslash is an ordinary character.
        {"a\\b", FileName::NO_CONSTRAINTS, true, "a\\b"},
        {"a\\b", FileName::NORMALIZE, true, "a/b"},
    };
    for (const auto& c : cases)
        check(c);
}

TEST(FileName, ParentDirectoryMustExist)
{
    zt::test::TempDir dir;
    ASSERT_EQ(mkdir(dir.file("real").c_str(), 0700), 0);
    ASSERT_EQ(symlink("real", dir.file("link").c_str()), 0);
    zt::test::writeFile(dir.file("file"), "");

    const auto P = FileName::PARENT_DIR_EXISTS;
    // The link fails because the parent is checked with lstat; "/x.log" fails because its parent
    // text is empty; the NUL case stays invalid but keeps its repaired safe path.
    const Case cases[] = {
        {dir.file("real/x.log"), P, true, dir.file("real/x.log")},
        {dir.file("missing/x.log"), P, false, ""},
        {dir.file("file/x.log"), P, false, ""},
        {dir.file("link/x.log"), P, false, ""},
        {"/x.log", P, false, ""},
        {dir.file("real/a\0b"s), P, false, dir.file("real/ab")},
        {dir.file("real//x.log"), P | FileName::NORMALIZE, true, dir.file("real/x.log")},
    };
    for (const auto& c : cases)
        check(c);

    // Without a directory part the path itself must name a directory.
    char saved[4096];
    ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
    // Relative names now resolve inside dir, so "real" is checked as a directory and "file" as a
    // regular file.
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    const FileName directory("real", P);
    const FileName file("file", P);
    ASSERT_EQ(chdir(saved), 0);
    EXPECT_TRUE(directory.isValid());
    EXPECT_FALSE(file.isValid());
}

// A subclass rule runs last and may reject a path the base accepted.
class NoHiddenFiles : public FileName {
public:
    // The base constructor's call reached only FileName::additionalCheck, so the rule runs again
    // here.
    NoHiddenFiles(const std::string& path) : FileName(path, NO_CONSTRAINTS) { additionalCheck(); }

protected:
    void additionalCheck() override
    {
        const std::size_t slash = safe_.rfind('/');
        // Tests whether the last component of the safe path starts with ".".
        if (safe_.compare(slash == std::string::npos ? 0 : slash + 1, 1, ".") == 0) {
            valid_ = false;
            safe_.clear();
        }
    }
};

TEST(FileName, CopiesAndSubclassRules)
{
    const FileName bad("dir/a\0b"s, FileName::NO_CONSTRAINTS);
    // The copy keeps both the invalid state and the repaired safe path.
    const FileName copy(bad);
    EXPECT_FALSE(copy.isValid());
    EXPECT_EQ(copy.getSafe(), "dir/ab");

    FileName assigned("ok.log", FileName::NO_CONSTRAINTS);
    assigned = bad;
    EXPECT_FALSE(assigned.isValid());
    EXPECT_EQ(assigned.getSafe(), "dir/ab");

    EXPECT_TRUE(NoHiddenFiles("logs/visible").isValid());
    EXPECT_FALSE(NoHiddenFiles("logs/.hidden").isValid());
    EXPECT_EQ(NoHiddenFiles("logs/.hidden").getSafe(), "");
}

} // namespace
} // namespace zanto::utils
