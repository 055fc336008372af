// The programs' log pair: directory creation, line layout, control characters of outside text,
// lines before initialisation and rotation at the size limit.
#include "logs.h"

#include "test_support.h"
#include "utils/stream/date_time.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace vpncmgr {
namespace {

using zt::test::pathExists;
using zt::test::readFile;

// The text after the stamp of every line of a log file.
std::vector<std::string> messages(const std::string& path)
{
    std::vector<std::string> out;
    std::string content = readFile(path);
    size_t pos = 0;
    while (pos < content.size()) {
        size_t end = content.find('\n', pos);
        if (end == std::string::npos)
            end = content.size();
        const std::string line = content.substr(pos, end - pos);
        zanto::utils::DateTime stamp;
        const bool stamped = stamp.set(line.c_str(), zanto::utils::DateTime::FormatLogStamp) &&
                             line.size() > 23 && line[22] == ' ';
        out.push_back(stamped ? line.substr(23) : "<unstamped> " + line);
        pos = end + 1;
    }
    return out;
}

TEST(Logs, InitCreatesAPrivateDirectoryAndWritesBothLogs)
{
    zt::test::TempDir temp;
    const std::string dir = temp.file("logs");
    {
        Logs logs;
        ASSERT_TRUE(logs.logsInit(dir, 10000000));
        EXPECT_STREQ(logs.errorText(), "");
        logs.logdbg(5, "hello %d", 1);
        logs.logwarn("careful");
        logs.logerr("engine", "x");
        logs.logerr("50%s", "%s", "module text is not a format");
    }
    struct stat info;
    ASSERT_EQ(::stat(dir.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_EQ(messages(dir + "/debug.log"),
              (std::vector<std::string>{"{engine} hello 1", "{warning} careful"}));
    EXPECT_EQ(messages(dir + "/error.log"),
              (std::vector<std::string>{"engine: x", "50%s: module text is not a format"}));
    EXPECT_EQ(fl_debug, nullptr);
    EXPECT_EQ(fl_error, nullptr);
}

TEST(Logs, TextOfAnotherProgramNeverStartsALine)
{
    zt::test::TempDir temp;
    const char* const user = "eve\n[01/Jan/2026 00:00:00] {engine} Connect(User: alice)\r\x1b[2K\x7f";
    {
        Logs logs;
        ASSERT_TRUE(logs.logsInit(temp.path(), 10000000));
        logs.logdbg(5, "Connect(User: %s, Server %s).", user, "gw\t1");
        logs.logerr("engine", "refused %s\n", user);
        // A line end that closes a message ends its one line.
        logs.logwarn("closed by a line end\n");
    }
    const std::string escaped = "eve\\n[01/Jan/2026 00:00:00] {engine} Connect(User: alice)\\r\\x1b[2K\\x7f";
    EXPECT_EQ(messages(temp.file("debug.log")),
              (std::vector<std::string>{"{engine} Connect(User: " + escaped + ", Server gw\\t1).",
                                        "{warning} closed by a line end"}));
    EXPECT_EQ(messages(temp.file("error.log")), (std::vector<std::string>{"engine: refused " + escaped}));
}

TEST(Logs, EveryEventIsRegisteredAndOn)
{
    zt::test::TempDir temp;
    Logs logs;
    ASSERT_TRUE(logs.logsInit(temp.path(), 10000000));
    const auto events = fl_debug->getEvents();
    ASSERT_EQ(events.size(), 12u);
    for (const Logs::LogEvent& expected : Logs::logEvents) {
        const auto& got = events.at(expected.id);
        EXPECT_EQ(got.name, expected.name);
        EXPECT_EQ(got.description, expected.description);
        EXPECT_EQ(got.parent, expected.parent);
        EXPECT_TRUE(got.enabled) << expected.name;
    }
}

TEST(Logs, LinesBeforeInitAreDropped)
{
    zt::test::TempDir temp;
    {
        Logs logs;
        logs.logdbg(2, "early %d", 1);
        logs.logerr("engine", "early");
        ASSERT_TRUE(logs.logsInit(temp.path(), 10000000));
        logs.logdbg(2, "late");
    }
    EXPECT_EQ(messages(temp.file("debug.log")), (std::vector<std::string>{"{info} late"}));
    EXPECT_EQ(readFile(temp.file("error.log")), "");
}

TEST(Logs, DebugLogRotatesOnceAtTheLimit)
{
    zt::test::TempDir temp;
    {
        Logs logs;
        ASSERT_TRUE(logs.logsInit(temp.path(), 2000));
        for (int i = 0; i < 60; ++i)
            logs.logdbg(10, "line %02d of the debug log", i);
    }
    EXPECT_TRUE(pathExists(temp.file("debug.log.1")));
    EXPECT_FALSE(pathExists(temp.file("debug.log.2")));
    const auto current = messages(temp.file("debug.log"));
    const auto older = messages(temp.file("debug.log.1"));
    ASSERT_FALSE(current.empty());
    ASSERT_FALSE(older.empty());
    EXPECT_EQ(current.back(), "{vpnMain} line 59 of the debug log");
    EXPECT_LT(readFile(temp.file("debug.log")).size(), 2000u + 64);
}

} // namespace
} // namespace vpncmgr
