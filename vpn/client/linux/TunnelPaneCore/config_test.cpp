/*
 * Tests Config against a temporary XDG_CONFIG_HOME: defaults with no file, a save read back by a
 * forked process along with the modes it created, values written the way QSettings writes them,
 * other sections kept on save, and a save that fails when a file blocks the directory path. Trace
 * lines go to a sink swapped in during SetUp and restored in TearDown.
 */
#include "client/linux/TunnelPaneCore/config.h"
#include "client/linux/TunnelPaneCore/trace.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // setTraceSink returns the previous sink, which TearDown puts back so later tests trace as
        // before.
        previousSink_ = tunnelpane::setTraceSink([this](const std::string& line) { trace_.push_back(line); });
        ::setenv("XDG_CONFIG_HOME", (dir_.path() + "/xdg").c_str(), 1);
    }
    void TearDown() override
    {
        ::unsetenv("XDG_CONFIG_HOME");
        tunnelpane::setTraceSink(previousSink_);
    }
    // This is the path fileName builds from the XDG_CONFIG_HOME set in SetUp.
    std::string file() const { return dir_.path() + "/xdg/zanto/com.zanto.vpn.TunnelPane.conf"; }

    zt::test::TempDir dir_;
    std::vector<std::string> trace_;
    tunnelpane::TraceSink previousSink_;
};

TEST_F(ConfigTest, DefaultsAndNothingOnDiskBeforeSave)
{
    {
        // The inner scope ends the Config's life before the trace check, so the destructor's line
        // is recorded.
        Config config;
        EXPECT_FALSE(config.getShowVpnStatus());
        EXPECT_EQ(config.getLastSelectedItemIndex(), -1);
        config.setShowVpnStatus(true);
        config.setLastSelectedItemIndex(4);
        EXPECT_TRUE(config.getShowVpnStatus());
        EXPECT_EQ(config.getLastSelectedItemIndex(), 4);
        // Setters change memory only; nothing exists on disk until save.
        EXPECT_FALSE(zt::test::pathExists(file()));
    }
    EXPECT_EQ(trace_, (std::vector<std::string>{"Config(): init()", "Config(): dealloc()"}));
}

TEST_F(ConfigTest, AnotherProcessReadsWhatWasSaved)
{
    Config config;
    config.setShowVpnStatus(true);
    config.setLastSelectedItemIndex(-7);
    ASSERT_TRUE(config.save());

    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    // The saved file is expected at 0600 and the directory save made at 0700.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat((dir_.path() + "/xdg/zanto").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(zt::test::readFile(file()), "[General]\nshowVpnStatus=true\nlastSelectedItemIndex=-7\n");

    // The child builds a fresh Config that can read only the disk, and exits 0 only when both
    // values match; _exit skips the parent's exit handlers in the child.
    const pid_t child = ::fork();
    if (child == 0) {
        Config reader;
        ::_exit(reader.getShowVpnStatus() && reader.getLastSelectedItemIndex() == -7 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(ConfigTest, ReadsValuesAsQSettingsWritesThemAndKeepsOtherSections)
{
    struct Case {
        const char* text;
        bool show;
        int index;
    };
    // Expected: "abc" is not a number, 99999999999 lies outside 32 bits and an empty value has no
    // number, all giving -1; "0" and "false" are false and "1" is true; keys under [Other] are not
    // read at all.
    const Case cases[] = {
        {"[General]\nshowVpnStatus=true\nlastSelectedItemIndex=2\n", true, 2},
        {"[General]\nshowVpnStatus=false\nlastSelectedItemIndex=abc\n", false, -1},
        {"[General]\nshowVpnStatus=0\nlastSelectedItemIndex=99999999999\n", false, -1},
        {"[General]\nshowVpnStatus=1\nlastSelectedItemIndex=\n", true, -1},
        {"[Other]\nshowVpnStatus=true\nlastSelectedItemIndex=3\n", false, -1},
    };
    ::mkdir((dir_.path() + "/xdg").c_str(), 0700);
    ::mkdir((dir_.path() + "/xdg/zanto").c_str(), 0700);
    for (const Case& c : cases) {
        zt::test::writeFile(file(), c.text);
        Config config;
        EXPECT_EQ(config.getShowVpnStatus(), c.show) << c.text;
        EXPECT_EQ(config.getLastSelectedItemIndex(), c.index) << c.text;
    }

    // The blank line inside [General] is dropped when read; save adds its own blank line before
    // [Other] and appends the new key after keep.
    zt::test::writeFile(file(), "[General]\nkeep=me\n\n[Other]\nx=1\n");
    Config config;
    config.setLastSelectedItemIndex(1);
    ASSERT_TRUE(config.save());
    EXPECT_EQ(zt::test::readFile(file()), "[General]\nkeep=me\nlastSelectedItemIndex=1\n\n[Other]\nx=1\n");
}

TEST_F(ConfigTest, UnwritableDirectoryFailsTheSave)
{
    // A file stands where the xdg directory should be: making it reports EEXIST, which is
    // accepted, but making zanto beneath it fails, so save returns false before writing.
    zt::test::writeFile(dir_.path() + "/xdg", "a file where the directory should be");
    Config config;
    config.setShowVpnStatus(true);
    EXPECT_FALSE(config.save());
}

} // namespace
