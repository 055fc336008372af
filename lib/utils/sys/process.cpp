/*
 * Starts, waits for and kills child processes on Linux with fork and execvp. Every one-call
 * starter builds a ZProcWrapper without pipes and returns its pid. ZProcWrapper::runProcess copies
 * the optional close plan, forks, and moves the child's pipe ends onto its standard descriptors.
 * It then learns about a failed exec through a close-on-exec status pipe before it reports
 * success. Waiting maps the raw wait status to a small exit code, and the line readers keep a
 * 512-byte buffer for each output pipe between calls.
 */
#include "utils/sys/process.h"

#include "utils/thread/zclock.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zanto::tiny {

namespace {

int closeRange(unsigned first, unsigned last)
{
    // Gives -1 when the kernel lacks close_range or the call fails; closeBetween then closes the
    // descriptors one by one.
    return static_cast<int>(::syscall(SYS_close_range, first, last, 0));
}

// Closes [first, last] one by one, for kernels without close_range.
void closeEach(unsigned first, unsigned last)
{
    for (unsigned fd = first; fd <= last; ++fd) {
        ::close(static_cast<int>(fd));
        // Stops before ++fd wraps UINT_MAX to 0, which would loop forever.
        if (fd == UINT_MAX) break;
    }
}

unsigned highestPossibleFd()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
        limit.rlim_cur > INT_MAX)
        return INT_MAX;
    // The highest descriptor number the soft limit allows: a limit of 1024 gives 1023. An unknown,
    // unlimited or oversized limit gives INT_MAX.
    return limit.rlim_cur == 0 ? 0 : static_cast<unsigned>(limit.rlim_cur - 1);
}

void closeBetween(unsigned first, unsigned last)
{
    if (first > last) return;
    // The fallback is capped at that limit, so closing up to UINT_MAX does not cost billions of
    // close calls.
    if (closeRange(first, last) != 0) closeEach(first, std::min(last, highestPossibleFd()));
}

// Exit status as the library reports it: 0..254, or -1 for signals and 255.
int exitCodeOf(int status)
{
    // Exit 255 also maps to -1, so a child that ends through the default exec-failure code,
    // _exit(-1), which is seen as 255, reads as -1.
    if (!WIFEXITED(status)) return -1;
    const int code = WEXITSTATUS(status);
    return code == 255 ? -1 : code;
}

int waitBlocking(pid_t pid, int& status)
{
    pid_t r;
    do {
        // Retried on EINTR, so a signal to the parent does not leave the child unreaped.
        r = ::waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    return r < 0 ? -1 : 0;
}

pid_t startWithoutPipes(const char** argv, FdsToClose* fds, pid_t* pidOut)
{
    // Without KillOnDestroy, the child keeps running after this temporary wrapper is destroyed.
    // *pidOut is written only on success.
    ZProcWrapper process(pidOut == nullptr ? ZProcWrapper::NoPid : 0, -1, fds);
    if (!process.runProcess(argv)) return -1;
    if (pidOut != nullptr) *pidOut = process.pid();
    return process.pid();
}

// Protects fd in a close plan.
void keepOpen(FdsToClose& plan, int fd)
{
    // A closeListed plan drops the first matching entry. A keep-listed plan gains fd only when it
    // is absent, so repeated calls add no duplicates.
    auto it = std::find(plan.fds.begin(), plan.fds.end(), fd);
    if (plan.closeListed) {
        if (it != plan.fds.end()) plan.fds.erase(it);
    } else if (it == plan.fds.end()) {
        plan.fds.push_back(fd);
    }
}

// Moves fd onto target in the child (dup2 clears close-on-exec) and drops the original.
void moveTo(int fd, int target)
{
    if (fd == target) return;
    // The original is closed only when dup2 succeeds, so a failed move leaves the descriptor where
    // it was.
    if (::dup2(fd, target) == target) ::close(fd);
}

} // namespace

pid_t createProcess(const char* path, const char* arg, pid_t* pidOut)
{
    const char* argv[] = {path, arg, nullptr};
    return startWithoutPipes(argv, nullptr, pidOut);
}

pid_t createProcessCloseFd(const char* path, const char* arg, pid_t* pidOut)
{
    const char* argv[] = {path, arg, nullptr};
    // Keep-listed with an empty list: the child closes everything, standard input, output and
    // error included, except the status pipe that runProcess protects.
    FdsToClose allButListed{false, {}};
    return startWithoutPipes(argv, &allButListed, pidOut);
}

int createProcessAndWait(const char* path, const char* arg)
{
    const pid_t pid = createProcess(path, arg, nullptr);
    return pid == -1 ? -1 : waitForProcess(pid);
}

pid_t createProcessWithParams(const char*, const char** argv, pid_t* pidOut)
{
    return startWithoutPipes(argv, nullptr, pidOut);
}

int createProcessWithParamsAndWait(const char* path, const char** argv)
{
    const pid_t pid = createProcessWithParams(path, argv, nullptr);
    return pid == -1 ? -1 : waitForProcess(pid);
}

int waitForProcess(pid_t pid)
{
    int status = 0;
    if (waitBlocking(pid, status) != 0) return -1;
    return exitCodeOf(status);
}

int waitForProcessClose(pid_t pid)
{
    return waitForProcess(pid);
}

int waitForProcessKill(pid_t pid, unsigned seconds)
{
    if (seconds == 0 || seconds == 0xFFFFFFFFu) return waitForProcess(pid);

    const uint64_t start = getMs64();
    const uint64_t limit = static_cast<uint64_t>(seconds) * 1000;
    // A process descriptor turns readable when the child ends, so its end is seen at once.
    const int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    int status = 0;
    int result;
    for (;;) {
        pid_t r;
        do {
            // WNOHANG gives 0 while the child runs and pid once it has ended. A negative result,
            // for a pid that is not our child or is already reaped, ends the loop with -1 at once.
            r = ::waitpid(pid, &status, WNOHANG);
        } while (r < 0 && errno == EINTR);
        if (r < 0) {
            result = -1;
            break;
        }
        if (r == pid) {
            result = exitCodeOf(status);
            break;
        }
        const uint64_t elapsed = getMs64() - start;
        // Example: seconds 2 gives a limit of 2000 ms; the child is killed only once more than
        // 2000 ms have passed, then reaped so no zombie remains.
        if (elapsed > limit) {
            ::kill(pid, SIGKILL);
            waitBlocking(pid, status);
            result = -1;
            break;
        }
        if (pidFd >= 0) {
            pollfd entry{pidFd, POLLIN, 0};
            ::poll(&entry, 1, static_cast<int>(limit - elapsed + 1));
        } else {
            msleep(1000, true);
        }
    }
    if (pidFd >= 0) ::close(pidFd);
    return result;
}

bool killProcess(pid_t pid)
{
    // The wait result is ignored; true means only that SIGKILL was sent.
    if (::kill(pid, SIGKILL) != 0) return false;
    int status;
    waitBlocking(pid, status);
    return true;
}

bool setProcessPriority(pid_t pid, int priority)
{
    // -1 is the "leave it" priority of ZProcWrapper, so it is refused rather than applied as a
    // nice value.
    if (priority == -1) return false;
    return ::setpriority(PRIO_PROCESS, static_cast<id_t>(pid), priority) == 0;
}

bool adjustOomScore(pid_t, int)
{
    return false;
}

void closeSelectedFds(const FdsToClose& fds)
{
    // Runs in a new child: no allocation, only system calls.
    if (fds.closeListed) {
        for (int fd : fds.fds)
            if (fd >= 0) ::close(fd);
        return;
    }
    // Close the gaps between the kept descriptors, in ascending order.
    unsigned next = 0;
    // Repeatedly takes the smallest kept descriptor at or above next and closes the gap below it.
    // Example: kept {7, 4} closes 0..3, then 5..6, then 8 upward. Negative entries are skipped,
    // and the linear scans need no allocation.
    for (;;) {
        // long, so -1 can mean "no kept descriptor left" beside any int value.
        long nextKept = -1;
        for (int fd : fds.fds)
            if (fd >= 0 && static_cast<unsigned>(fd) >= next && (nextKept < 0 || fd < nextKept))
                nextKept = fd;
        if (nextKept < 0) {
            closeBetween(next, UINT_MAX);
            return;
        }
        // A kept descriptor equal to next, such as 0, leaves no gap to close.
        if (static_cast<unsigned>(nextKept) > next) closeBetween(next, static_cast<unsigned>(nextKept) - 1);
        next = static_cast<unsigned>(nextKept) + 1;
    }
}

ZProcWrapper::ZProcWrapper(int flags, int priority, FdsToClose* fds)
    : flags_(flags), priority_(priority), fds_(fds)
{
    // The pipes are made here. stdInOutMade_ is true only when both pipes are made, and a failed
    // stdIn_ skips stdOut_. runProcess refuses to start when a requested pipe is missing.
    if (flags_ & StdInOut)
        stdInOutMade_ =
            stdIn_.create(PipeServer::ServerParams()) && stdOut_.create(PipeServer::ServerParams());
    if (flags_ & StdErr) stdErrMade_ = stdErr_.create(PipeServer::ServerParams());
}

ZProcWrapper::~ZProcWrapper()
{
    // Closing an end that is already closed succeeds as a no-op, so the ends dropped after the
    // start cause no error here.
    for (PipeServer* pipe : {&stdIn_, &stdOut_, &stdErr_}) {
        pipe->close(Pipe::ReadEnd);
        pipe->close(Pipe::WriteEnd);
    }
    // pid_ stays -1 after a failed start, so nothing is killed then.
    if ((flags_ & KillOnDestroy) && pid_ != -1) killProcess(pid_);
}

bool ZProcWrapper::runProcess(const char** argv)
{
    if (argv == nullptr || argv[0] == nullptr) {
        errno = EINVAL;
        return false;
    }
    if (((flags_ & StdInOut) && !stdInOutMade_) || ((flags_ & StdErr) && !stdErrMade_)) return false;

    const bool withStdInOut = (flags_ & StdInOut) != 0;
    const bool withStdErr = (flags_ & StdErr) != 0;
    int childIn = -1, parentIn = -1, childOut = -1, parentOut = -1, childErr = -1, parentErr = -1;
    if (withStdInOut) {
        // stdIn_ runs from parent to child: the child reads its read end as standard input, and
        // the parent keeps the write end. stdOut_ and stdErr_ run the other way.
        stdIn_.getHandle(Pipe::ReadEnd, childIn);
        stdIn_.getHandle(Pipe::WriteEnd, parentIn);
        stdOut_.getHandle(Pipe::ReadEnd, parentOut);
        stdOut_.getHandle(Pipe::WriteEnd, childOut);
    }
    if (withStdErr) {
        stdErr_.getHandle(Pipe::ReadEnd, parentErr);
        stdErr_.getHandle(Pipe::WriteEnd, childErr);
    }

    // The child reports a failed exec through this pipe; a successful exec closes it.
    int status[2];
    // O_CLOEXEC closes the child's write end exactly when exec succeeds, so the parent's read sees
    // end of data. After a failed exec, the child sends its errno instead.
    if (::pipe2(status, O_CLOEXEC) != 0) return false;

    // Everything the child needs is prepared here: it must not allocate after fork.
    FdsToClose plan;
    if (fds_ != nullptr) {
        // Copied so the caller's plan stays untouched. keepOpen then protects the child's pipe
        // ends and the status write end whatever the plan says.
        plan = *fds_;
        if (withStdInOut) {
            keepOpen(plan, childIn);
            keepOpen(plan, childOut);
        }
        if (withStdErr) keepOpen(plan, childErr);
        keepOpen(plan, status[1]);
    }
    const int execFailCode = execFailExitCode_;

    const pid_t child = ::fork();
    if (child < 0) {
        // errno is saved because the close calls may overwrite it.
        const int error = errno;
        ::close(status[0]);
        ::close(status[1]);
        errno = error;
        return false;
    }

    if (child == 0) {
        // The plan runs before the moves. Even if it closes 0..2, dup2 onto them still works,
        // because the child's pipe ends were protected.
        if (fds_ != nullptr) closeSelectedFds(plan);
        if (withStdInOut) {
            ::close(parentIn);
            ::close(parentOut);
            moveTo(childIn, STDIN_FILENO);
            moveTo(childOut, STDOUT_FILENO);
        }
        if (withStdErr) {
            ::close(parentErr);
            moveTo(childErr, STDERR_FILENO);
        }
        // The library ignores SIGPIPE for itself; the program started gets the default back.
        ::signal(SIGPIPE, SIG_DFL);
        char* const* args = const_cast<char* const*>(argv);
        int eagainRetries = 2;
        for (;;) {
            ::execvp(argv[0], args);
            if (errno == EINTR) continue;
            if (errno == EAGAIN && eagainRetries-- > 0) continue;
            break;
        }
        const int error = errno;
        // Sends the exec errno as sizeof(int) raw bytes. _exit skips the atexit handlers and stdio
        // flushing inherited from the parent.
        [[maybe_unused]] ssize_t ignored = ::write(status[1], &error, sizeof error);
        ::_exit(execFailCode);
    }

    ::close(status[1]);
    // The parent's status write end was closed just above; otherwise this read would wait on the
    // parent's own copy after a successful exec.
    int execError = 0;
    ssize_t got;
    do {
        got = ::read(status[0], &execError, sizeof execError);
    } while (got < 0 && errno == EINTR);
    ::close(status[0]);
    // A full int means exec failed: the child is reaped, its errno is returned and pid_ stays -1.
    // An empty read means exec succeeded.
    if (got == static_cast<ssize_t>(sizeof execError)) {
        int childStatus;
        waitBlocking(child, childStatus);
        errno = execError;
        return false;
    }

    if (withStdInOut) {
        // The parent drops the ends the child now holds. Its reads then see end of data once the
        // child closes its output, and the child sees end of data once the parent closes stdIn_'s
        // write end.
        stdIn_.close(Pipe::ReadEnd);
        stdOut_.close(Pipe::WriteEnd);
    }
    if (withStdErr) stdErr_.close(Pipe::WriteEnd);
    pid_ = child;
    if (priority_ != -1) setProcessPriority(child, priority_);
    return true;
}

int ZProcWrapper::readFromPipe(PipeServer& pipe, char* buf)
{
    size_t got = 0;
    // Pipe::read returns false for end of data as well as for failure, so both become -1.
    if (!pipe.read(buf, kLineData, got)) return -1;
    return static_cast<int>(got);
}

int ZProcWrapper::readLine(PipeServer& pipe, bool made, LineBuffer& buffer, std::string& line)
{
    line.clear();
    if (!made) return 0;
    for (;;) {
        // Refills only when everything read so far has been handed out.
        if (buffer.empty()) {
            buffer.clear();
            const int got = readFromPipe(pipe, buffer.data);
            if (got <= 0) break;
            buffer.len = static_cast<size_t>(got);
            // data holds kLineData + 1 bytes, so the terminator fits even after a full 512-byte
            // read.
            buffer.data[buffer.len] = '\0';
        }
        const char* start = buffer.data + buffer.pos;
        const size_t available = buffer.len - buffer.pos;
        // Example: the buffer holds "one\ntwo\n" with pos 0. The feed is at 3 and take is 4, so
        // line is "one\n" and pos becomes 4 for the next call.
        if (const void* feed = std::memchr(start, '\n', available)) {
            const size_t take = static_cast<size_t>(static_cast<const char*>(feed) - start) + 1;
            line.append(start, take);
            buffer.pos += take;
            break;
        }
        // With no feed, the rest joins line and the loop reads again, so a 1000-byte line gathers
        // over two reads. At end of data the partial line is returned as it is.
        line.append(start, available);
        buffer.clear();
    }
    return static_cast<int>(line.size());
}

int ZProcWrapper::readLineFromStdOut(std::string& line)
{
    return readLine(stdOut_, stdInOutMade_, outBuffer_, line);
}

int ZProcWrapper::readLineFromStdErr(std::string& line)
{
    return readLine(stdErr_, stdErrMade_, errBuffer_, line);
}

bool ZProcWrapper::readAvailable(PipeServer& pipe, bool made, LineBuffer& buffer, std::string& text)
{
    if (!made) return false;
    // Leftover text from readLine is handed out before new data, and it stays in text even when
    // the read then returns false.
    text.append(buffer.data + buffer.pos, buffer.len - buffer.pos);
    buffer.clear();
    char chunk[kLineData];
    const int got = readFromPipe(pipe, chunk);
    if (got <= 0) return false;
    text.append(chunk, static_cast<size_t>(got));
    return true;
}

bool ZProcWrapper::readFromStdOut(std::string& text)
{
    return readAvailable(stdOut_, stdInOutMade_, outBuffer_, text);
}

bool ZProcWrapper::readFromStdErr(std::string& text)
{
    return readAvailable(stdErr_, stdErrMade_, errBuffer_, text);
}

size_t ZProcWrapper::writeLineToStdIn(const std::string& line)
{
    if (!stdInOutMade_) return 0;
    std::string out = line;
    // An empty string becomes a lone "\n" (1 byte). The count returned is what that single write
    // reported.
    if (out.empty() || out.back() != '\n') out.push_back('\n');
    size_t written = 0;
    if (!stdIn_.write(out.data(), out.size(), written)) return 0;
    return written;
}

void ZProcWrapper::doNotCloseThisFd(int fd)
{
    // Edits the caller's FdsToClose in place; without a plan it does nothing.
    if (fds_ != nullptr) keepOpen(*fds_, fd);
}

void ZProcWrapper::createCmdLineString(const char** argv, std::string& out, bool quoteFirst)
{
    if (argv == nullptr || argv[0] == nullptr) return;
    // Appends to out without clearing it. Only the first word may be quoted, and words containing
    // spaces get no quotes.
    for (size_t i = 0; argv[i] != nullptr; ++i) {
        if (i > 0) out += ' ';
        if (i == 0 && quoteFirst)
            out.append("\"").append(argv[i]).append("\"");
        else
            out += argv[i];
    }
}

} // namespace zanto::tiny
