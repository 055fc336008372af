// Test helpers for the file streams: an owning log that only supplies the root of relative
// paths, a time-zone override, the independent index checker, file inspection and a body
// run in a child process.
#pragma once

#include "log/stream_owner.h"
#include "test_support.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace zanto::log::test {

// A log without manager whose relative paths are taken from root.
class RootOwner : public StreamOwner {
public:
    explicit RootOwner(std::string root) : root(std::move(root)) {}
    std::string getName() const override { return "debug"; }
    LogMan* getLogMan() const override { return nullptr; }
    StreamHooks* getStreamHooks() const override { return nullptr; }
    std::string getRelativePathsRoot() const override { return root; }

private:
    std::string root;
};

// TZ set for one scope.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone)
    {
        const char* old = getenv("TZ");
        hadOld = old != nullptr;
        if (old) saved = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ScopedTimeZone()
    {
        if (hadOld) {
            setenv("TZ", saved.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    bool hadOld = false;
    std::string saved;
};

// Runs the Python index checker on pairs of text file and index; its output is the line
// count of each pair on success and the first difference otherwise.
inline zt::test::CommandResult checkIndexes(const std::vector<std::string>& textFiles, bool stamps)
{
    std::vector<std::string> argv = {"/usr/bin/python3", zt::test::sourceDir() + "/lib/log/index_check.py"};
    if (stamps) argv.push_back("--stamps");
    for (const std::string& text : textFiles) {
        argv.push_back(text);
        argv.push_back(text + ".idx");
    }
    return zt::test::runCommand(argv);
}

inline zt::test::CommandResult checkIndex(const std::string& text, const std::string& index, bool stamps)
{
    std::vector<std::string> argv = {"/usr/bin/python3", zt::test::sourceDir() + "/lib/log/index_check.py"};
    if (stamps) argv.push_back("--stamps");
    argv.push_back(text);
    argv.push_back(index);
    return zt::test::runCommand(argv);
}

// The index entries of a file, as stored.
inline std::vector<uint64_t> indexEntries(const std::string& path)
{
    const std::string bytes = zt::test::readFile(path);
    std::vector<uint64_t> entries(bytes.size() / 8);
    for (size_t i = 0; i < entries.size(); ++i)
        for (int b = 7; b >= 0; --b)
            entries[i] = (entries[i] << 8) | static_cast<unsigned char>(bytes[i * 8 + b]);
    return entries;
}

inline long long sizeOf(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

inline unsigned modeOf(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xFFFFFFFFu;
}

} // namespace zanto::log::test

namespace zanto::log::test {

// A body run in a forked child process, which reports through a pipe: an empty text for
// success, otherwise what went wrong. Fork only while no other thread of the test runs.
class ChildBody {
public:
    // With a start pipe the child waits until it reads end of file there, so that several
    // children can be let go together: the parent closes the write end once all are started.
    explicit ChildBody(const std::function<std::string()>& body, const int* startPipe = nullptr)
    {
        int fds[2];
        if (::pipe(fds) != 0) return;
        pid = ::fork();
        if (pid < 0) {
            ::close(fds[0]);
            ::close(fds[1]);
            return;
        }
        if (pid == 0) {
            ::close(fds[0]);
            if (startPipe) {
                ::close(startPipe[1]);
                char c;
                // Waits for the parent's close; errno is looked at only after a failed read.
                for (;;) {
                    const ssize_t n = ::read(startPipe[0], &c, 1);
                    if (n == 0 || (n < 0 && errno != EINTR)) break;
                }
            }
            const std::string report = body();
            size_t done = 0;
            while (done < report.size()) {
                const ssize_t n = ::write(fds[1], report.data() + done, report.size() - done);
                if (n <= 0) break;
                done += static_cast<size_t>(n);
            }
            ::_exit(0);
        }
        ::close(fds[1]);
        reportFd = fds[0];
    }
    ~ChildBody()
    {
        if (pid > 0 && !finished) result();
    }
    ChildBody(const ChildBody&) = delete;
    ChildBody& operator=(const ChildBody&) = delete;

    // Waits for the child; what the body returned, or why there is no answer.
    std::string result()
    {
        if (finished) return reported;
        finished = true;
        if (pid <= 0) return reported = "the child could not start";
        char buf[4096];
        for (;;) {
            const ssize_t n = ::read(reportFd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            reported.append(buf, static_cast<size_t>(n));
        }
        ::close(reportFd);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            reported += "the child ended abnormally (status " + std::to_string(status) + ")";
        return reported;
    }

private:
    pid_t pid = -1;
    bool finished = false;
    int reportFd = -1;
    std::string reported;
};

inline std::string inChild(const std::function<std::string()>& body)
{
    return ChildBody(body).result();
}

} // namespace zanto::log::test
