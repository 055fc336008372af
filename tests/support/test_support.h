// Helpers shared by the test binaries: temporary directories, running real
// programs with argument vectors, and network namespaces that clean up after
// themselves even when a test fails.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "slowdown.h"

namespace zt::test {

// Output and exit status of a program run to completion.
struct CommandResult {
    int exitCode = -1;      // exit status, or 128+signal, or -1 when it could not start
    std::string out;        // standard output
    std::string err;        // standard error
};

// Runs argv[0] (looked up in PATH) with the given arguments, optional standard input.
// Never goes through a shell.
CommandResult runCommand(const std::vector<std::string>& argv, const std::string& input = {});

// Like runCommand, but fails the current test (ADD_FAILURE) when the exit code is not 0.
std::string runOrFail(const std::vector<std::string>& argv, const std::string& input = {});

// True when the program is found in PATH.
bool haveProgram(const std::string& name);

// A name unique to this process and call, usable for namespaces and interfaces ("zt<pid>x<n>").
std::string uniqueName(const std::string& prefix = "zt");

// Root of the build tree and of the sources (ZT_BUILD_DIR / ZT_SOURCE_DIR override them).
std::string buildDir();
std::string sourceDir();

// A fresh directory under $TMPDIR (default /tmp), removed with its contents on destruction by
// the process that made it only: a forked child that ends by exit() runs the destructors of
// static owners too, and must leave its parent's directory in place. A removal that fails fails
// the current test.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
    pid_t owner_ = -1;
};

// A directory for what the process keeps for its whole run (a test CA that every test uses),
// made under $TMPDIR at the first call. It goes with its contents at the process's normal end
// (exit() or the return from main); a process ended by _exit, abort or a signal (a sanitizer's
// report, a test runner's time-out) leaves it behind.
const std::string& processTempDir();

// Lower-case hexadecimal of the bytes of a string or byte vector, and back: digit pairs, a
// trailing odd digit dropped, a pair that is not hexadecimal throws std::invalid_argument.
std::string toHex(const void* data, std::size_t length);
template <class Bytes> std::string toHex(const Bytes& bytes)
{
    return toHex(bytes.data(), bytes.size());
}
std::vector<std::uint8_t> fromHex(const std::string& text);

// n bytes drawn from rng (a seeded std::mt19937 or alike), so that inputs repeat from run to run;
// in a byte vector, or in a std::string when asked for.
template <class Bytes = std::vector<std::uint8_t>, class Rng> Bytes randomBytes(std::size_t n, Rng& rng)
{
    Bytes bytes(n, 0);
    for (auto& b : bytes)
        b = static_cast<typename Bytes::value_type>(rng());
    return bytes;
}

// An IPv4 address in dotted form, in network order; text that is not one fails the current test.
std::uint32_t ipv4(const char* text);

// The bound of a wait for what a test awaits, unless the test gives its own. It only ends a wait
// that fails: it is long, so that the work awaited (TLS, megabytes of replies, a child's start)
// stays within it on a loaded machine under a sanitizer.
constexpr int kAwaitMs = 60000;

// Asks cond every 10 ms until it holds; false once the time-out has passed.
bool eventually(const std::function<bool()>& cond,
                std::chrono::milliseconds timeout = std::chrono::milliseconds(kAwaitMs));

// Runs body in a forked child and kills the child (SIGKILL) once body has returned: a process
// dying while what body set up is still in place. True when body returned true; a child that
// could not start or report fails the current test.
bool runThenKill(const std::function<bool()>& body);

// A system call that a traced child is entering: the child, the call's number (SYS_...) and its
// arguments (a pointer one is the child's; process_vm_readv reads there).
struct SyscallEntry {
    pid_t child;
    unsigned long long number;
    std::array<unsigned long long, 6> args;
};

// Runs body in a forked child that this process traces, stopped at the entry of the first system
// call that `awaited` picks: a window that the child's code would pass in an instant, held open
// without timers. atStop runs while the child stands there; then it goes on untraced. What body
// returned, sent back through a pipe; nullopt, failing the current test, when the child ended
// before such a call or sent nothing back. The child is killed and reaped on every way out.
std::optional<std::string> runStoppedAtSyscall(const std::function<std::string()>& body,
                                               const std::function<bool(const SyscallEntry&)>& awaited,
                                               const std::function<void()>& atStop);

// Whether the path itself is there (a link counts, even when its target is missing), and whether
// it is a directory (following links).
bool pathExists(const std::string& path);
bool isDirectory(const std::string& path);

// Writes or reads a whole file; failures fail the current test.
void writeFile(const std::string& path, const std::string& content);
std::string readFile(const std::string& path);

// A network namespace with a unique name, loopback up; deleted on destruction
// (with every process still running inside it killed first).
class NetNamespace {
public:
    NetNamespace();
    ~NetNamespace();
    NetNamespace(const NetNamespace&) = delete;
    NetNamespace& operator=(const NetNamespace&) = delete;

    const std::string& name() const { return name_; }
    // argv prefixed with "ip netns exec NAME".
    std::vector<std::string> exec(const std::vector<std::string>& argv) const;
    CommandResult run(const std::vector<std::string>& argv) const { return runCommand(exec(argv)); }

    // Moves the calling thread into the namespace until the guard ends (setns).
    class Enter {
    public:
        explicit Enter(const NetNamespace& ns);
        ~Enter();
        Enter(const Enter&) = delete;
        Enter& operator=(const Enter&) = delete;
    private:
        int original_ = -1;
    };

private:
    std::string name_;
};

// A program running beside the test (a real peer: openssl s_server, socat, ...), started with
// an argument vector. Its standard output and error are merged and can be awaited line by line.
// Destruction kills it (SIGKILL) and reaps it, so a failing test leaves nothing behind.
//
// Waits match complete lines only (a line counts once its newline arrived, or when the program
// ended). Each wait starts after the last line an earlier wait looked at, so a line that was
// already awaited, or passed over, never satisfies a later wait; a caller that wants lines
// from a fixed point on passes a line number taken from lineCount().
class ChildProcess {
public:
    explicit ChildProcess(const std::vector<std::string>& argv);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // The first new complete line containing `text` (a text ending in "\n" must end the line),
    // without its newline; nullopt after timeoutMs or when the program ended first.
    std::optional<std::string> waitForLine(const std::string& text, int timeoutMs = kAwaitMs);
    // The same from line number fromLine on (0 is the first line the program wrote).
    std::optional<std::string> waitForLine(const std::string& text, int timeoutMs, std::size_t fromLine);
    bool waitForOutput(const std::string& text, int timeoutMs = kAwaitMs)
    {
        return waitForLine(text, timeoutMs).has_value();
    }
    bool waitForOutput(const std::string& text, int timeoutMs, std::size_t fromLine)
    {
        return waitForLine(text, timeoutMs, fromLine).has_value();
    }
    // The number of complete lines the program has written up to now (what its pipe holds is
    // read first): a mark taken before an action, for a wait on what the action makes it print.
    std::size_t lineCount();
    // The complete lines read so far, without their newlines.
    const std::vector<std::string>& lines() const { return lines_; }
    // Everything read so far (also a line still being written).
    const std::string& output() const { return output_; }
    // Writes to the program's standard input.
    bool send(const std::string& data);
    // Closes the program's standard input.
    void closeInput();
    // Sends a signal and waits for the end; the exit code (or 128+signal).
    int stop(int signal = 15);

private:
    // Reads one chunk when the pipe becomes readable within timeoutMs (0: only what is there);
    // false on a time-out or at the end of the output.
    bool readChunk(int timeoutMs);
    void addCompleteLines();

    pid_t pid_ = -1;
    int outFd_ = -1;
    int inFd_ = -1;
    std::string output_;
    std::vector<std::string> lines_;
    std::size_t lineStart_ = 0;  // where the line still being read starts in output_
    std::size_t nextLine_ = 0;   // the first line no wait has looked at
};

// A socket of the given type (SOCK_STREAM, SOCK_DGRAM) bound to 127.0.0.1 on a port the system
// picks; a stream socket listens as well. Closed on destruction; failures fail the current test.
class BoundLoopbackSocket {
public:
    explicit BoundLoopbackSocket(int type = SOCK_STREAM);
    ~BoundLoopbackSocket();
    BoundLoopbackSocket(const BoundLoopbackSocket&) = delete;
    BoundLoopbackSocket& operator=(const BoundLoopbackSocket&) = delete;

    int fd() const { return fd_; }
    int port() const { return port_; }  // host order
    // The next connection to a listening socket (close-on-exec), or -1.
    int accept() const;

private:
    int fd_ = -1;
    int port_ = -1;
};

// A UDP socket bound to 0.0.0.0 on an ephemeral port and never connected: it holds the port on
// every address, as a program's update socket does (close-on-exec).
class DatagramSocketOnEveryAddress {
public:
    DatagramSocketOnEveryAddress();
    ~DatagramSocketOnEveryAddress();
    DatagramSocketOnEveryAddress(const DatagramSocketOnEveryAddress&) = delete;
    DatagramSocketOnEveryAddress& operator=(const DatagramSocketOnEveryAddress&) = delete;

    int fd() const { return fd_; }
    int port() const { return port_; } // host order

private:
    int fd_ = -1;
    int port_ = -1;
};

// 127.0.0.1:port (port in host order).
sockaddr_in loopbackAddress(int port);

// A TCP socket connected to 127.0.0.1:port (close-on-exec), or -1 when the connection failed.
int connectLoopback(int port);

// A listening TCP socket and a UDP socket bound to 127.0.0.1 on one port, as a service manager
// hands a server its pair (SO_REUSEADDR on both when asked): the TCP socket's ephemeral port,
// another while other programs hold that port for UDP (a test beside may hold thousands).
// Both descriptors, or {-1, -1} failing the current test.
std::pair<int, int> tcpAndUdpOnOnePort(bool reuseAddress = false);

// A TCP port where nobody listens, held for the object's life: a socket bound to it on every
// address that does not listen, so a connection to it (127.0.0.1 or 127.0.0.2) is refused and no
// other program can take it.
class ClosedLoopbackPort {
public:
    ClosedLoopbackPort();
    ~ClosedLoopbackPort();
    ClosedLoopbackPort(const ClosedLoopbackPort&) = delete;
    ClosedLoopbackPort& operator=(const ClosedLoopbackPort&) = delete;

    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = -1;
};

// Keeps other programs off a server's port while the server is down and is to come back on it,
// holding what the server binds there and no more; the port is never free in between. Either
//  - the server binds its own TCP socket (with SO_REUSEADDR): its listening socket, taken over
//    before it stops (listeningSocketOf), stops listening but keeps the port; the server binds
//    and listens again beside it, and the hold is released once it serves; or
//  - the server is given its sockets (a passed pair): a fresh port, TCP on 127.0.0.1 and UDP on
//    every address (as a server that binds its own holds it), with a listening socket for each
//    run of the server; the server is given the hold's UDP socket, since no second one could
//    share the port.
// Connections are refused while no server listens. A port that cannot be held fails the
// current test.
class PortHold {
public:
    static PortHold forTcpAndUdp();
    // listeningSocket (a TCP socket bound to its port by number) becomes the hold's.
    static PortHold takingOver(int listeningSocket);
    ~PortHold() { release(); }
    PortHold(PortHold&& other) noexcept;
    PortHold& operator=(PortHold&& other) noexcept;
    PortHold(const PortHold&) = delete;
    PortHold& operator=(const PortHold&) = delete;

    int port() const { return port_; } // -1 when nothing is held
    int udp() const { return udp_; }   // -1 for a TCP server
    // A new listening TCP socket on the held port (SO_REUSEADDR), the caller's to close, or -1
    // failing the current test.
    int listen() const;
    void release();

private:
    PortHold() = default;

    int tcp_ = -1;
    int udp_ = -1;
    int port_ = -1;
};

// A duplicate of the listening TCP socket that process has bound to host:port (pidfd_getfd),
// which outlives the process: for a PortHold taken over before a server stops. -1, failing the
// current test, when the process has no such socket or its descriptors cannot be had.
int listeningSocketOf(pid_t process, int port, const std::string& host = "127.0.0.1");

// A network namespace, loopback up, whose ephemeral ports are few and all but one held for UDP
// by this object (sockets on 0.0.0.0): a machine where other programs hold most UDP ports, for
// helpers that must find the one port free for TCP and UDP alike.
class UdpCrowdedNamespace {
public:
    static constexpr int kFirstPort = 40001;
    static constexpr int kLastPort = 40008;

    UdpCrowdedNamespace();
    ~UdpCrowdedNamespace();
    UdpCrowdedNamespace(const UdpCrowdedNamespace&) = delete;
    UdpCrowdedNamespace& operator=(const UdpCrowdedNamespace&) = delete;

    const NetNamespace& ns() const { return ns_; }
    // The ephemeral port whose UDP side is free.
    int freePort() const { return kLastPort; }

private:
    NetNamespace ns_;
    std::vector<int> held_;
};

// How a start on a given port went.
enum class PortStart { Started, Taken, Failed };

// Starts a server that must be told its port before it binds (a program's configuration, an
// interface without port 0): calls start with a port on 127.0.0.1 that was free a moment ago
// (free for TCP and UDP alike), and again with a fresh one while start answers Taken (another
// program bound it in between). The port the server got, or -1 when start failed or 20 ports
// in a row were taken; both fail the current test.
int startOnFreshPort(const std::function<PortStart(int port)>& start);
// The same for a server with several ports: count distinct ones; none on failure.
std::vector<int> startOnFreshPorts(std::size_t count,
                                   const std::function<PortStart(const std::vector<int>& ports)>& start);

// True when binding 127.0.0.1:port with the given socket type fails because the port is in use.
bool portInUse(int type, int port);

// The number that follows `marker` in text (a port a program printed after binding port 0), or
// -1 when the marker or the number is missing.
int numberAfter(const std::string& text, const std::string& marker);

// True when the process runs as root (namespaces, TAP devices); tests that need it skip otherwise.
bool isRoot();

// The calling thread's id, as /proc/self/task names it.
pid_t threadId();
// Waits until the thread (of this process) sleeps in the kernel: state S in /proc, as in a blocking
// system call or on a futex. Nothing tells when a thread falls asleep, so its state is read every
// millisecond; false after timeoutMs or when the thread is gone.
bool awaitThreadAsleep(pid_t tid, int timeoutMs = kAwaitMs);
// The same for a sleep in poll (the call /proc shows the thread in). A thread that an event has
// woken is runnable (R) until it has run, so one seen asleep in poll after an event came has
// taken it and waits again.
bool awaitThreadInPoll(pid_t tid, int timeoutMs = kAwaitMs);
// The id of this process's thread of that name (as /proc shows it: at most 15 characters), or 0.
pid_t threadNamed(const std::string& name);

}  // namespace zt::test

#define ZT_REQUIRE_ROOT()                                                  \
    do {                                                                   \
        if (!::zt::test::isRoot()) GTEST_SKIP() << "needs root";           \
    } while (0)
