/*
 * Spawns a program with two close-on-exec pipes bound to its standard input and output. It writes
 * the whole input, then closes the input so the program sees end of file, reads the output to its
 * end and reaps the child. Failures come back in AdminRunResult rather than as signals. A failed
 * pipe or spawn leaves started false with the error number, and a short write leaves inputWritten
 * false. PkexecRunner and DirectRunner differ only in the argument vector they hand to
 * runWithInput.
 */
#include "client/linux/TunnelPaneCore/admin_runner.h"

#include "tunnelctl/persistent_record.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tunnelpane {

namespace {

constexpr size_t kMaxOutput = 4096;

struct Pipe {
    int fds[2] = {-1, -1};
    ~Pipe()
    {
        closeEnd(0);
        closeEnd(1);
    }
    // O_CLOEXEC keeps these descriptors out of the child except where the spawn's dup2 copies them
    // onto 0 and 1. The child then holds no stray write end that would keep the output pipe from
    // reaching end of file.
    bool open() { return ::pipe2(fds, O_CLOEXEC) == 0; }
    void closeEnd(int end)
    {
        if (fds[end] >= 0) ::close(fds[end]);
        fds[end] = -1;
    }
};

bool writeAll(int fd, const void* data, size_t length)
{
    const char* bytes = static_cast<const char*>(data);
    size_t done = 0;
    while (done < length) {
        const ssize_t n = ::write(fd, bytes + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Reads to the end, keeping at most kMaxOutput bytes.
void readAll(int fd, std::string& out)
{
    char buffer[512];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        // room reaches zero once 4096 bytes are kept. Later reads only drain the pipe, so the
        // child is never left blocked on a full pipe.
        const size_t room = kMaxOutput - out.size();
        out.append(buffer, std::min(static_cast<size_t>(n), room));
    }
}

int waitForExit(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

AdminRunResult runWithInput(const std::vector<std::string>& argv, const void* input, size_t length)
{
    AdminRunResult result;
    Pipe toChild, fromChild;
    if (!toChild.open() || !fromChild.open()) {
        result.error = errno;
        return result;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild.fds[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fromChild.fds[1], STDOUT_FILENO);
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so argv[0] must be an absolute path; a missing file gives
    // ENOENT here as the return value.
    const int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        result.error = spawned;
        return result;
    }
    result.started = true;
    // The parent closes its copies of the child's ends so that readAll sees end of file as soon as
    // the child exits.
    toChild.closeEnd(0);
    fromChild.closeEnd(1);

    // A tool that exits before reading must not kill us with SIGPIPE.
    sigset_t pipeSignal, previous;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    result.inputWritten = writeAll(toChild.fds[1], input, length);
    if (!result.inputWritten) result.error = errno;
    toChild.closeEnd(1);
    // Consume a SIGPIPE the write may have raised before unblocking.
    const timespec none{0, 0};
    sigtimedwait(&pipeSignal, nullptr, &none);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);

    readAll(fromChild.fds[0], result.output);
    result.exitStatus = waitForExit(pid);
    return result;
}

PkexecRunner::PkexecRunner(std::string toolPath, std::string pkexecPath)
    : toolPath_(std::move(toolPath)), pkexecPath_(std::move(pkexecPath))
{
}

AdminRunResult PkexecRunner::run(const void* input, size_t length)
{
    return runWithInput({pkexecPath_, toolPath_, tunnelctl::kGuardWord}, input, length);
}

DirectRunner::DirectRunner(std::string toolPath) : toolPath_(std::move(toolPath)) {}

AdminRunResult DirectRunner::run(const void* input, size_t length)
{
    return runWithInput({toolPath_, tunnelctl::kGuardWord}, input, length);
}

} // namespace tunnelpane
