#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using zt::test::ChildProcess;

// A shell that prints each argument with printf (so one argument is one write), reading a line
// of standard input before each argument after the first.
ChildProcess printer(const std::vector<std::string>& writes)
{
    std::string script = "printf '%s' \"$1\"; shift; for w in \"$@\"; do read -r _ || exit 1; printf '%s' \"$w\"; done";
    std::vector<std::string> argv{"/bin/sh", "-c", script, "printer"};
    argv.insert(argv.end(), writes.begin(), writes.end());
    return ChildProcess(argv);
}

TEST(ChildProcess, ALineAwaitedBeforeNeverMatchesAgain)
{
    ChildProcess child({"/bin/sh", "-c", "echo 'step one'; read -r _; echo 'step two'; read -r _"});
    EXPECT_EQ(child.waitForLine("step"), "step one");
    // Nothing new was printed: the old line is no answer, only the time-out is.
    EXPECT_EQ(child.waitForLine("step", 200), std::nullopt);
    ASSERT_TRUE(child.send("\n"));
    EXPECT_EQ(child.waitForLine("step"), "step two");
}

TEST(ChildProcess, APartLineMatchesOnlyOnceItsNewlineArrived)
{
    ChildProcess child({"/bin/sh", "-c", "printf 'ready\\npart'; read -r _; printf 'ial line\\n'; read -r _"});
    ASSERT_TRUE(child.waitForOutput("ready"));
    // The part came in the same write as the line before it, so it has been read by now.
    ASSERT_EQ(child.output(), "ready\npart");
    EXPECT_FALSE(child.waitForOutput("part", 0));
    ASSERT_TRUE(child.send("\n"));
    EXPECT_EQ(child.waitForLine("part"), "partial line");
}

TEST(ChildProcess, LinesReadTogetherAreEachAwaitedInTurn)
{
    ChildProcess child({"/bin/sh", "-c", "printf 'one\\ntwo\\nthree\\n'; read -r _"});
    EXPECT_EQ(child.waitForLine("t"), "two");   // "one" is passed over
    EXPECT_EQ(child.waitForLine("t"), "three"); // read with "two", still new
    EXPECT_FALSE(child.waitForOutput("one", 0));
    // From a line number the caller gives, every line counts again.
    EXPECT_EQ(child.waitForLine("one", 0, 0), "one");
    EXPECT_EQ(child.lines(), (std::vector<std::string>{"one", "two", "three"}));
}

TEST(ChildProcess, AMarkTakenBeforeAnActionSkipsWhatCameBefore)
{
    ChildProcess child = printer({"state up\nstate down\n", "state up\n"});
    ASSERT_TRUE(child.waitForOutput("state down"));
    const size_t mark = child.lineCount();
    EXPECT_EQ(mark, 2u);
    ASSERT_TRUE(child.send("\n"));
    EXPECT_TRUE(child.waitForOutput("state up", 10000, mark));
    EXPECT_EQ(child.lines().size(), 3u);
}

TEST(ChildProcess, ATextEndingInNewlineMustEndTheLine)
{
    ChildProcess child({"/bin/sh", "-c", "echo 'ready user=10'; echo 'ready user=1'"});
    EXPECT_EQ(child.waitForLine("ready user=1\n"), "ready user=1");
    EXPECT_EQ(child.lines().size(), 2u);
}

TEST(ChildProcess, TheLastLineCountsWhenTheProgramEndsWithoutANewline)
{
    ChildProcess child({"/bin/sh", "-c", "printf 'no newline'"});
    EXPECT_EQ(child.waitForLine("newline"), "no newline");
    EXPECT_FALSE(child.waitForOutput("anything", 10000)); // the end answers at once
    EXPECT_EQ(child.stop(), 0);
}

// A plain socket of the given type bound to host:port with or without SO_REUSEADDR; the descriptor
// or -1 (errno tells why).
int bindTo(int type, int port, const char* host = "127.0.0.1", bool reuse = false)
{
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    const int on = 1;
    if (reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = zt::test::ipv4(host);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
}

TEST(Ports, AClosedPortRefusesAndNobodyElseTakesIt)
{
    const zt::test::ClosedLoopbackPort closed;
    ASSERT_GT(closed.port(), 0);
    EXPECT_EQ(zt::test::connectLoopback(closed.port()), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    // Also a server that sets SO_REUSEADDR, on either loopback address.
    for (const char* host : {"127.0.0.1", "127.0.0.2"}) {
        EXPECT_EQ(bindTo(SOCK_STREAM, closed.port(), host, true), -1) << host;
        EXPECT_EQ(errno, EADDRINUSE) << host;
    }
}

// A server that binds its port by number with SO_REUSEADDR, as slapd does, and closes every
// connection it accepts (its side waits in TIME_WAIT).
constexpr const char* kReusingServer = R"(import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
try:
    s.bind(("127.0.0.1", int(sys.argv[1])))
except OSError as error:
    print("bind failed", error.errno, flush=True)
    sys.exit(1)
s.listen(8)
print("listening", flush=True)
while True:
    s.accept()[0].close()
)";

TEST(Ports, AKilledServersPortIsHeldForTcpUntilItComesBack)
{
    std::unique_ptr<ChildProcess> server;
    const auto serve = [&server](int port) {
        server = std::make_unique<ChildProcess>(
            std::vector<std::string>{"/usr/bin/python3", "-c", kReusingServer, std::to_string(port)});
        const std::optional<std::string> line = server->waitForLine("");
        if (line == "listening") return zt::test::PortStart::Started;
        if (line == "bind failed " + std::to_string(EADDRINUSE)) return zt::test::PortStart::Taken;
        ADD_FAILURE() << "the server on port " << port << " wrote: " << server->output();
        return zt::test::PortStart::Failed;
    };
    const int port = zt::test::startOnFreshPort(serve);
    ASSERT_GT(port, 0);
    const int client = zt::test::connectLoopback(port);
    ASSERT_GE(client, 0);
    char byte;
    EXPECT_EQ(::read(client, &byte, 1), 0); // closed by the server
    ::close(client);
    // Another program took the port for UDP, which the server does not use.
    const int otherUdp = bindTo(SOCK_DGRAM, port, "0.0.0.0");
    ASSERT_GE(otherUdp, 0) << std::strerror(errno);

    zt::test::PortHold hold =
        zt::test::PortHold::takingOver(zt::test::listeningSocketOf(server->pid(), port));
    EXPECT_EQ(hold.port(), port);
    EXPECT_EQ(hold.udp(), -1);
    server.reset(); // killed and reaped
    EXPECT_EQ(zt::test::connectLoopback(port), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    EXPECT_EQ(bindTo(SOCK_STREAM, port), -1);
    EXPECT_EQ(errno, EADDRINUSE);

    // Back beside the hold, then alone.
    ASSERT_EQ(serve(port), zt::test::PortStart::Started);
    hold.release();
    const int again = zt::test::connectLoopback(port);
    EXPECT_GE(again, 0) << std::strerror(errno);
    ::close(again);
    ::close(otherUdp);
}

TEST(Ports, AHeldPairIsRefusedBetweenRunsAndServedInEach)
{
    const zt::test::PortHold hold = zt::test::PortHold::forTcpAndUdp();
    ASSERT_GT(hold.port(), 0);
    ASSERT_GE(hold.udp(), 0);
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        EXPECT_EQ(zt::test::connectLoopback(hold.port()), -1);
        EXPECT_EQ(errno, ECONNREFUSED);
        // Nobody else binds it: TCP, nor UDP on any address.
        for (const auto& [type, host] : {std::pair{SOCK_STREAM, "127.0.0.1"}, std::pair{SOCK_DGRAM, "127.0.0.1"},
                                         std::pair{SOCK_DGRAM, "127.0.0.2"}}) {
            EXPECT_EQ(bindTo(type, hold.port(), host), -1) << (type == SOCK_STREAM ? "TCP " : "UDP ") << host;
            EXPECT_EQ(errno, EADDRINUSE);
        }
        const int listening = hold.listen();
        ASSERT_GE(listening, 0);
        const int client = zt::test::connectLoopback(hold.port());
        EXPECT_GE(client, 0) << std::strerror(errno);
        ::close(client);
        ::close(listening);
    }
}

// Other programs may hold most ephemeral ports for UDP (a flood test beside holds thousands):
// each way of taking a port for TCP and UDP finds the one free for both.
TEST(Ports, PairsFindThePortFreeForBothAmongPortsHeldForUdp)
{
    const zt::test::UdpCrowdedNamespace crowded;
    const zt::test::NetNamespace::Enter inside(crowded.ns());
    const struct {
        const char* name;
        std::function<int()> take;
    } cases[] = {
        {"tcpAndUdpOnOnePort",
         [] {
             const auto [tcp, udp] = zt::test::tcpAndUdpOnOnePort();
             sockaddr_in address{};
             socklen_t length = sizeof address;
             const int port = ::getsockname(tcp, reinterpret_cast<sockaddr*>(&address), &length) == 0
                                  ? ntohs(address.sin_port)
                                  : -1;
             ::close(tcp);
             ::close(udp);
             return port;
         }},
        {"PortHold::forTcpAndUdp", [] { return zt::test::PortHold::forTcpAndUdp().port(); }},
        {"startOnFreshPort", [] { return zt::test::startOnFreshPort([](int) { return zt::test::PortStart::Started; }); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.take(), crowded.freePort());
    }
}

TEST(Ports, APortTakenBeforeTheStartIsReplacedByAFreshOne)
{
    std::vector<int> tried;
    int squatter = -1;
    const int port = zt::test::startOnFreshPort([&](int candidate) {
        tried.push_back(candidate);
        if (tried.size() == 1) {
            // Another program binds the port between the pick and the start.
            squatter = bindTo(SOCK_STREAM, candidate);
            EXPECT_GE(squatter, 0);
        }
        const int server = bindTo(SOCK_STREAM, candidate);
        if (server >= 0) {
            ::close(server);
            return zt::test::PortStart::Started;
        }
        return zt::test::portInUse(SOCK_STREAM, candidate) ? zt::test::PortStart::Taken
                                                           : zt::test::PortStart::Failed;
    });
    ::close(squatter);
    ASSERT_EQ(tried.size(), 2u);
    EXPECT_NE(tried[0], tried[1]);
    EXPECT_EQ(port, tried[1]);
}

TEST(Ports, ANumberAfterAMarker)
{
    EXPECT_EQ(zt::test::numberAfter("ACCEPT 127.0.0.1:4433", "127.0.0.1:"), 4433);
    EXPECT_EQ(zt::test::numberAfter("Serving HTTP on 127.0.0.1 port 8000 (http://...)", " port "), 8000);
    EXPECT_EQ(zt::test::numberAfter("ready", "ready "), -1);
    EXPECT_EQ(zt::test::numberAfter("ready x", "ready "), -1);
}

// A thread blocked in a read is seen asleep; a thread that has ended is not waited for.
TEST(Threads, AThreadBlockedInAReadIsSeenAsleep)
{
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    std::promise<pid_t> started;
    std::thread reader([&] {
        started.set_value(zt::test::threadId());
        char byte;
        EXPECT_EQ(::read(pipeFds[0], &byte, 1), 1);
    });
    const pid_t tid = started.get_future().get();
    EXPECT_TRUE(zt::test::awaitThreadAsleep(tid));
    EXPECT_EQ(::write(pipeFds[1], "x", 1), 1);
    reader.join();
    EXPECT_FALSE(zt::test::awaitThreadAsleep(tid, 60000));
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
}

// The names in a directory, sorted, for a comparison that shows them when it fails.
std::vector<std::string> namesIn(const std::string& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(ProcessTempDir, IsMadeUnderTmpdirAtTheFirstCall)
{
    const char* tmp = std::getenv("TMPDIR");
    const std::string& dir = zt::test::processTempDir();
    ASSERT_TRUE(zt::test::isDirectory(dir)) << "\"" << dir << "\"";
    EXPECT_TRUE(std::filesystem::equivalent(std::filesystem::path(dir).parent_path(), tmp && *tmp ? tmp : "/tmp"))
        << dir;
}

// A test process removes its directory as it ends: its run leaves its TMPDIR as it found it.
TEST(ProcessTempDir, GoesWhenTheProcessEnds)
{
    const zt::test::TempDir tmp;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    const zt::test::CommandResult run = zt::test::runCommand(
        {"/usr/bin/env", "TMPDIR=" + tmp.path(), self, "--gtest_filter=ProcessTempDir.IsMadeUnderTmpdirAtTheFirstCall"});
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    ASSERT_NE(run.out.find("[  PASSED  ] 1 test."), std::string::npos) << run.out;
    EXPECT_EQ(namesIn(tmp.path()), std::vector<std::string>{}) << "left in " << tmp.path();
}

// A forked child that ends by exit() (a death test's child does) runs the destructors of the
// static owners it inherited: the directory stays its parent's.
TEST(ProcessTempDir, AForkedChildsExitLeavesItInPlace)
{
    const std::string& dir = zt::test::processTempDir();
    zt::test::writeFile(dir + "/kept", "");
    std::fflush(nullptr); // the child's exit flushes what its copy of the buffers holds
    const pid_t child = ::fork();
    ASSERT_NE(child, -1) << std::strerror(errno);
    if (child == 0) std::exit(0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child) << std::strerror(errno);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    EXPECT_TRUE(zt::test::pathExists(dir + "/kept")) << dir << " is gone";
}

// Bounds on speed stretch by the build's factor times ZT_TEST_SLOWDOWN; a value that is not a
// number above 0 stops a test binary before any test runs, so that no run quietly uses another.
TEST(Slowdown, BoundsStretchByTheBuildsFactorAndTheEnvironmentsAndABadValueStopsTheRun)
{
    const char* set = std::getenv(zt::test::kSlowdownVariable);
    const double fromEnvironment = set && *set ? std::strtod(set, nullptr) : 1.0;
    EXPECT_EQ(zt::test::scaled(std::chrono::milliseconds(1000)).count(),
              static_cast<long>(std::ceil(1000 * ZT_TEST_BUILD_SLOWDOWN * fromEnvironment)));

    struct Row {
        const char* value;
        int exitCode;
    };
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    for (const Row& row : {Row{"2.5", 0}, Row{"", 0}, Row{"0", 2}, Row{"-1", 2}, Row{"fast", 2}, Row{"2x", 2}}) {
        SCOPED_TRACE(std::string("ZT_TEST_SLOWDOWN=\"") + row.value + "\"");
        const zt::test::CommandResult run = zt::test::runCommand(
            {"/usr/bin/env", std::string(zt::test::kSlowdownVariable) + "=" + row.value, self,
             "--gtest_filter=Ports.ANumberAfterAMarker"});
        EXPECT_EQ(run.exitCode, row.exitCode) << run.out << run.err;
        if (row.exitCode == 2) {
            EXPECT_NE(run.err.find("is not a number above 0"), std::string::npos) << run.err;
        }
    }
}

} // namespace
