// Child processes: one-call starters (createProcess and siblings), waiting with a time-out,
// killing, and ZProcWrapper, a child with optional pipes to its standard input, output and
// error that a caller talks to line by line. A program that cannot be executed counts as a
// failed start (errno from the exec), never as a started child.
#pragma once

#include "utils/sys/pipe.h"

#include <string>
#include <sys/types.h>
#include <vector>

namespace zanto::tiny {

// Descriptors to close in a new child: the listed ones (closeListed true), or all but them.
struct FdsToClose {
    bool closeListed = true;
    std::vector<int> fds;
};

// Start path with {path, arg} (arg may be null); the child's id, also in *pidOut, or -1.
pid_t createProcess(const char* path, const char* arg, pid_t* pidOut);
// The same with every descriptor closed in the child, the standard ones included.
pid_t createProcessCloseFd(const char* path, const char* arg, pid_t* pidOut);
// Start and wait: the exit code, or -1 when the program did not start or failed.
int createProcessAndWait(const char* path, const char* arg);
// argv ends with null; the program run is argv[0], path is not used.
pid_t createProcessWithParams(const char* path, const char** argv, pid_t* pidOut);
int createProcessWithParamsAndWait(const char* path, const char** argv);

// The child's exit code 0..254; -1 when the wait fails, a signal ended or stopped it, or it exited 255.
int waitForProcess(pid_t pid);
int waitForProcessClose(pid_t pid);
// As waitForProcess, but a child still running after seconds is killed and -1 returned.
// 0 and 0xFFFFFFFF wait without limit.
int waitForProcessKill(pid_t pid, unsigned seconds);
// SIGKILL, then reaps the child; true when the signal was sent.
bool killProcess(pid_t pid);
// false at once for priority -1; otherwise setpriority.
bool setProcessPriority(pid_t pid, int priority);
// Not available on this platform: false.
bool adjustOomScore(pid_t pid, int score);
// Closes the descriptors that fds selects; meant for a new child before it runs a program.
void closeSelectedFds(const FdsToClose& fds);

class ZProcWrapper {
public:
    enum Flags : int {
        StdInOut = 0x1,      // pipes to the child's standard input and output
        KillOnDestroy = 0x2, // kill a started child when the wrapper is destroyed
        NoPid = 0x4,         // no effect on this platform
        UseVfork = 0x8,      // started with fork here: the child's set-up is not vfork-safe
        StdErr = 0x10,       // a pipe from the child's standard error
    };

    // fds (not owned, may be null) is applied in the child; priority -1 leaves it.
    ZProcWrapper(int flags, int priority, FdsToClose* fds);
    ~ZProcWrapper();
    ZProcWrapper(const ZProcWrapper&) = delete;
    ZProcWrapper& operator=(const ZProcWrapper&) = delete;

    // Starts argv[0] (searched in PATH) with argv (null-terminated). False when the pipes
    // asked for are missing, fork fails or the program cannot be executed (errno says why).
    bool runProcess(const char** argv);
    // Exit code of a child that fails after the start (default -1, read as 255).
    void setExecFailExitCode(int code) { execFailExitCode_ = code; }

    pid_t pid() const { return pid_; }
    int waitForProcess() { return tiny::waitForProcess(pid_); }
    int waitForProcessKill(unsigned seconds) { return tiny::waitForProcessKill(pid_, seconds); }

    // One line with its line feed (the rest at end of data); its length, 0 at end of data.
    int readLineFromStdOut(std::string& line);
    int readLineFromStdErr(std::string& line);
    // What is left in the line buffer plus one read of up to 512 bytes; true when the read gave data.
    bool readFromStdOut(std::string& text);
    bool readFromStdErr(std::string& text);
    // One read of at most 512 bytes; the count, or -1 at end of data or on failure.
    static int readFromPipe(PipeServer& pipe, char* buf);

    // Sends line, with a line feed added when missing; bytes written, 0 on failure.
    size_t writeLineToStdIn(const std::string& line);
    // Keeps fd open in the child whatever the FdsToClose says.
    void doNotCloseThisFd(int fd);

    static void createCmdLineString(const char** argv, std::string& out, bool quoteFirst);

    PipeServer& stdInPipe() { return stdIn_; }
    PipeServer& stdOutPipe() { return stdOut_; }
    PipeServer& stdErrPipe() { return stdErr_; }

private:
    static constexpr size_t kLineData = 512;

    // Buffered reader of one pipe: data [pos, len) not yet handed out.
    struct LineBuffer {
        char data[kLineData + 1] = {};
        size_t pos = 0;
        size_t len = 0;
        bool empty() const { return pos == len; }
        void clear() { pos = len = 0; }
    };

    int readLine(PipeServer& pipe, bool made, LineBuffer& buffer, std::string& line);
    bool readAvailable(PipeServer& pipe, bool made, LineBuffer& buffer, std::string& text);

    int flags_;
    LineBuffer outBuffer_;
    LineBuffer errBuffer_;
    pid_t pid_ = -1;
    int priority_;
    FdsToClose* fds_;
    PipeServer stdIn_;
    PipeServer stdOut_;
    PipeServer stdErr_;
    bool stdInOutMade_ = false;
    bool stdErrMade_ = false;
    int execFailExitCode_ = -1;
};

} // namespace zanto::tiny
