/*
 * Tests the clock's wall-clock conversions, with tolerances that allow for time passing between
 * readings. Also tests the directory helpers on a temporary tree: creation with mode 0700, and
 * emptying that keeps the listed paths and the subdirectories and removes a symbolic link without
 * touching its target.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/cmn/clock.h"
#include "core/cmn/dirs.h"
#include "test_support.h"

namespace {

TEST(CmnClock, WallClockConversions)
{
    const time_t now = time(nullptr);
    const std::uint64_t current = cmn::getMs64();
    // A past time maps to the current reading, which may be taken up to a second later.
    EXPECT_LE(current, cmn::getMs64FromPermanent(now - 100) + 1000)
        << "a past time gives the current reading";
    EXPECT_GE(cmn::getMs64FromPermanent(now - 100), current);
    const std::uint64_t inAMinute = cmn::getMs64FromPermanent(now + 60);
    EXPECT_NEAR(static_cast<double>(inAMinute - current), 60000.0, 2000.0);
    EXPECT_NEAR(static_cast<double>(cmn::getMs64AsPermanent(current + 30000)), static_cast<double>(now + 30),
                2.0);
    // Guarded so that subtracting 5000 can't wrap below zero.
    EXPECT_NEAR(static_cast<double>(cmn::getMs64AsPermanent(current > 5000 ? current - 5000 : 0)),
                static_cast<double>(now), 2.0);
}

TEST(CmnDirs, CreateAndEmpty)
{
    zt::test::TempDir temp;
    EXPECT_FALSE(createDir(""));
    const std::string dir = temp.file("state");
    ASSERT_TRUE(createDir(dir));
    struct stat st;
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(createDir(dir)) << "an existing directory is fine";

    zt::test::writeFile(dir + "/a", "1");
    zt::test::writeFile(dir + "/keep", "2");
    ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0700), 0);
    zt::test::writeFile(dir + "/sub/b", "3");
    // A link to a directory outside is removed, not followed.
    const std::string outside = temp.file("outside");
    ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
    zt::test::writeFile(outside + "/precious", "4");
    ASSERT_EQ(symlink(outside.c_str(), (dir + "/link").c_str()), 0);

    // keep holds full paths. With the trailing slash, dir + "keep" must equal the entry exactly
    // for the file to stay.
    EXPECT_TRUE(removeDirContent(dir + "/", {dir + "/keep"}));
    EXPECT_NE(access((dir + "/a").c_str(), F_OK), 0);
    EXPECT_EQ(access((dir + "/keep").c_str(), F_OK), 0);
    EXPECT_EQ(access((dir + "/sub").c_str(), F_OK), 0) << "subdirectories stay, emptied";
    EXPECT_NE(access((dir + "/sub/b").c_str(), F_OK), 0);
    EXPECT_NE(access((dir + "/link").c_str(), F_OK), 0);
    EXPECT_EQ(access((outside + "/precious").c_str(), F_OK), 0);
    // A directory that doesn't exist can't be listed.
    EXPECT_FALSE(removeDirContent(temp.file("missing"), {}));
}

} // namespace
