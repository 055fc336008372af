/*
 * Tests the version texts for both build types. forceFinal reads the environment only once per
 * process, so the forced case cannot run in the same process as the unforced one. Without the
 * variable, TextsWithForcedFinal starts this same binary again through env, with ZRF_FORCE_FINAL
 * set and a filter that selects only itself. It then judges the child by its exit code and gtest's
 * pass line.
 */
#include "product_version.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

namespace {

// The build type is read once per process, so the forced form runs in a child of this binary.
bool forcedInThisProcess()
{
    return std::getenv("ZRF_FORCE_FINAL") != nullptr;
}

std::string selfPath()
{
    char path[4096];
    // readlink does not terminate the text, so the returned length bounds the string; on failure
    // the path is empty.
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    return length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string();
}

TEST(ProductVersion, TextsWithoutForcedFinal)
{
    // This test is skipped in the forced child, where the unforced texts cannot appear.
    if (forcedInThisProcess()) GTEST_SKIP() << "runs without ZRF_FORCE_FINAL";
    EXPECT_FALSE(forceFinal());
    EXPECT_STREQ(getProductVersion(), "2.7.4 patch 1 build 3310");
    EXPECT_STREQ(getProductBuildType(), "T1");
    EXPECT_STREQ(getShortProductVersion(), "2.7.4-T1-3310");
    EXPECT_STREQ(getSimpleProductVersion(), "2.7.4-3310");
    EXPECT_EQ(getFullProductName(), "Zanto Tarvel 2.7.4 patch 1 build 3310");
}

TEST(ProductVersion, TextsWithForcedFinal)
{
    if (!forcedInThisProcess()) {
        // Run this test again in a child that has the variable, set to the empty value.
        const auto result = zt::test::runCommand({"env", "ZRF_FORCE_FINAL=", selfPath(),
                                                  "--gtest_filter=ProductVersion.TextsWithForcedFinal"});
        // The child's output goes into the failure message, so a failing forced run shows its own
        // report.
        EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
        // An exit code of 0 alone would also come from a filter that matches no test; the pass
        // line proves that the one test actually ran.
        EXPECT_NE(result.out.find("[  PASSED  ] 1 test"), std::string::npos) << result.out;
        return;
    }
    EXPECT_TRUE(forceFinal());
    EXPECT_STREQ(getProductVersion(), "2.7.4-T/MB");
    EXPECT_STREQ(getProductBuildType(), "T");
    EXPECT_STREQ(getShortProductVersion(), "2.7.4-T-3310");
    EXPECT_STREQ(getSimpleProductVersion(), "2.7.4-3310");
    EXPECT_EQ(getFullProductName(), "Zanto Tarvel 2.7.4-T/MB");
    // Removing the variable later changes nothing.
    unsetenv("ZRF_FORCE_FINAL");
    EXPECT_STREQ(getProductBuildType(), "T");
}

TEST(ProductVersion, NumbersAndFixedTexts)
{
    // The outputs start at 0, so each expectation shows a value that getProductVersion wrote.
    uint8_t major = 0, minor = 0, revision = 0;
    uint16_t build = 0;
    getProductVersion(major, minor, revision, build);
    EXPECT_EQ(major, 2);
    EXPECT_EQ(minor, 7);
    EXPECT_EQ(revision, 4);
    EXPECT_EQ(build, 3310);
    EXPECT_EQ(getProductVersionMajor(), 2);
    EXPECT_EQ(getProductVersionMinor(), 7);
    EXPECT_EQ(getProductVersionRevision(), 4);
    EXPECT_STREQ(getProductBuildLanguage(), "en_US");
    EXPECT_STREQ(getProductDate(), "14 Jun 2019");
    EXPECT_EQ(getProductName(), "Zanto Tarvel");
}

} // namespace
