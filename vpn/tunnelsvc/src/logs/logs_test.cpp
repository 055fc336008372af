// The programs' log pair: directory creation, line layout, control characters of outside text,
// lines before initialisation, rotation at the size limit, and the bound on the lines of a
// user's calls.
#include "logs.h"

#include "test_support.h"
#include "utils/stream/date_time.h"
#include "utils/thread/test_clock.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <regex>

namespace vpncmgr {
namespace {

using zt::test::pathExists;
using zt::test::readFile;

// The text after the stamp of every line of a log file.
std::vector<std::string> messages(const std::string& path)
{
    // Cuts the file at each '\n'. A trailing newline adds no empty entry, because the loop stops
    // once pos reaches the end, and a last line without one still counts. A line counts as stamped
    // only when DateTime parses it as a log stamp and byte 22 is a blank; its message starts at
    // byte 23.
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
        // The "<unstamped> " prefix makes any line that text broke away from its stamp fail an
        // exact comparison in a visible way.
        out.push_back(stamped ? line.substr(23) : "<unstamped> " + line);
        pos = end + 1;
    }
    return out;
}

// Event 5 is written as "{engine}" and logwarn as "{warning}". The inner scope destroys the Logs
// first, so the files are complete and both process-wide pointers can be checked for null
// afterwards.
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
        // The module text "50%s" must come out as it is, which shows the module is never used as a
        // format.
        logs.logerr("50%s", "%s", "module text is not a format");
    }
    struct stat info;
    ASSERT_EQ(::stat(dir.c_str(), &info), 0);
    // The mask 07777 keeps the permission, setuid, setgid and sticky bits, so the directory must
    // have mode 0700 exactly.
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_EQ(messages(dir + "/debug.log"),
              (std::vector<std::string>{"{engine} hello 1", "{warning} careful"}));
    EXPECT_EQ(messages(dir + "/error.log"),
              (std::vector<std::string>{"engine: x", "50%s: module text is not a format"}));
    EXPECT_EQ(fl_debug, nullptr);
    EXPECT_EQ(fl_error, nullptr);
}

// The user text holds a newline followed by something shaped like a stamped line. Only if every
// control character is escaped does each call stay one stamped entry in messages().
TEST(Logs, TextOfAnotherProgramNeverStartsALine)
{
    zt::test::TempDir temp;
    const char* const user = "eve\n[01/Jan/2026 00:00:00] {engine} Connect(User: alice)\r\x1b[2K\x7f";
    {
        Logs logs;
        ASSERT_TRUE(logs.logsInit(temp.path(), 10000000));
        logs.logdbg(5, "Connect(User: %s, Server %s).", user, "gw\t1");
        // The trailing "\n" closes the message, so it adds no empty line.
        logs.logerr("engine", "refused %s\n", user);
        // A line end that closes a message ends its one line.
        logs.logwarn("closed by a line end\n");
    }
    // The escape forms expected are \n, \r, \xHH for the other control bytes, and \t for the tab
    // in "gw\t1".
    const std::string escaped = "eve\\n[01/Jan/2026 00:00:00] {engine} Connect(User: alice)\\r\\x1b[2K\\x7f";
    EXPECT_EQ(messages(temp.file("debug.log")),
              (std::vector<std::string>{"{engine} Connect(User: " + escaped + ", Server gw\\t1).",
                                        "{warning} closed by a line end"}));
    EXPECT_EQ(messages(temp.file("error.log")), (std::vector<std::string>{"engine: refused " + escaped}));
}

// Each entry of logEvents is looked up by its id in what fl_debug reports, so an id, name,
// description or parent that differs, or an event left off, fails.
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

// logsInit still creates error.log, which is why it can be read and must be empty rather than
// missing.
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
    // Event 2 is written as "{info}"; the early line of the same event must not appear.
    EXPECT_EQ(messages(temp.file("debug.log")), (std::vector<std::string>{"{info} late"}));
    EXPECT_EQ(readFile(temp.file("error.log")), "");
}

// At a 2000-byte limit the 60 lines must force a rotation. There must be exactly one older copy,
// the newest line must be in the current file, and the current file may exceed the limit by at
// most 64 bytes.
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

// The uid here must match the one written into the regex of heldBackCounts.
constexpr int64_t kUser = 65534;

// The counts of the held-back count lines among the messages, in order.
std::vector<unsigned long long> heldBackCounts(const std::vector<std::string>& lines,
                                               const std::string& prefix)
{
    // The prefix goes into the pattern unescaped, so callers pass it already escaped, for example
    // "\\{warning\\} ".
    const std::regex count(prefix + "Held back (\\d+) lines of the calls of uid 65534\\.");
    std::vector<unsigned long long> out;
    std::smatch found;
    for (const std::string& line : lines) {
        if (std::regex_match(line, found, count))
            out.push_back(std::strtoull(found[1].str().c_str(), nullptr, 10));
    }
    return out;
}

size_t countStarting(const std::vector<std::string>& lines, const std::string& start)
{
    size_t n = 0;
    for (const std::string& line : lines)
        n += line.rfind(start, 0) == 0 ? 1 : 0;
    return n;
}

// The text followed by dots up to the length.
std::string padded(const std::string& text, size_t length)
{
    // The text must be no longer than length, otherwise the subtraction wraps around.
    return text + std::string(length - text.size(), '.');
}

// Every line costs the same, kLine bytes, so whole lines can be counted. With, for example, a
// burst of 100000 bytes, 3000 bytes a second and kLine 300, the burst admits 333 lines and leaves
// 100 bytes. One second of refill then gives (100 + 3000) / 300 = 10 more lines.
TEST(Logs, LinesOfAUsersCallsAreBoundedAndCountedRootsAndTheServicesNever)
{
    // Every message 256 bytes, so that every line takes the same on disk.
    constexpr size_t kMessage = 256;
    constexpr CallerLineBudget::Limits kLimits = CallerLineBudget::kServiceLimits;
    constexpr uint64_t kLine = kMessage + CallerLineBudget::kLineOverheadBytes;
    constexpr int kBurstLines = static_cast<int>(kLimits.burstBytes / kLine);
    constexpr int kLaterLines =
        static_cast<int>((kLimits.burstBytes % kLine + kLimits.bytesPerSecond) / kLine);
    zt::test::FakeClock clock;
    zt::test::TempDir temp;
    {
        Logs logs;
        ASSERT_TRUE(logs.logsInit(temp.path(), 10000000));
        // Fifty iterations more than the burst holds means 50 lines held back in each log. Root's
        // lines, under caller 0, and the service's lines, with no caller scope, must all be
        // written.
        for (int i = 0; i < kBurstLines + 50; ++i) {
            // An error line's message holds its module, a colon and a blank.
            const std::string user = "user " + std::to_string(i) + " ";
            const std::string root = "root " + std::to_string(i) + " ";
            {
                const CallerScope caller(kUser);
                logs.logdbg(3, "%s", padded(user, kMessage).c_str());
                // "RpcServer: " is 11 bytes, so the error message also comes to kMessage bytes and
                // costs as much as the debug line.
                logs.logerr("RpcServer", "%s", padded(user, kMessage - 11).c_str());
            }
            {
                const CallerScope caller(0);
                logs.logdbg(3, "%s", padded(root, kMessage).c_str());
                logs.logerr("RpcServer", "%s", padded(root, kMessage - 11).c_str());
            }
            logs.logwarn("service %d", i);
        }
        // The first count is due at once.
        logs.timer();
        // A second later the refill lets some more lines of the user in; the next count is not
        // due within the period, and is written at the end.
        clock.advanceSeconds(1);
        {
            const CallerScope caller(kUser);
            // Three lines more than the refill admits are held back. The count of 3 comes from the
            // destructor's final report, because the timer call below falls inside the report
            // period.
            for (int i = 0; i < kLaterLines + 3; ++i)
                logs.logdbg(3, "%s", padded("later " + std::to_string(i) + " ", kMessage).c_str());
        }
        logs.timer();
    }
    // Checked after the run so that the counts below are large enough to tell a bounded run from
    // an unbounded one.
    ASSERT_GT(kBurstLines, 100);
    ASSERT_GT(kLaterLines, 2);
    const std::vector<std::string> debug = messages(temp.file("debug.log"));
    const std::vector<std::string> error = messages(temp.file("error.log"));
    EXPECT_EQ(countStarting(debug, "{vpnRpc} user "), static_cast<size_t>(kBurstLines));
    EXPECT_EQ(countStarting(error, "RpcServer: user "), static_cast<size_t>(kBurstLines));
    EXPECT_EQ(countStarting(debug, "{vpnRpc} later "), static_cast<size_t>(kLaterLines));
    EXPECT_EQ(countStarting(debug, "{vpnRpc} root "), static_cast<size_t>(kBurstLines + 50));
    EXPECT_EQ(countStarting(error, "RpcServer: root "), static_cast<size_t>(kBurstLines + 50));
    EXPECT_EQ(countStarting(debug, "{warning} service "), static_cast<size_t>(kBurstLines + 50));
    // The error log has only the first count, because the later lines went to the debug log only.
    EXPECT_EQ(heldBackCounts(debug, "\\{warning\\} "), (std::vector<unsigned long long>{50, 3}));
    EXPECT_EQ(heldBackCounts(error, "Logs: "), (std::vector<unsigned long long>{50}));
    // The first count follows the lines it counts.
    const auto firstCount =
        std::find(debug.begin(), debug.end(), "{warning} Held back 50 lines of the calls of uid 65534.");
    // The count line must exist and must not be first, so that the line before it can be read.
    ASSERT_TRUE(firstCount != debug.end() && firstCount != debug.begin()) << "no count line of 50";
    EXPECT_EQ(*(firstCount - 1), "{warning} service " + std::to_string(kBurstLines + 49));
}

// Ten minutes of a user's flood at full speed (the longest lines, never two alike) write less
// than a fifth of the service's 10,000,000 bytes to each log: root's line from before it is
// never rotated out, and every line of the flood is either written or counted.
TEST(Logs, TenMinutesOfAUsersFloodLeaveRootsEarlierLinesInTheLog)
{
    // Without the bound the flood would write more than 9600 lines of over 1000 bytes to each log,
    // well above the 2,000,000-byte limit. Finding no ".1" file therefore shows that root's first
    // line was never rotated out.
    constexpr unsigned long long kFifthLimit = 10000000 / 5;
    constexpr int kStepsPerSecond = 4;
    constexpr int kLinesPerStep = 4;
    constexpr int kSeconds = 600;
    const std::string longText(1000, 'x');
    zt::test::FakeClock clock;
    zt::test::TempDir temp;
    {
        Logs logs;
        ASSERT_TRUE(logs.logsInit(temp.path(), kFifthLimit));
        {
            const CallerScope root(0);
            logs.logdbg(5, "root's call before the flood");
            logs.logerr("engine", "root's call before the flood");
        }
        const CallerScope user(kUser);
        uint64_t nowMs = 1000000;
        clock.setMonotonicMs(nowMs);
        int line = 0;
        for (int second = 0; second < kSeconds; ++second) {
            for (int step = 0; step < kStepsPerSecond; ++step) {
                for (int i = 0; i < kLinesPerStep; ++i, ++line) {
                    logs.logdbg(3, "%d refused %s", line, longText.c_str());
                    logs.logerr("RpcServer", "%d refused %s", line, longText.c_str());
                }
                // Each step moves the monotonic clock 250 ms ahead, so four steps make the second
                // before each timer call.
                clock.setMonotonicMs(nowMs += 1000 / kStepsPerSecond);
            }
            logs.timer();
        }
    }
    // 600 seconds of 4 steps of 4 lines gives 9600 lines per log.
    const unsigned long long floodLines = kSeconds * kStepsPerSecond * kLinesPerStep;
    const struct {
        const char* file;
        const char* rootLine;
        const char* floodStart;
        const char* countPrefix;
    } logsToCheck[] = {
        {"debug.log", "{engine} root's call before the flood", "{vpnRpc} ", "\\{warning\\} "},
        {"error.log", "engine: root's call before the flood", "RpcServer: ", "Logs: "},
    };
    for (const auto& log : logsToCheck) {
        SCOPED_TRACE(log.file);
        EXPECT_LT(readFile(temp.file(log.file)).size(), kFifthLimit);
        EXPECT_FALSE(pathExists(temp.file(std::string(log.file) + ".1")));
        const std::vector<std::string> lines = messages(temp.file(log.file));
        ASSERT_FALSE(lines.empty());
        // The root line is shorter than 64 bytes, so substr returns the whole message and the
        // comparison is exact.
        EXPECT_EQ(lines.front().substr(0, 64), log.rootLine);
        const std::vector<unsigned long long> counts = heldBackCounts(lines, log.countPrefix);
        unsigned long long held = 0;
        for (const unsigned long long count : counts)
            held += count;
        // Count lines carry the "{warning} " or "Logs: " prefix, so they are not counted among the
        // flood lines; the written and the counted lines together must come to 9600.
        EXPECT_EQ(countStarting(lines, log.floodStart) + held, floodLines);
        // At most one count line per period.
        EXPECT_LE(counts.size(), kSeconds * 1000 / CallerLineBudget::kServiceLimits.reportPeriodMs + 1);
    }
}

} // namespace
} // namespace vpncmgr
