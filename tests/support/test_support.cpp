/*
 * Helpers for processes, files, threads, sockets and network namespaces that tests build on.
 * Commands run as forked children over pipes: runCommand pumps input and both outputs with poll
 * until the child closes them, then reaps it. ChildProcess keeps a child running and splits its
 * combined output into lines that waitForLine scans with a cursor. The port helpers find loopback
 * ports free for both TCP and UDP by keeping sockets bound while choosing, and PortHold keeps a
 * port reserved between a server's runs. Failures go through GoogleTest's ADD_FAILURE or EXPECT,
 * so most helpers return an empty or -1 result and let the test carry on.
 */
#include "test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <netinet/in.h>
#include <sys/socket.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sstream>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace zt::test {

namespace {

// Starts argv[0] (looked up in PATH) with the given descriptors as its standard input, output
// and error, SIGPIPE back at its default; the child's pid, or -1 when fork failed.
pid_t spawn(const std::vector<std::string>& argv, int in, int out, int err)
{
    // Built before fork so the child only rearranges descriptors and calls execvp; execvp takes
    // non-const pointers but does not write through them, hence the const_cast.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    // In the child the pipes carry O_CLOEXEC, so only descriptors 0 to 2 reach the program.
    // test_main ignores SIGPIPE, and an ignored signal stays ignored across exec, so the reset
    // lets the program end on a closed pipe as it would under a shell. 127 reports a program that
    // could not be started.
    if (pid == 0) {
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::signal(SIGPIPE, SIG_DFL);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    return pid;
}

// Waits for the child: its exit status, 128+signal when a signal ended it, else -1.
int waitExitCode(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // For example, a child ended by SIGKILL (9) gives 137.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Leaves fd at -1, so the loops that test fd >= 0 see it closed and a second call does nothing.
void closeFd(int& fd)
{
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// Feeds input to the child and collects both outputs without deadlocking on full pipes.
void pumpPipes(int inFd, int outFd, int errFd, const std::string& input, CommandResult& result)
{
    // Offset of the first input byte not yet written, as writes may be partial. Empty input closes
    // the child's standard input at once, so the child reads end of file instead of waiting.
    size_t written = 0;
    if (input.empty()) closeFd(inFd);
    char buf[65536];
    // Runs until both outputs reach end of file, polling standard input only while it is open.
    // There is no time-out, so the child must close its outputs or end for this to return.
    while (outFd >= 0 || errFd >= 0) {
        pollfd fds[3];
        int n = 0;
        int outIdx = -1, errIdx = -1, inIdx = -1;
        if (outFd >= 0) { outIdx = n; fds[n++] = {outFd, POLLIN, 0}; }
        if (errFd >= 0) { errIdx = n; fds[n++] = {errFd, POLLIN, 0}; }
        if (inFd >= 0) { inIdx = n; fds[n++] = {inFd, POLLOUT, 0}; }
        if (::poll(fds, n, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        auto drain = [&](int idx, int& fd, std::string& sink) {
            // POLLHUP and POLLERR are read too, because only the read that returns 0 or an error
            // closes the descriptor and drops it from the next poll.
            if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
            ssize_t r = ::read(fd, buf, sizeof buf);
            if (r > 0) sink.append(buf, static_cast<size_t>(r));
            else if (r == 0 || errno != EINTR) closeFd(fd);
        };
        drain(outIdx, outFd, result.out);
        drain(errIdx, errFd, result.err);
        // A child that closed its input makes the write fail with EPIPE (SIGPIPE is ignored here),
        // which closes the input and drops the rest. After the last byte, the close gives the
        // child end of file.
        if (inIdx >= 0 && (fds[inIdx].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t w = ::write(inFd, input.data() + written, input.size() - written);
            if (w > 0) written += static_cast<size_t>(w);
            if (w < 0 && errno != EINTR) closeFd(inFd);
            if (written == input.size()) closeFd(inFd);
        }
    }
    // For input still open when both outputs ended, as with a child that stopped reading early.
    closeFd(inFd);
}

}  // namespace

// An empty argv returns a default result without running anything.
CommandResult runCommand(const std::vector<std::string>& argv, const std::string& input)
{
    CommandResult result;
    if (argv.empty()) return result;
    int pipes[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
    for (auto& p : pipes) {
        // Pipes not yet opened still hold -1 from the initializer, so the clean-up closes only
        // those that were made.
        if (::pipe2(p, O_CLOEXEC) != 0) {
            for (auto& opened : pipes) {
                if (opened[0] >= 0) ::close(opened[0]);
                if (opened[1] >= 0) ::close(opened[1]);
            }
            ADD_FAILURE() << "pipe: " << std::strerror(errno);
            return result;
        }
    }
    int* in = pipes[0];
    int* out = pipes[1];
    int* err = pipes[2];
    // The child gets the read end of its input and the write ends of both outputs. The parent
    // closes its copies at once: while it held a write end, the output pipes could never reach end
    // of file.
    const pid_t pid = spawn(argv, in[0], out[1], err[1]);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (pid < 0) {
        ::close(in[1]);
        ::close(out[0]);
        ::close(err[0]);
        return result;
    }
    // Both outputs are read to end of file before the child is reaped, so a child blocked on a
    // full pipe is never waited for.
    pumpPipes(in[1], out[0], err[0], input, result);
    result.exitCode = waitExitCode(pid);
    return result;
}

// Any exit code but 0, -1 and 128+signal included, fails the test with the command line and its
// error output. The standard output is returned either way.
std::string runOrFail(const std::vector<std::string>& argv, const std::string& input)
{
    CommandResult r = runCommand(argv, input);
    if (r.exitCode != 0) {
        std::string line;
        for (const auto& a : argv) line += a + " ";
        ADD_FAILURE() << "command failed (" << r.exitCode << "): " << line << "\n" << r.err;
    }
    return r.out;
}

// Checks only for an executable file in each PATH entry, using /usr/bin:/bin when PATH is unset.
bool haveProgram(const std::string& name)
{
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    }
    return false;
}

// The process id keeps names apart between test processes running at once, and the counter keeps
// them apart between calls: prefix "ztns" in process 4242 gives ztns4242x0, then ztns4242x1.
std::string uniqueName(const std::string& prefix)
{
    static std::atomic<int> counter{0};
    return prefix + std::to_string(::getpid()) + "x" + std::to_string(counter++);
}

std::string buildDir()
{
    const char* dir = std::getenv("ZT_BUILD_DIR");
    return dir ? dir : ZT_DEFAULT_BUILD_DIR;
}

std::string sourceDir()
{
    const char* dir = std::getenv("ZT_SOURCE_DIR");
    return dir ? dir : ZT_DEFAULT_SOURCE_DIR;
}

// mkdtemp replaces the trailing XXXXXX in place and needs a writable, null-terminated buffer,
// hence the vector. On failure path_ stays empty and the destructor removes nothing.
TempDir::TempDir()
{
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/zt-test-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) {
        ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
        return;
    }
    path_ = buf.data();
    owner_ = ::getpid();
}

TempDir::~TempDir()
{
    // A forked child holds a copy of this object; the pid check keeps a child that ends through
    // exit() from deleting the directory under the parent.
    if (path_.empty() || ::getpid() != owner_) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    if (ec) ADD_FAILURE() << "cannot remove " << path_ << ": " << ec.message();
}

const std::string& processTempDir()
{
    // Destroyed by exit(), after every test has run.
    static const TempDir dir;
    return dir.path();
}

// A failed open or write leaves the stream failed, so the one check after writing covers both.
void writeFile(const std::string& path, const std::string& content)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << content;
    if (!f) ADD_FAILURE() << "cannot write " << path;
}

// An empty result means either an empty file or, together with a test failure, a file that could
// not be opened.
std::string readFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        ADD_FAILURE() << "cannot read " << path;
        return {};
    }
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

bool isRoot() { return ::geteuid() == 0; }

// The kernel's id of the calling thread, which names its entry under /proc/self/task; it differs
// from getpid() on every thread but the main one.
pid_t threadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

namespace {

// 'S' for a thread asleep in the kernel, or 0 when the thread is gone.
char threadState(pid_t tid)
{
    // "tid (name) S ...": the state follows the last parenthesis, as the name may hold any.
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    // Gives 0 when the stat file cannot be opened and '?' when nothing follows the name. For "12
    // (a) b) S 1" the last ')' is the one after b, and two characters on stands 'S'.
    if (!stat) return 0;
    const std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = content.rfind(')');
    return close != std::string::npos && close + 2 < content.size() ? content[close + 2] : '?';
}

// Reads the thread's state every millisecond until asleep (and in: the system call /proc shows,
// when given) holds; false after timeoutMs or when the thread is gone.
bool awaitSleep(pid_t tid, int timeoutMs, std::optional<long> in)
{
    // The syscall file begins with the number of the system call the thread is blocked in.
    const std::string call = "/proc/self/task/" + std::to_string(tid) + "/syscall";
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const char state = threadState(tid);
        if (state == 0) return false;
        if (state == 'S') {
            long number = -1;
            std::ifstream shown(call);
            // The state is read again after the number, so a thread that woke between the two
            // reads is not taken as asleep in that call.
            if (!in || ((shown >> number) && number == *in && threadState(tid) == 'S')) return true;
        }
        // Checked after each try, so even a time-out of 0 looks once.
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace

bool awaitThreadAsleep(pid_t tid, int timeoutMs)
{
    return awaitSleep(tid, timeoutMs, std::nullopt);
}

bool awaitThreadInPoll(pid_t tid, int timeoutMs)
{
    // Matches only the poll system call by its number; a thread waiting in ppoll or epoll_wait
    // shows another number and is not found.
    return awaitSleep(tid, timeoutMs, SYS_poll);
}

// The kernel cuts thread names in comm to 15 characters, so name must be given cut. When several
// threads share the name, the last one listed wins; 0 when none matches or the task list cannot be
// read.
pid_t threadNamed(const std::string& name)
{
    pid_t found = 0;
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks) return 0;
    while (const dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string text;
        if (std::getline(comm, text) && text == name) found = static_cast<pid_t>(std::stol(entry->d_name));
    }
    closedir(tasks);
    return found;
}

// Standard output and error share one pipe, so their lines arrive in the order the program wrote
// them. If a pipe cannot be made, nothing is started.
ChildProcess::ChildProcess(const std::vector<std::string>& argv)
{
    int out[2], in[2];
    if (argv.empty() || ::pipe2(out, O_CLOEXEC) != 0) return;
    if (::pipe2(in, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return;
    }
    pid_ = spawn(argv, in[0], out[1], out[1]);
    ::close(out[1]);
    ::close(in[0]);
    outFd_ = out[0];
    inFd_ = in[1];
    if (pid_ < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        closeInput();
    }
}

// A child still running is killed and reaped, so a failing test leaves neither a process nor a
// zombie.
ChildProcess::~ChildProcess()
{
    if (pid_ > 0) stop(SIGKILL);
    closeInput();
    if (outFd_ >= 0) ::close(outFd_);
}

// A time-out of 0 only takes what is already there. Returns true when bytes arrived; at end of
// file or on a read error it closes the descriptor and keeps an unfinished last line as a line.
bool ChildProcess::readChunk(int timeoutMs)
{
    for (;;) {
        if (outFd_ < 0) return false;
        pollfd fd{outFd_, POLLIN, 0};
        const int ready = ::poll(&fd, 1, timeoutMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        char buf[4096];
        const ssize_t n = ::read(outFd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(outFd_);
            outFd_ = -1;
            addCompleteLines();
            return false;
        }
        output_.append(buf, static_cast<size_t>(n));
        addCompleteLines();
        return true;
    }
}

// lineStart_ marks where the first unfinished line begins in output_, which keeps every byte. With
// output_ "a\nb" this adds "a" and leaves lineStart_ at 2; once "c\n" arrives, it adds "bc".
void ChildProcess::addCompleteLines()
{
    for (size_t end = output_.find('\n', lineStart_); end != std::string::npos;
         end = output_.find('\n', lineStart_)) {
        lines_.push_back(output_.substr(lineStart_, end - lineStart_));
        lineStart_ = end + 1;
    }
    // Once the program ended, nothing completes its last line any more.
    if (outFd_ < 0 && lineStart_ < output_.size()) {
        lines_.push_back(output_.substr(lineStart_));
        lineStart_ = output_.size();
    }
}

std::size_t ChildProcess::lineCount()
{
    while (readChunk(0)) {
    }
    return lines_.size();
}

// Continues after the last line an earlier search matched or passed.
std::optional<std::string> ChildProcess::waitForLine(const std::string& text, int timeoutMs)
{
    return waitForLine(text, timeoutMs, nextLine_);
}

// A line is searched with its newline, so a text ending in a newline matches only at a line's end:
// "ready\n" finds the line "ready" but not "ready now". nextLine_ only moves forward.
std::optional<std::string> ChildProcess::waitForLine(const std::string& text, int timeoutMs, std::size_t fromLine)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (size_t next = fromLine;;) {
        for (; next < lines_.size(); ++next) {
            if ((lines_[next] + "\n").find(text) != std::string::npos) {
                nextLine_ = std::max(nextLine_, next + 1);
                return lines_[next];
            }
        }
        nextLine_ = std::max(nextLine_, next);
        if (outFd_ < 0) return std::nullopt;
        // Rounded up, so a remainder under a millisecond still waits 1 ms instead of ending the
        // search early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        readChunk(static_cast<int>(left.count()));
    }
}

// Loops because writes may be partial. Returns false when input is closed or a write fails, for
// example with EPIPE once the child closed its input; empty data counts as sent.
bool ChildProcess::send(const std::string& data)
{
    size_t done = 0;
    while (inFd_ >= 0 && done < data.size()) {
        const ssize_t n = ::write(inFd_, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return done == data.size();
}

void ChildProcess::closeInput()
{
    if (inFd_ >= 0) ::close(inFd_);
    inFd_ = -1;
}

// Blocks until the child ends, so a signal that does not end it keeps this waiting. Returns 137
// after SIGKILL, for example, or -1 with no child; pid_ then becomes -1, so the destructor signals
// nothing more.
int ChildProcess::stop(int signal)
{
    if (pid_ <= 0) return -1;
    ::kill(pid_, signal);
    const int exitCode = waitExitCode(pid_);
    pid_ = -1;
    return exitCode;
}

// Lower-case, high nibble first: the byte 0xA5 gives "a5".
std::string toHex(const void* data, std::size_t length)
{
    static const char digits[] = "0123456789abcdef";
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    std::string text;
    text.reserve(2 * length);
    for (std::size_t i = 0; i < length; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

// Takes two characters at a time and ignores a trailing odd one, so "a5f" gives the single byte
// 0xa5.
std::vector<std::uint8_t> fromHex(const std::string& text)
{
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return bytes;
}

// The address is in network byte order, as s_addr holds it; text that does not parse fails the
// test and gives 0.
std::uint32_t ipv4(const char* text)
{
    in_addr address{};
    EXPECT_EQ(::inet_pton(AF_INET, text, &address), 1) << text;
    return address.s_addr;
}

// The condition is checked before the clock, so it runs at least once, then every 10 ms until it
// holds or the time-out has passed after a false result.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// body runs in a forked child, so whatever it changes or starts ends with the child. The child
// sends one byte and pauses until it is killed, so its destructors and exit handlers never run.
// Returns true only when the child answered y.
bool runThenKill(const std::function<bool()>& body)
{
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return false;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        const char answer = body() ? 'y' : 'n';
        (void)!::write(ready[1], &answer, 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char answer = 0;
    // The parent closed its write end first, so a child that dies before answering makes this read
    // return 0 instead of blocking.
    const bool reported = child > 0 && ::read(ready[0], &answer, 1) == 1;
    ::close(ready[0]);
    if (child < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return false;
    }
    ::kill(child, SIGKILL);
    waitExitCode(child);
    EXPECT_TRUE(reported) << "the child ended before it reported";
    return answer == 'y';
}

namespace {

// A forked child and the read end of the pipe it answers through: killed and reaped, and the
// pipe closed, on every way out.
struct ReapedChild {
    pid_t pid = -1;
    int answers = -1;
    ReapedChild() = default;
    ReapedChild(const ReapedChild&) = delete;
    ReapedChild& operator=(const ReapedChild&) = delete;
    ~ReapedChild()
    {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            waitExitCode(pid);
        }
        closeFd(answers);
    }
};

} // namespace

// The child asks to be traced and stops itself, so the parent can set options before body runs.
// The parent then steps it from one system-call stop to the next and offers each entry to awaited.
// When awaited answers true, atStop runs while the child is held, and detaching lets the call and
// the rest of body go on; the answer comes back through the pipe.
std::optional<std::string> runStoppedAtSyscall(const std::function<std::string()>& body,
                                               const std::function<bool(const SyscallEntry&)>& awaited,
                                               const std::function<void()>& atStop)
{
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return std::nullopt;
    }
    ReapedChild child;
    child.answers = report[0];
    child.pid = ::fork();
    if (child.pid == 0) {
        ::close(report[0]);
        if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0 || ::raise(SIGSTOP) != 0) ::_exit(2);
        const std::string answer = body();
        const ssize_t sent = ::write(report[1], answer.data(), answer.size());
        ::_exit(sent == static_cast<ssize_t>(answer.size()) ? 0 : 1);
    }
    ::close(report[1]);
    if (child.pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return std::nullopt;
    }
    // PTRACE_O_EXITKILL: should this process end first, the child ends with it.
    int status = 0;
    // The first stop expected is the SIGSTOP that the child raised.
    bool stopped =
        ::waitpid(child.pid, &status, 0) == child.pid && WIFSTOPPED(status) &&
        ::ptrace(PTRACE_SETOPTIONS, child.pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL) == 0;
    int pending = 0;
    while (stopped) {
        // The data argument of PTRACE_SYSCALL is the signal to deliver on resuming, 0 for none.
        if (::ptrace(PTRACE_SYSCALL, child.pid, nullptr, pending) != 0 ||
            ::waitpid(child.pid, &status, 0) != child.pid || !WIFSTOPPED(status)) {
            stopped = false;
            break;
        }
        pending = 0;
        // With PTRACE_O_TRACESYSGOOD, a system-call stop reports SIGTRAP with bit 0x80 set, which
        // is 133. Any other stop, such as one for SIGCHLD, is a real signal and is passed on at
        // the next resume.
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            pending = WSTOPSIG(status); // delivered as it would have been
            continue;
        }
        __ptrace_syscall_info info{};
        if (::ptrace(PTRACE_GET_SYSCALL_INFO, child.pid, sizeof info, &info) <= 0) {
            stopped = false;
            break;
        }
        if (info.op != PTRACE_SYSCALL_INFO_ENTRY) continue;
        SyscallEntry entry{child.pid, info.entry.nr, {}};
        std::copy(std::begin(info.entry.args), std::end(info.entry.args), entry.args.begin());
        if (awaited(entry)) break;
    }
    if (!stopped) {
        ADD_FAILURE() << "the traced child (status " << status << ") ended before the awaited system call";
        return std::nullopt;
    }
    atStop();
    // The child is held at the awaited call's entry; detaching resumes it into that call.
    if (::ptrace(PTRACE_DETACH, child.pid, nullptr, 0) != 0) {
        ADD_FAILURE() << "the traced child was not let go: " << std::strerror(errno);
        return std::nullopt;
    }
    std::string answer;
    char buffer[4096];
    ssize_t got;
    // Reads to end of file, which comes when the child exits, because the parent closed its own
    // write end.
    while ((got = ::read(child.answers, buffer, sizeof buffer)) > 0)
        answer.append(buffer, static_cast<size_t>(got));
    const int code = waitExitCode(std::exchange(child.pid, -1));
    if (got < 0 || code != 0) {
        ADD_FAILURE() << "the traced child sent nothing back (exit code " << code << ")";
        return std::nullopt;
    }
    return answer;
}

// Uses lstat, so a dangling symbolic link counts as existing; isDirectory below follows links.
bool pathExists(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

bool isDirectory(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

sockaddr_in loopbackAddress(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

namespace {

// A socket bound to 127.0.0.1 on a port the system picks (SO_REUSEADDR set first when asked),
// or -1; `port` gets the port.
int bindLoopback(int type, int& port, bool reuseAddress = false)
{
    // Port 0 lets the kernel pick, and getsockname reads the pick back. SO_REUSEADDR is set before
    // bind because it only affects binding.
    const int on = 1;
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopbackAddress(0);
    socklen_t length = sizeof address;
    if (fd < 0 || (reuseAddress && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    port = ntohs(address.sin_port);
    return fd;
}

struct PortPair {
    int tcp = -1;
    int udp = -1;
    int port = -1;
};

// A TCP socket bound to 127.0.0.1 and a UDP socket bound to udpAddress (network order) on one
// port, SO_REUSEADDR on each as asked: the TCP socket's ephemeral port, another while other
// programs hold that port for UDP (a test beside may hold thousands). Rejected ports stay bound
// until the pick is made, so that none is tried twice. No sockets, failing the current test,
// when no port is free for both.
PortPair tcpAndUdpOnAFreshPort(std::uint32_t udpAddress, bool tcpReuse, bool udpReuse)
{
    // Example: TCP gets 40000, but another program holds UDP 40000, so the UDP bind fails with
    // EADDRINUSE. The TCP socket stays bound, so the next attempt cannot get 40000 again.
    constexpr int kAttempts = 100;
    const int on = 1;
    std::vector<int> rejected;
    PortPair pair;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        int port = -1;
        const int tcp = bindLoopback(SOCK_STREAM, port, tcpReuse);
        if (tcp < 0) {
            ADD_FAILURE() << "a TCP socket on an ephemeral port of 127.0.0.1 (" << rejected.size()
                          << " held for UDP by others): " << std::strerror(errno);
            break;
        }
        const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = loopbackAddress(port);
        address.sin_addr.s_addr = udpAddress;
        if (udp >= 0 && (!udpReuse || ::setsockopt(udp, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0) &&
            ::bind(udp, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            pair = {tcp, udp, port};
            break;
        }
        const int error = errno;
        if (udp >= 0) ::close(udp);
        rejected.push_back(tcp);
        if (error != EADDRINUSE) {
            ADD_FAILURE() << "a UDP socket on port " << port << ": " << std::strerror(error);
            break;
        }
    }
    for (int fd : rejected) ::close(fd);
    if (pair.tcp < 0 && rejected.size() == static_cast<std::size_t>(kAttempts))
        ADD_FAILURE() << kAttempts << " ephemeral ports in a row are held for UDP by other programs";
    return pair;
}

// count distinct ports on 127.0.0.1 free for TCP and UDP a moment ago (servers such as the
// database's bind both), or none.
std::vector<int> freePorts(std::size_t count)
{
    // Each pick's sockets are kept until all ports are picked and are closed before returning, so
    // the ports were free only a moment ago. If fewer than count are found, the result is empty.
    std::vector<int> ports, held;
    while (ports.size() < count) {
        const PortPair pair = tcpAndUdpOnAFreshPort(htonl(INADDR_LOOPBACK), false, false);
        if (pair.tcp < 0) break;
        // Kept until all are picked, so that no pick comes twice.
        held.insert(held.end(), {pair.tcp, pair.udp});
        ports.push_back(pair.port);
    }
    for (int fd : held) ::close(fd);
    if (ports.size() < count) ports.clear();
    return ports;
}

}  // namespace

BoundLoopbackSocket::BoundLoopbackSocket(int type)
{
    fd_ = bindLoopback(type, port_);
    if (fd_ < 0) {
        ADD_FAILURE() << "bind on 127.0.0.1: " << std::strerror(errno);
    } else if (type == SOCK_STREAM && ::listen(fd_, 8) != 0) {
        ADD_FAILURE() << "listen on 127.0.0.1: " << std::strerror(errno);
    }
}

BoundLoopbackSocket::~BoundLoopbackSocket()
{
    if (fd_ >= 0) ::close(fd_);
}

int BoundLoopbackSocket::accept() const
{
    return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

DatagramSocketOnEveryAddress::DatagramSocketOnEveryAddress()
{
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ADD_FAILURE() << "UDP socket on 0.0.0.0: " << std::strerror(errno);
        return;
    }
    port_ = ntohs(address.sin_port);
}

DatagramSocketOnEveryAddress::~DatagramSocketOnEveryAddress()
{
    if (fd_ >= 0) ::close(fd_);
}

std::pair<int, int> tcpAndUdpOnOnePort(bool reuseAddress)
{
    const PortPair pair = tcpAndUdpOnAFreshPort(htonl(INADDR_LOOPBACK), reuseAddress, reuseAddress);
    if (pair.tcp < 0) return {-1, -1};
    if (::listen(pair.tcp, 8) != 0) {
        ADD_FAILURE() << "listen on 127.0.0.1:" << pair.port << ": " << std::strerror(errno);
        ::close(pair.tcp);
        ::close(pair.udp);
        return {-1, -1};
    }
    return {pair.tcp, pair.udp};
}

int connectLoopback(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const sockaddr_in address = loopbackAddress(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The socket is bound but never listens, so connections to the port are refused, and while the
// object lives no other program can bind the port.
ClosedLoopbackPort::ClosedLoopbackPort()
{
    // Bound to every address, so that 127.0.0.2 and the like stay closed on the port too.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopbackAddress(0);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ADD_FAILURE() << "bind a closed port: " << std::strerror(errno);
        return;
    }
    port_ = ntohs(address.sin_port);
}

ClosedLoopbackPort::~ClosedLoopbackPort()
{
    if (fd_ >= 0) ::close(fd_);
}

// The TCP socket carries SO_REUSEADDR and never listens, so listen() below, which sets
// SO_REUSEADDR too, can bind the port while the hold keeps it from others. UDP is held on every
// address.
PortHold PortHold::forTcpAndUdp()
{
    PortHold hold;
    const PortPair pair = tcpAndUdpOnAFreshPort(htonl(INADDR_ANY), true, false);
    hold.tcp_ = pair.tcp;
    hold.udp_ = pair.udp;
    hold.port_ = pair.port;
    return hold;
}

// The hold owns the socket from here on, even when taking over fails: port_ then stays -1 and
// release() still closes the socket.
PortHold PortHold::takingOver(int listeningSocket)
{
    PortHold hold;
    if (listeningSocket < 0) return hold; // not had: the look-up failed the test
    hold.tcp_ = listeningSocket;
    sockaddr_in address{};
    socklen_t length = sizeof address;
    // A listening socket shut down for reading stops listening; bound to its port by number, it
    // keeps the port.
    if (::shutdown(listeningSocket, SHUT_RD) != 0 ||
        ::getsockname(listeningSocket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ADD_FAILURE() << "cannot take over listening socket " << listeningSocket << ": " << std::strerror(errno);
    } else if (address.sin_port == 0) {
        ADD_FAILURE() << "the taken-over socket lost its port as it stopped listening (bound to port 0?)";
    } else {
        hold.port_ = ntohs(address.sin_port);
    }
    return hold;
}

PortHold::PortHold(PortHold&& other) noexcept
    : tcp_(std::exchange(other.tcp_, -1)), udp_(std::exchange(other.udp_, -1)), port_(std::exchange(other.port_, -1))
{
}

// The self-check matters: without it, release() would close the descriptors before they are taken
// from the same object.
PortHold& PortHold::operator=(PortHold&& other) noexcept
{
    if (this != &other) {
        release();
        tcp_ = std::exchange(other.tcp_, -1);
        udp_ = std::exchange(other.udp_, -1);
        port_ = std::exchange(other.port_, -1);
    }
    return *this;
}

int PortHold::listen() const
{
    const int on = 1;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopbackAddress(port_);
    if (port_ < 0 || fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, SOMAXCONN) != 0) {
        ADD_FAILURE() << "cannot listen on held port 127.0.0.1:" << port_ << ": " << std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

void PortHold::release()
{
    closeFd(tcp_);
    closeFd(udp_);
    port_ = -1;
}

// Copies each descriptor of the process with pidfd_getfd, which the kernel allows only with ptrace
// access, and keeps the copy that listens on host:port, closing every other copy. Returns -1 and
// fails the test when none matches or the list cannot be read.
int listeningSocketOf(pid_t process, int port, const std::string& host)
{
    // By number: glibc 2.36's <sys/pidfd.h> declares its wrappers without C linkage for C++.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, process, 0));
    if (pidfd < 0) {
        ADD_FAILURE() << "pidfd_open(" << process << "): " << std::strerror(errno);
        return -1;
    }
    const std::string where = host + ":" + std::to_string(port);
    std::error_code error;
    std::filesystem::directory_iterator entries("/proc/" + std::to_string(process) + "/fd", error);
    int found = -1;
    int lastError = 0;
    for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
        const int fd = static_cast<int>(
            ::syscall(SYS_pidfd_getfd, pidfd, std::atoi(entries->path().filename().c_str()), 0));
        if (fd < 0) {
            lastError = errno; // EBADF when the process closed it meanwhile
            continue;
        }
        int listening = 0;
        socklen_t size = sizeof listening;
        sockaddr_in address{};
        socklen_t length = sizeof address;
        // SO_ACCEPTCONN is set only on listening sockets; a descriptor that is not a socket fails
        // getsockopt and is skipped.
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 && address.sin_family == AF_INET &&
            ntohs(address.sin_port) == port && address.sin_addr.s_addr == ipv4(host.c_str())) {
            found = fd;
            break;
        }
        ::close(fd);
    }
    ::close(pidfd);
    if (error)
        ADD_FAILURE() << "the descriptors of process " << process << ": " << error.message();
    else if (found < 0)
        ADD_FAILURE() << "process " << process << " listens on no TCP socket at " << where
                      << (lastError != 0 ? std::string(" (pidfd_getfd: ") + std::strerror(lastError) + ")" : "");
    return found;
}

// Narrows the namespace's ephemeral range to kFirstPort..kLastPort, then holds UDP on every
// address for each port of that range but kLastPort.
UdpCrowdedNamespace::UdpCrowdedNamespace()
{
    runOrFail(ns_.exec({"sysctl", "-q", "-w",
                        "net.ipv4.ip_local_port_range=" + std::to_string(kFirstPort) + " " + std::to_string(kLastPort)}));
    // setns affects only the calling thread and is undone when the constructor ends; the sockets
    // made meanwhile stay in the namespace they were created in.
    NetNamespace::Enter inside(ns_);
    for (int port = kFirstPort; port < kLastPort; ++port) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = loopbackAddress(port);
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ADD_FAILURE() << "cannot hold UDP port " << port << " in " << ns_.name() << ": " << std::strerror(errno);
            if (fd >= 0) ::close(fd);
            continue;
        }
        held_.push_back(fd);
    }
}

UdpCrowdedNamespace::~UdpCrowdedNamespace()
{
    for (int fd : held_) ::close(fd);
}

// True only when bind fails with EADDRINUSE; any other failure, or a successful bind, counts as
// free.
bool portInUse(int type, int port)
{
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const sockaddr_in address = loopbackAddress(port);
    const bool inUse = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
                       errno == EADDRINUSE;
    ::close(fd);
    return inUse;
}

// freePorts releases its ports before start binds them, so another program may take one. start
// then answers Taken and a new set is picked, up to 20 times, while Failed ends the search at
// once.
std::vector<int> startOnFreshPorts(std::size_t count, const std::function<PortStart(const std::vector<int>&)>& start)
{
    constexpr int kAttempts = 20;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const std::vector<int> ports = freePorts(count);
        if (ports.empty()) {
            ADD_FAILURE() << "no free port on 127.0.0.1: " << std::strerror(errno);
            return {};
        }
        switch (start(ports)) {
        case PortStart::Started:
            return ports;
        case PortStart::Failed:
            ADD_FAILURE() << "the server did not start on port " << ports.front();
            return {};
        case PortStart::Taken:
            break;
        }
    }
    ADD_FAILURE() << kAttempts << " times in a row another program took a fresh port before the server bound it";
    return {};
}

int startOnFreshPort(const std::function<PortStart(int port)>& start)
{
    const std::vector<int> ports =
        startOnFreshPorts(1, [&start](const std::vector<int>& fresh) { return start(fresh.front()); });
    return ports.empty() ? -1 : ports.front();
}

// Reads the decimal digits after the first occurrence of marker, giving -1 when the marker is
// absent or no digit follows. It stops adding digits once the number reaches 1000000: "port
// 12345678" with marker "port " gives 1234567.
int numberAfter(const std::string& text, const std::string& marker)
{
    const size_t at = text.find(marker);
    if (at == std::string::npos) return -1;
    size_t end = at + marker.size();
    int number = 0;
    const size_t first = end;
    for (; end < text.size() && text[end] >= '0' && text[end] <= '9' && number < 1000000; ++end)
        number = number * 10 + (text[end] - '0');
    return end == first ? -1 : number;
}

// The loopback of a new namespace is down, so it is brought up; a failing ip command fails the
// test.
NetNamespace::NetNamespace() : name_(uniqueName("ztns"))
{
    runOrFail({"ip", "netns", "add", name_});
    runOrFail({"ip", "-n", name_, "link", "set", "lo", "up"});
}

NetNamespace::~NetNamespace()
{
    // Kill whatever a failed test left running inside, then remove the namespace.
    CommandResult pids = runCommand({"ip", "netns", "pids", name_});
    std::stringstream ss(pids.out);
    pid_t pid;
    while (ss >> pid) ::kill(pid, SIGKILL);
    runCommand({"ip", "netns", "delete", name_});
}

std::vector<std::string> NetNamespace::exec(const std::vector<std::string>& argv) const
{
    std::vector<std::string> full{"ip", "netns", "exec", name_};
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
}

// Saves the calling thread's own namespace, then joins the one that ip netns keeps mounted at
// /run/netns/name; only this thread moves.
NetNamespace::Enter::Enter(const NetNamespace& ns)
{
    original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int target = ::open(("/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
    if (target < 0 || ::setns(target, CLONE_NEWNET) != 0) {
        ADD_FAILURE() << "cannot enter namespace " << ns.name() << ": " << std::strerror(errno);
    }
    if (target >= 0) ::close(target);
}

NetNamespace::Enter::~Enter()
{
    if (original_ >= 0) {
        ::setns(original_, CLONE_NEWNET);
        ::close(original_);
    }
}

}  // namespace zt::test
