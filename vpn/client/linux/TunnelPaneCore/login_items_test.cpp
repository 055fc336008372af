// Login items as autostart files in a temporary XDG_CONFIG_HOME (with a blank in it), checked
// with desktop-file-validate.
#include "client/linux/TunnelPaneCore/bus_names.h"
#include "client/linux/TunnelPaneCore/login_items.h"
#include "client/linux/TunnelPaneCore/trace.h"
#include "client/linux/TunnelPaneCore/utils.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <dirent.h>
#include <sys/stat.h>

namespace {

// Each test gets a temporary directory with a "config home" (a blank in the path) as
// XDG_CONFIG_HOME and a "programs dir" for program files; trace lines are captured, and TearDown
// restores both the variable and the sink.
class LoginItems : public ::testing::Test {
protected:
    void SetUp() override
    {
        // setTraceSink returns the sink it replaces, kept so TearDown can put it back.
        previousSink_ = tunnelpane::setTraceSink([this](const std::string& line) { trace_.push_back(line); });
        // Remembers whether the variable was set at all, so TearDown can unset it instead of
        // setting it empty.
        if (const char* xdg = std::getenv("XDG_CONFIG_HOME")) previousXdg_ = xdg;
        config_ = dir_.path() + "/config home";
        ::setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
        // The autostart directory itself is not created, so tests start with the no-directory
        // case.
        ASSERT_EQ(::mkdir(config_.c_str(), 0700), 0);
        ASSERT_EQ(::mkdir((dir_.path() + "/programs dir").c_str(), 0755), 0);
    }
    void TearDown() override
    {
        if (previousXdg_)
            ::setenv("XDG_CONFIG_HOME", previousXdg_->c_str(), 1);
        else
            ::unsetenv("XDG_CONFIG_HOME");
        tunnelpane::setTraceSink(previousSink_);
    }

    // An existing program file in the temporary directory.
    std::string program(const std::string& name)
    {
        const std::string path = dir_.path() + "/programs dir/" + name;
        // A small script made executable, so the stat in LIAEAddURLAtEnd finds it.
        zt::test::writeFile(path, "#!/bin/sh\n");
        ::chmod(path.c_str(), 0755);
        return path;
    }

    std::string autostart() const { return config_ + "/autostart"; }

    // The file names in autostart except dot files, sorted the way LIAECopyLoginItems orders them;
    // empty when the directory is missing.
    std::vector<std::string> files() const
    {
        std::vector<std::string> names;
        if (DIR* dir = ::opendir(autostart().c_str())) {
            while (const dirent* entry = ::readdir(dir))
                if (entry->d_name[0] != '.') names.push_back(entry->d_name);
            ::closedir(dir);
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // Uses EXPECT rather than ASSERT because a gtest ASSERT cannot be used in a function that
    // returns a value.
    std::vector<LoginItem> items()
    {
        std::vector<LoginItem> list;
        EXPECT_EQ(LIAECopyLoginItems(list), 0);
        return list;
    }

    bool traced(const std::string& line) const { return std::find(trace_.begin(), trace_.end(), line) != trace_.end(); }

    // A nonzero exit code or the word "error" in the validator's output counts as a failure.
    void expectValid(const std::string& file)
    {
        const auto result = zt::test::runCommand({"desktop-file-validate", file});
        EXPECT_EQ(result.exitCode, 0) << file << "\n" << result.out << result.err;
        EXPECT_EQ(result.out.find("error"), std::string::npos) << file << "\n" << result.out;
    }

    zt::test::TempDir dir_;
    std::string config_;
    std::optional<std::string> previousXdg_;
    std::vector<std::string> trace_;
    tunnelpane::TraceSink previousSink_;
};

TEST_F(LoginItems, AddFindDuplicateAndRemoveEveryFileOfThePath)
{
    ASSERT_TRUE(zt::test::haveProgram("desktop-file-validate"));
    const std::string watch = program("Tunnel Watch");
    const std::string menu = program("TunnelMenu");
    Utils utils;

    EXPECT_EQ(utils.isAutoLaunchedApplication(watch), -1); // no directory yet
    utils.addToAutoLaunchedApplications(watch, true);
    utils.addToAutoLaunchedApplications(menu, false);
    // The second add of the same path takes a new sequence number, giving three files.
    utils.addToAutoLaunchedApplications(watch, true); // added again, not replaced
    EXPECT_TRUE(traced("addToAutoLaunchedApplications(): Application to add: " + watch + ", shouldHide: 1"));
    EXPECT_TRUE(traced("addToAutoLaunchedApplications(): Application added."));

    const std::vector<std::string> names = files();
    ASSERT_EQ(names.size(), 3u);
    for (const std::string& name : names)
        expectValid(autostart() + "/" + name);
    // names[0] is the first add, zanto-0001-Tunnel_Watch.desktop; its path holds a blank, so Exec
    // is expected to be quoted.
    const std::string first = zt::test::readFile(autostart() + "/" + names[0]);
    EXPECT_NE(first.find("Exec=\"" + watch + "\"\n"), std::string::npos) << first;
    EXPECT_NE(first.find("X-Zanto-Hidden=true\n"), std::string::npos) << first;
    // The first check catches a Hidden line just before the X- key, the second any line starting
    // with "Hidden=". X-Zanto-Hidden itself matches neither, since a '-' comes before its
    // "Hidden".
    EXPECT_EQ(first.find("Hidden=true\nX"), std::string::npos);
    EXPECT_EQ(first.find("\nHidden="), std::string::npos) << "Hidden means deleted";

    const std::vector<LoginItem> listed = items();
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0].URL, watch);
    EXPECT_TRUE(listed[0].Hidden);
    EXPECT_EQ(listed[1].URL, menu);
    EXPECT_FALSE(listed[1].Hidden);
    EXPECT_EQ(listed[2].URL, watch);
    // Watch is listed at 0 and 2; the test expects the first position, 0.
    EXPECT_EQ(utils.isAutoLaunchedApplication(watch), 0);
    EXPECT_EQ(utils.isAutoLaunchedApplication(menu), 1);
    EXPECT_TRUE(traced("isAutoLaunchedApplication(): Application found at idx=1"));

    // Expected to remove both files of watch, since only one item is left afterwards, while the
    // trace reports only idx=0.
    utils.removeFromAutoLaunchedApplications(watch);
    EXPECT_TRUE(traced("removeFromAutoLaunchedApplications(): Application removed from idx=0"));
    ASSERT_EQ(items().size(), 1u);
    EXPECT_EQ(items()[0].URL, menu);
    EXPECT_EQ(utils.isAutoLaunchedApplication(watch), -1);
    EXPECT_EQ(utils.isAutoLaunchedApplication(menu), 0);

    // Cleared so the next check sees only the lines of the second remove.
    trace_.clear();
    utils.removeFromAutoLaunchedApplications(watch);
    EXPECT_TRUE(traced("removeFromAutoLaunchedApplications(): Couldn't find application to remove."));
    EXPECT_EQ(files().size(), 1u);
    utils.removeFromAutoLaunchedApplications(menu);
    EXPECT_TRUE(files().empty());
}

TEST_F(LoginItems, OtherProgramsFilesKeepTheirPlacesInFileNameOrder)
{
    ASSERT_EQ(::mkdir(autostart().c_str(), 0755), 0);
    zt::test::writeFile(autostart() + "/aaa.desktop",
                        "# a comment\n[Desktop Entry]\nType=Application\nName=A\nExec=/usr/bin/aaa --flag %U\n"
                        "[Desktop Action x]\nExec=/wrong\n");
    zt::test::writeFile(autostart() + "/abc.desktop", "[Desktop Entry]\nType=Application\nName=B\n");
    zt::test::writeFile(autostart() + "/notes.txt", "Exec=/usr/bin/notes\n");
    const std::string agent = program("agent");
    Utils utils;
    utils.addToAutoLaunchedApplications(agent, false);

    const std::vector<LoginItem> listed = items();
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0].URL, "/usr/bin/aaa");
    // abc.desktop has no Exec, so its URL is empty and its flag false.
    EXPECT_EQ(listed[1].URL, "");
    EXPECT_FALSE(listed[1].Hidden);
    EXPECT_EQ(listed[2].URL, agent);
    EXPECT_EQ(utils.isAutoLaunchedApplication(agent), 2);
    EXPECT_TRUE(traced("isAutoLaunchedApplication(): Found URL: ???"));

    // 3 is one past the end and -1 is negative; both are refused before anything is deleted.
    EXPECT_EQ(LIAERemove(3), kLIAENoSuchObject);
    EXPECT_EQ(LIAERemove(-1), kLIAENoSuchObject);
    EXPECT_EQ(LIAERemove(0), 0);
    EXPECT_FALSE(zt::test::pathExists(autostart() + "/aaa.desktop"));
    // Removing aaa.desktop shifts the agent from position 2 to 1.
    EXPECT_EQ(utils.isAutoLaunchedApplication(agent), 1);
}

TEST_F(LoginItems, RefusalsAndFailuresAreReportedNotHidden)
{
    Utils utils;
    // A program that does not exist: the first call refuses and writes nothing.
    EXPECT_EQ(LIAEAddURLAtEnd(dir_.path() + "/programs dir/missing", false), kLIAEFileNotFound);
    EXPECT_EQ(LIAEAddURLAtEnd("relative/path", false), kLIAEFileNotFound);
    EXPECT_TRUE(files().empty());
    // One default item makes the vector non-empty, so the call is refused.
    std::vector<LoginItem> notEmpty(1);
    EXPECT_NE(LIAECopyLoginItems(notEmpty), 0);

    // The test expects an empty path to be traced as a failure to create the URL.
    utils.addToAutoLaunchedApplications("", false);
    EXPECT_TRUE(traced("addToAutoLaunchedApplications(): Couldn't create URL to application."));
    EXPECT_EQ(utils.isAutoLaunchedApplication("not/absolute"), -1);

    // The directory cannot be listed: the failure is logged with its code.
    zt::test::writeFile(autostart(), "not a directory");
    // autostart is now a regular file, so opendir fails with ENOTDIR rather than ENOENT, giving
    // -36 (kLIAEIOError); the program exists, so only the directory is at fault.
    EXPECT_EQ(utils.isAutoLaunchedApplication(program("x")), -1);
    EXPECT_TRUE(traced("isAutoLaunchedApplication(): Couldn't list applications. (-36)"));
    // mkdir reports EEXIST for the file, but the stat in makeDirectories shows it is not a
    // directory.
    EXPECT_EQ(LIAEAddRefAtEnd(program("y"), false), kLIAEIOError);
}

TEST(LoginItemExec, QuotingRoundTripsAndPassesTheValidator)
{
    struct Case {
        const char* path;
        const char* exec;
    };
    // The exec column is written as C++ literals: for the quote case the file text is
    // "/opt/q\\"uote", with one backslash from argument quoting that string escaping then doubles.
    const Case cases[] = {
        {"/usr/local/zanto/vpnclient/TunnelWatch", "/usr/local/zanto/vpnclient/TunnelWatch"},
        {"/opt/with blank/Tunnel Menu", "\"/opt/with blank/Tunnel Menu\""},
        {"/opt/q\"uote", "\"/opt/q\\\\\"uote\""},
        {"/opt/back\\slash", "\"/opt/back\\\\\\\\slash\""},
        {"/opt/$dollar`tick", "\"/opt/\\\\$dollar\\\\`tick\""},
        {"/opt/100%", "/opt/100%%"},
        {"/opt/a;b&c", "\"/opt/a;b&c\""},
    };
    zt::test::TempDir dir;
    int n = 0;
    for (const Case& c : cases) {
        EXPECT_EQ(desktopExecValue(c.path), c.exec) << c.path;
        // Every path must come back unchanged from its own Exec value.
        EXPECT_EQ(programOfExecValue(desktopExecValue(c.path)), c.path) << c.path;
        // Each case goes into its own file, so each validator run judges one Exec line.
        const std::string file = dir.file("item" + std::to_string(n++) + ".desktop");
        zt::test::writeFile(file, std::string("[Desktop Entry]\nType=Application\nName=x\nExec=") +
                                      desktopExecValue(c.path) + "\n");
        const auto result = zt::test::runCommand({"desktop-file-validate", file});
        EXPECT_EQ(result.exitCode, 0) << c.path << "\n" << result.out;
    }
    // Leading blanks are skipped and the program ends at the blank before the field code.
    EXPECT_EQ(programOfExecValue("  /usr/bin/x %U"), "/usr/bin/x");
    EXPECT_EQ(programOfExecValue("\"/unterminated"), "");
    EXPECT_EQ(programOfExecValue(""), "");
}

TEST(UtilsRunning, IsRunningAsksTheBusAndStartMultithreadedOnlyLogs)
{
    std::vector<std::string> lines;
    auto previous = tunnelpane::setTraceSink([&](const std::string& line) { lines.push_back(line); });
    {
        Utils utils;
        tunnelpane::FakeBusNames bus;
        // Only the agent's bus name is owned, so the menu's name must answer false.
        bus.owned.insert(tunnelpane::kAgentBusName);
        EXPECT_TRUE(utils.isRunning(bus, "com.zanto.VPN.agent"));
        EXPECT_FALSE(utils.isRunning(bus, tunnelpane::kMenuBusName));
    }
    tunnelpane::setTraceSink(previous);
    // Exactly these three lines are expected, so neither isRunning call may trace anything.
    const std::vector<std::string> expected = {"Utils(): init()", "Utils(): startMultithreaded()", "Utils(): dealloc()"};
    EXPECT_EQ(lines, expected);
}

} // namespace
