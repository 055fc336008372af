/*
 * Google Test cases for the process and pipe helpers, run against real programs such as /bin/sh,
 * cat, sleep and grep. They check the exit-code mapping, and that a failed exec is reported
 * through errno and leaves no child behind. They also cover time-limited waits, ZProcWrapper's
 * line reading and writing, which descriptors a child inherits under each FdsToClose plan, and
 * Pipe's end handling and descriptor parsing. Several tests expect waitpid(-1, ..., WNOHANG) to
 * fail with ECHILD, so every earlier test must reap each child it starts.
 */
#include "utils/sys/pipe.h"
#include "utils/sys/process.h"

#include "slowdown.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace zanto::tiny;

namespace {

// True once pid is gone and reaped (no zombie left behind).
bool reaped(pid_t pid)
{
    // A zombie still accepts signal 0, so ESRCH shows the child has both ended and been reaped.
    return ::kill(pid, 0) == -1 && errno == ESRCH;
}

std::chrono::milliseconds msSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

// Reads every line of the wrapper's standard output.
std::vector<std::string> allLines(ZProcWrapper& process)
{
    std::vector<std::string> lines;
    std::string line;
    // Stops at the first 0, which needs the child to have closed its standard output.
    while (process.readLineFromStdOut(line) > 0)
        lines.push_back(line);
    return lines;
}

} // namespace

TEST(ProcessTest, ExitCodesOfFinishedPrograms)
{
    struct Case {
        const char* script;
        int expected;
    } cases[] = {
        {"exit 0", 0}, {"exit 3", 3}, {"exit 254", 254}, {"exit 255", -1}, {"kill -9 $$", -1},
    };
    for (const Case& c : cases) {
        const char* argv[] = {"/bin/sh", "-c", c.script, nullptr};
        EXPECT_EQ(c.expected, createProcessWithParamsAndWait("unused", argv)) << c.script;
    }
    EXPECT_EQ(0, createProcessAndWait("/bin/true", nullptr));
    EXPECT_EQ(1, createProcessAndWait("/bin/false", nullptr));
    // The second argument reaches false, which ignores it and still exits 1.
    EXPECT_EQ(1, createProcessAndWait("/bin/false", "ignored"));
}

TEST(ProcessTest, MissingProgramIsAFailedStart)
{
    // A sentinel: pidOut must stay untouched when the start fails.
    pid_t pid = 12345;
    errno = 0;
    EXPECT_EQ(-1, createProcess("/nonexistent/program", nullptr, &pid));
    EXPECT_EQ(ENOENT, errno);
    EXPECT_EQ(12345, pid) << "no process id for a program that never ran";
    EXPECT_EQ(-1, createProcessAndWait("/nonexistent/program", "x"));
    // A regular file without execute permission makes exec fail with EACCES.
    EXPECT_EQ(-1, createProcessCloseFd("/etc/passwd", nullptr, nullptr)) << "not executable";
    EXPECT_EQ(EACCES, errno);
    // Every failed child was reaped: nothing is left to wait for.
    EXPECT_EQ(-1, ::waitpid(-1, nullptr, WNOHANG));
    EXPECT_EQ(ECHILD, errno);
}

TEST(ProcessTest, StartedChildIsNotWaitedFor)
{
    pid_t pid = -1;
    const pid_t started = createProcess("/bin/false", nullptr, &pid);
    ASSERT_GT(started, 0);
    EXPECT_EQ(started, pid);
    EXPECT_EQ(1, waitForProcess(pid));
    // The first wait reaped the child, so waitpid fails and gives -1.
    EXPECT_EQ(-1, waitForProcess(pid)) << "already reaped";
}

TEST(ProcessTest, WaitWithTimeLimitKillsAHangingChild)
{
    // The child would sleep twice the bound.
    const auto bound = zt::test::scaled(std::chrono::seconds(30));
    const std::string sleep = std::to_string(2 * bound.count() / 1000);
    const char* argv[] = {"/bin/sleep", sleep.c_str(), nullptr};
    pid_t pid = createProcessWithParams(nullptr, argv, nullptr);
    ASSERT_GT(pid, 0);
    const auto start = std::chrono::steady_clock::now();
    // A limit of 2 s is 2000 ms; the child is killed once the elapsed time exceeds it.
    EXPECT_EQ(-1, waitForProcessKill(pid, 2));
    const auto elapsed = msSince(start);
    // The lower bound sits 10 ms under the 2000 ms limit, since the wait measures with getMs64
    // rather than steady_clock.
    EXPECT_GE(elapsed, std::chrono::milliseconds(1990));
    EXPECT_LT(elapsed, bound) << elapsed.count() << " ms";
    EXPECT_TRUE(reaped(pid));
}

TEST(ProcessTest, WaitWithTimeLimitReturnsAsSoonAsTheChildEnds)
{
    const char* argv[] = {"/bin/sh", "-c", "exit 5", nullptr};
    pid_t pid = createProcessWithParams(nullptr, argv, nullptr);
    ASSERT_GT(pid, 0);
    // A wait that missed the child's end would last the limit, three times the bound.
    const auto bound = zt::test::scaled(std::chrono::seconds(8));
    const auto start = std::chrono::steady_clock::now();
    // The limit is three bounds, so a return within one bound shows the wait woke on the child's
    // end rather than on the limit.
    EXPECT_EQ(5, waitForProcessKill(pid, static_cast<unsigned>(3 * bound.count() / 1000)));
    const auto elapsed = msSince(start);
    EXPECT_LT(elapsed, bound) << elapsed.count() << " ms";

    pid = createProcessWithParams(nullptr, argv, nullptr);
    // A fresh child; seconds 0 falls through to waitForProcess.
    EXPECT_EQ(5, waitForProcessKill(pid, 0)) << "0 waits without limit";
    // The line before reaped this pid, so waitpid fails at once and no 3-second wait happens.
    EXPECT_EQ(-1, waitForProcessKill(pid, 3)) << "no such child";
}

TEST(ProcessTest, KillAndPriority)
{
    const char* argv[] = {"/bin/sleep", "60", nullptr};
    pid_t pid = createProcessWithParams(nullptr, argv, nullptr);
    ASSERT_GT(pid, 0);
    EXPECT_FALSE(setProcessPriority(pid, -1));
    // Raising the nice value to 12 needs no privilege.
    EXPECT_TRUE(setProcessPriority(pid, 12));
    // errno is cleared because -1 is also a valid getpriority result.
    errno = 0;
    EXPECT_EQ(12, ::getpriority(PRIO_PROCESS, static_cast<id_t>(pid)));
    EXPECT_FALSE(adjustOomScore(pid, 100));
    EXPECT_TRUE(killProcess(pid));
    EXPECT_TRUE(reaped(pid));
    // The first call reaped the child, so kill fails with ESRCH.
    EXPECT_FALSE(killProcess(pid));
}

TEST(ProcWrapperTest, EchoThroughCat)
{
    ZProcWrapper cat(ZProcWrapper::StdInOut, -1, nullptr);
    const char* argv[] = {"cat", nullptr};
    ASSERT_TRUE(cat.runProcess(argv));
    // "abc" plus the added line feed is 4 bytes.
    EXPECT_EQ(4u, cat.writeLineToStdIn("abc"));
    EXPECT_EQ(4u, cat.writeLineToStdIn("def\n")) << "no second line feed";
    EXPECT_EQ(1u, cat.writeLineToStdIn(""));
    std::string line;
    EXPECT_EQ(4, cat.readLineFromStdOut(line));
    EXPECT_EQ("abc\n", line);
    EXPECT_EQ(4, cat.readLineFromStdOut(line));
    EXPECT_EQ("def\n", line);
    EXPECT_EQ(1, cat.readLineFromStdOut(line));
    EXPECT_EQ("\n", line);
    // Closing the parent's write end gives cat end of data. cat then exits, its output pipe loses
    // its only writer, and the next read returns 0.
    cat.stdInPipe().close(Pipe::WriteEnd);
    EXPECT_EQ(0, cat.readLineFromStdOut(line)) << "end of data once cat has ended";
    EXPECT_EQ("", line);
    EXPECT_EQ(0, cat.waitForProcess());
}

TEST(ProcWrapperTest, LinesAreSplitFromOneBurst)
{
    ZProcWrapper sh(ZProcWrapper::StdInOut, -1, nullptr);
    const std::string longLine(1000, 'x');
    // The 1000-byte line is longer than the 512-byte line buffer, so it spans reads. "last" has no
    // feed and comes back as the final partial line.
    const std::string script = "printf 'one\\ntwo\\n" + longLine + "\\nlast'";
    const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
    ASSERT_TRUE(sh.runProcess(argv));
    EXPECT_EQ((std::vector<std::string>{"one\n", "two\n", longLine + "\n", "last"}), allLines(sh));
    EXPECT_EQ(0, sh.waitForProcess());
}

TEST(ProcWrapperTest, ReadFromStdOutHandsOverBufferedTextFirst)
{
    ZProcWrapper sh(ZProcWrapper::StdInOut, -1, nullptr);
    const char* argv[] = {"/bin/sh", "-c", "printf 'a\\nbc'; read x; printf \"$x\"", nullptr};
    ASSERT_TRUE(sh.runProcess(argv));
    std::string line;
    // "a\n" is 2 bytes; "bc" stays in the line buffer when both parts arrive in one read.
    EXPECT_EQ(2, sh.readLineFromStdOut(line));
    std::string text;
    EXPECT_EQ(3u, sh.writeLineToStdIn("zz"));
    // "bc" still sits in the line buffer; the read then brings "zz".
    while (sh.readFromStdOut(text)) {
    }
    EXPECT_EQ("bczz", text);
    EXPECT_EQ(0, sh.waitForProcess());
}

TEST(ProcWrapperTest, StandardErrorHasItsOwnPipe)
{
    ZProcWrapper sh(ZProcWrapper::StdInOut | ZProcWrapper::StdErr, -1, nullptr);
    const char* argv[] = {"/bin/sh", "-c", "echo out; echo err >&2", nullptr};
    ASSERT_TRUE(sh.runProcess(argv));
    std::string line;
    // Reading standard error first works because each stream has its own pipe and both outputs are
    // tiny.
    EXPECT_EQ(4, sh.readLineFromStdErr(line));
    EXPECT_EQ("err\n", line);
    EXPECT_EQ(4, sh.readLineFromStdOut(line));
    EXPECT_EQ("out\n", line);
    EXPECT_EQ(0, sh.waitForProcess());

    // Flags 0 makes no pipes, so the readers and the writer return at once with nothing.
    ZProcWrapper noPipes(0, -1, nullptr);
    EXPECT_EQ(0, noPipes.readLineFromStdErr(line));
    EXPECT_FALSE(noPipes.readFromStdOut(line));
    EXPECT_EQ(0u, noPipes.writeLineToStdIn("x"));
}

TEST(ProcWrapperTest, ChildGetsTheDefaultSigpipe)
{
    // Test binaries ignore SIGPIPE, as every program of the system does.
    ASSERT_EQ(SIG_IGN, ::signal(SIGPIPE, SIG_IGN));
    ZProcWrapper grep(ZProcWrapper::StdInOut, -1, nullptr);
    const char* argv[] = {"grep", "SigIgn", "/proc/self/status", nullptr};
    ASSERT_TRUE(grep.runProcess(argv));
    std::string line;
    // grep prints the status of its own process, so the mask shown is the child's after exec.
    ASSERT_GT(grep.readLineFromStdOut(line), 0);
    // SigIgn is a hex mask in which signal n is bit n - 1.
    const unsigned long long ignored =
        std::stoull(line.substr(line.find_first_of("0123456789abcdef")), nullptr, 16);
    EXPECT_EQ(0u, ignored & (1ull << (SIGPIPE - 1))) << line;
    EXPECT_EQ(0, grep.waitForProcess());
}

TEST(ProcWrapperTest, KillOnDestroyReapsTheChild)
{
    pid_t pid;
    {
        ZProcWrapper sleeper(ZProcWrapper::KillOnDestroy, -1, nullptr);
        const char* argv[] = {"sleep", "60", nullptr};
        ASSERT_TRUE(sleeper.runProcess(argv));
        pid = sleeper.pid();
        // The child is still running before the wrapper goes out of scope.
        EXPECT_FALSE(reaped(pid));
    }
    // The destructor sent SIGKILL and reaped the child.
    EXPECT_TRUE(reaped(pid));
}

TEST(ProcWrapperTest, FailedExecIsReportedAndReaped)
{
    ZProcWrapper missing(ZProcWrapper::StdInOut | ZProcWrapper::KillOnDestroy, -1, nullptr);
    const char* argv[] = {"no-such-program-here", nullptr};
    errno = 0;
    EXPECT_FALSE(missing.runProcess(argv));
    EXPECT_EQ(ENOENT, errno);
    // pid_ stays -1 on a failed start, so KillOnDestroy has nothing to kill.
    EXPECT_EQ(-1, missing.pid());
    EXPECT_EQ(-1, ::waitpid(-1, nullptr, WNOHANG));
}

TEST(ProcWrapperTest, ChildSeesOnlyTheDescriptorsItShould)
{
    // A descriptor the parent holds without close-on-exec.
    const int extra = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(extra, 3);
    const std::string extraName = std::to_string(extra);

    struct Case {
        const char* name;
        bool useFds;
        FdsToClose fds;
        bool extraOpen;
    } cases[] = {
        {"no list", false, {}, true},
        {"close all but none", true, {false, {}}, false},
        {"close all but extra", true, {false, {extra}}, true},
        {"close extra", true, {true, {extra}}, false},
        {"close the pipes too", true, {true, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}}, false},
    };
    // The last case lists 0..9. keepOpen removes the child's pipe ends and the status pipe from
    // that list, so standard input still works, and expecting extra to be closed relies on it
    // being below 10.
    for (Case& c : cases) {
        // c.fds is passed by address; runProcess works on a copy of it.
        ZProcWrapper sh(ZProcWrapper::StdInOut, -1, c.useFds ? &c.fds : nullptr);
        // The shell lists its descriptors, then proves standard input still reaches it.
        const char* argv[] = {"/bin/sh", "-c", "ls /proc/$$/fd; read x; echo got-$x", nullptr};
        ASSERT_TRUE(sh.runProcess(argv)) << c.name;
        EXPECT_EQ(3u, sh.writeLineToStdIn("in"));
        std::vector<std::string> lines = allLines(sh);
        ASSERT_FALSE(lines.empty()) << c.name;
        // The final line shows standard input still reached the shell after the plan ran.
        EXPECT_EQ("got-in\n", lines.back()) << c.name;
        bool sawExtra = false;
        for (const std::string& l : lines)
            sawExtra |= l == extraName + "\n";
        EXPECT_EQ(c.extraOpen, sawExtra) << c.name;
        // Only the "close all but none" case, where nothing but the pipe ends and the status pipe
        // was protected.
        if (c.useFds && !c.fds.closeListed && c.fds.fds.empty()) {
            lines.pop_back();
            // Standard error was not protected: every other descriptor is gone.
            EXPECT_EQ((std::vector<std::string>{"0\n", "1\n"}), lines) << c.name;
        }
        EXPECT_EQ(0, sh.waitForProcess()) << c.name;
    }
    ::close(extra);
}

TEST(ProcWrapperTest, DoNotCloseThisFdEditsTheList)
{
    FdsToClose closeListed{true, {4, 5}};
    ZProcWrapper a(0, -1, &closeListed);
    a.doNotCloseThisFd(4);
    // In a closeListed plan, keeping 4 removes it from the list.
    EXPECT_EQ(std::vector<int>{5}, closeListed.fds);

    FdsToClose keepListed{false, {4}};
    ZProcWrapper b(0, -1, &keepListed);
    b.doNotCloseThisFd(7);
    b.doNotCloseThisFd(7);
    // In a keep-listed plan, 7 is added once, however often it is asked for.
    EXPECT_EQ((std::vector<int>{4, 7}), keepListed.fds);
}

TEST(ProcWrapperTest, CommandLineText)
{
    const char* argv[] = {"/usr/bin/prog", "-a", "b c", nullptr};
    std::string out = ">";
    ZProcWrapper::createCmdLineString(argv, out, true);
    // The output is appended after ">", and "b c" gets no quotes.
    EXPECT_EQ(">\"/usr/bin/prog\" -a b c", out);
    out.clear();
    ZProcWrapper::createCmdLineString(argv, out, false);
    EXPECT_EQ("/usr/bin/prog -a b c", out);
    const char* empty[] = {nullptr};
    out.assign(1, 'x');
    // An empty argv leaves out as it was.
    ZProcWrapper::createCmdLineString(empty, out, true);
    EXPECT_EQ("x", out);
}

TEST(PipeTest, ServerCreateAndEnds)
{
    PipeServer named;
    PipeServer::ServerParams params;
    params.name = "pipe";
    EXPECT_FALSE(named.create(params));

    PipeServer pipe;
    ASSERT_TRUE(pipe.create(PipeServer::ServerParams()));
    EXPECT_FALSE(pipe.create(PipeServer::ServerParams())) << "already open";
    // 3 is ModeRead | ModeWrite, the default mode.
    EXPECT_EQ(3, pipe.mode());

    size_t n = 0;
    EXPECT_TRUE(pipe.write("hello", 5, n));
    EXPECT_EQ(5u, n);
    char buf[16];
    EXPECT_TRUE(pipe.read(buf, 3, n));
    // 2 of the 5 bytes remain in the pipe.
    EXPECT_EQ(3u, n);

    // Ends of a made pipe close one at a time.
    EXPECT_TRUE(pipe.close(Pipe::WriteEnd));
    EXPECT_FALSE(pipe.isOpen(Pipe::WriteEnd));
    EXPECT_TRUE(pipe.isOpen(Pipe::ReadEnd));
    EXPECT_FALSE(pipe.write("x", 1, n));
    EXPECT_TRUE(pipe.read(buf, sizeof buf, n));
    EXPECT_EQ(2u, n);
    // With the write end closed and the pipe drained, the read gets 0 bytes.
    EXPECT_FALSE(pipe.read(buf, sizeof buf, n)) << "end of data";
    EXPECT_EQ(0u, n);
    // 3 is not an end number.
    EXPECT_FALSE(pipe.close(3));
    EXPECT_TRUE(pipe.close(Pipe::WriteEnd)) << "closing a closed end is fine";

    int fd = -1;
    EXPECT_TRUE(pipe.getHandle(Pipe::ReadEnd, fd));
    std::string text;
    EXPECT_TRUE(pipe.getHandleString(Pipe::ReadEnd, text));
    EXPECT_EQ(std::to_string(fd), text);
    EXPECT_FALSE(pipe.getHandle(0, fd));
}

TEST(PipeTest, ClientSharingOneDescriptorClosesBothEnds)
{
    int fds[2];
    // A socket pair is bidirectional, so one descriptor can serve as both ends.
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    PipeClient client;
    PipeClient::ClientParams params;
    // The default fd of -1 is refused.
    EXPECT_FALSE(client.connect(params)) << "no descriptor";
    params.fd = fds[0];
    // The default mode has both bits set, so fds[0] becomes both ends.
    ASSERT_TRUE(client.connect(params));
    size_t n;
    EXPECT_TRUE(client.write("ab", 2, n));
    char buf[4];
    ASSERT_EQ(2, ::read(fds[1], buf, sizeof buf));
    EXPECT_TRUE(client.close(Pipe::ReadEnd));
    EXPECT_FALSE(client.isOpen(Pipe::WriteEnd)) << "its descriptor is gone";
    ::close(fds[1]);

    PipeClient named;
    params.name = "x";
    EXPECT_FALSE(named.connect(params));
}

TEST(PipeTest, HandleFromString)
{
    struct Case {
        const char* text;
        bool ok;
        int fd;
    } cases[] = {
        {"12", true, 12}, {"0", true, 0},           {"2147483647", true, 2147483647},   {"12x", false, 0},
        {"", false, 0},   {"2147483648", false, 0}, {"99999999999999999999", false, 0}, {"-1", false, 0},
    };
    // "-1" fails because '-' is not a digit. The 20-digit case stops as soon as the value passes
    // INT_MAX, and fd keeps -7 on every failure.
    for (const Case& c : cases) {
        int fd = -7;
        EXPECT_EQ(c.ok, Pipe::getHandleFromString(c.text, fd)) << c.text;
        EXPECT_EQ(c.ok ? c.fd : -7, fd) << c.text;
    }
}
