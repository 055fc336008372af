// One process held inside its rotation of a log while another process appends to it, reads it
// or opens it, and one held inside its opening of a log while another rotates it: every call of
// rename and open in this binary, the library's included, passes through a hook here that can
// stop the calling process at the move or the opening of a chosen file.
#include "log/composite_file_stream.h"
#include "log/log_stream_test_support.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <cerrno>
#include <cstdarg>
#include <dlfcn.h>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <poll.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A byte sent from one process to another.
class Pipe {
public:
    Pipe()
    {
        if (::pipe(fds) != 0) fds[0] = fds[1] = -1;
    }
    ~Pipe()
    {
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    void send(char byte) const
    {
        while (::write(fds[1], &byte, 1) < 0 && errno == EINTR) {
        }
    }
    // The next byte; 0 when none can come.
    char receive() const
    {
        char byte = 0;
        for (;;) {
            const ssize_t n = ::read(fds[0], &byte, 1);
            if (n == 1) return byte;
            if (n < 0 && errno == EINTR) continue;
            return 0;
        }
    }
    // Whether a byte is there within ms milliseconds.
    bool arrives(int ms) const
    {
        pollfd p{fds[0], POLLIN, 0};
        return ::poll(&p, 1, ms) > 0;
    }

private:
    int fds[2];
};

constexpr char HELD = 'h';
constexpr char NOT_HELD = 'n';
constexpr char GO = 'g';

// Where the process stops: at the first call on `path`, after saying so on `held`, until a byte
// comes on `release`.
struct CallStop {
    std::string path; // empty: no stop
    const Pipe* held = nullptr;
    const Pipe* release = nullptr;
    bool reached = false;

    void pass(const char* calledOn)
    {
        if (path.empty() || reached || path != calledOn) return;
        reached = true;
        held->send(HELD);
        release->receive();
    }
};
CallStop renameStop; // at the rename of the file
CallStop openStop;   // at the opening of the file

} // namespace

extern "C" int rename(const char* from, const char* to) noexcept
{
    using Rename = int (*)(const char*, const char*) noexcept;
    static const auto real = reinterpret_cast<Rename>(::dlsym(RTLD_NEXT, "rename"));
    renameStop.pass(from);
    return real(from, to);
}

extern "C" int open(const char* path, int flags, ...)
{
    using Open = int (*)(const char*, int, ...);
    static const auto real = reinterpret_cast<Open>(::dlsym(RTLD_NEXT, "open"));
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, mode_t);
        va_end(args);
    }
    openStop.pass(path);
    return real(path, flags, mode);
}

namespace zanto::log {
namespace {

using namespace zanto::log::test;
using zanto::utils::Url;

// Whether /proc/locks lists a request that waits for a lock on a file with this inode number
// (the device is left out: stat and /proc/locks need not name it alike).
bool lockWaitOn(ino_t inode)
{
    std::ifstream locks("/proc/locks");
    const std::string number = std::to_string(inode);
    for (std::string line; std::getline(locks, line);) {
        if (line.find(" -> ") == std::string::npos) continue;
        // The file is named "major:minor:inode".
        std::istringstream fields(line);
        for (std::string field; fields >> field;) {
            const size_t colon = field.rfind(':');
            if (colon != std::string::npos && field.compare(colon + 1, std::string::npos, number) == 0)
                return true;
        }
    }
    return false;
}

// Sends a byte at the latest when the scope ends, so that a process waiting for it never
// outlives a failed test.
struct SendOnExit {
    const Pipe& pipe;
    char byte;
    bool sent = false;
    void send()
    {
        if (!sent) pipe.send(byte);
        sent = true;
    }
    ~SendOnExit() { send(); }
};

enum class Operation { Append, ReadAll };

// A log in a directory of its own, written by streams of this process (each closed again before
// any fork), with the lines written so far.
struct Scenario {
    // Without append the stream empties the current file once it holds the file's lock.
    boost::shared_ptr<LSFileComposite> open(StreamOwner* streamOwner, bool append = true) const
    {
        return boost::make_shared<LSFileComposite>(
            streamOwner, StreamParam(Url("file:///debug.log"),
                                     FLAG_NEWLINE | FLAG_NO_AUTO_ROTATE | (append ? FLAG_APPEND : 0u), 3,
                                     RotateNone, 1000000, NEVER_ROTATE, 0, 0, 1));
    }

    // Three lines "w <n>", after a rotation when asked.
    void writeThree(bool rotateFirst)
    {
        auto writer = open(&owner);
        if (rotateFirst) {
            ASSERT_TRUE(writer->rotate(1));
        }
        for (int i = 0; i < 3; ++i) {
            const std::string text = "w " + std::to_string(written.size());
            ASSERT_TRUE(writer->log(text, 0));
            written.push_back(text + "\n");
        }
    }

    std::string writtenText() const
    {
        std::string all;
        for (const std::string& line : written)
            all += line;
        return all;
    }

    std::vector<std::string> files() const
    {
        std::vector<std::string> names = {dir.file("debug.log")};
        for (int n = 1; zt::test::pathExists(dir.file("debug.log." + std::to_string(n))); ++n)
            names.push_back(dir.file("debug.log." + std::to_string(n)));
        return names;
    }

    zt::test::TempDir dir;
    RootOwner owner{dir.path() + "/"};
    std::vector<std::string> written;
};

std::string readAll(LSFileComposite& stream)
{
    std::string all;
    std::string line;
    for (unsigned long long i = 0; stream.read(line, i); ++i)
        all += line;
    return all;
}

// The other process, B, acts while A stands at the move of an index in its rotation: that of
// the current file, where a writer that opens the file pairs it with the index, or that of copy
// 1, where a reader reads the copies by their names. B must wait for the rotation to end; the
// test lets A go once B waits for a lock on the current file, or once B is done. Afterwards
// every index matches its text, every line is there once, and what B read is the whole log,
// not a mix of names before and after the rotation. A writer that opens the log without append
// empties the current file only once the rotation has moved it away: emptied at the open, the
// file A is moving would become a copy without its lines.
TEST(RotationHoldTest, OtherProcessWaitsForARotationInProgress)
{
    struct Case {
        const char* name;
        const char* heldAt; // the index whose move A stops at
        bool opensFirst;    // B opened the log before the rotation
        bool staleFiles;    // and the files were rotated once more since then
        bool damageIndex;   // A finds the current index damaged (first entry 0) when it rotates
        bool append;        // B opens the log with FLAG_APPEND
        Operation operation;
    } cases[] = {
        {"a writer that opens the log", "debug.log.idx", false, false, false, true, Operation::Append},
        {"a writer that opens the log without append", "debug.log.idx", false, false, false, false,
         Operation::Append},
        {"a writer whose file was rotated away", "debug.log.idx", true, true, false, true, Operation::Append},
        {"a writer that opens the log and rebuilds a damaged index", "debug.log.idx", false, false, true,
         true, Operation::Append},
        {"a reader of the current files", "debug.log.1.idx", true, false, false, true, Operation::ReadAll},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scenario log;
        log.writeThree(false);
        log.writeThree(true);

        Pipe ready, go, done, held, release;
        auto other = [&log, &ready, &go, &done, c]() -> std::string {
            RootOwner childOwner(log.dir.path() + "/");
            boost::shared_ptr<LSFileComposite> stream;
            if (c.opensFirst) stream = log.open(&childOwner, c.append);
            ready.send(GO);
            go.receive();
            if (!stream) stream = log.open(&childOwner, c.append);
            std::string report;
            if (c.operation == Operation::Append) {
                if (!stream->log("b", 0)) report = "the append failed";
            } else {
                report = readAll(*stream);
            }
            done.send(GO);
            return report;
        };
        auto rotating = [&log, &held, &release, c]() -> std::string {
            RootOwner childOwner(log.dir.path() + "/");
            auto stream = log.open(&childOwner);
            const std::string index = log.dir.file("debug.log.idx");
            if (c.damageIndex) {
                std::string entries = zt::test::readFile(index);
                entries.replace(0, 8, 8, '\0');
                zt::test::writeFile(index, entries);
            }
            renameStop = {log.dir.file(c.heldAt), &held, &release};
            const bool rotated = stream->rotate(1);
            if (!renameStop.reached) held.send(NOT_HELD);
            return rotated ? "" : "the rotation failed";
        };

        // The children are waited for last, after both have been let go whatever happened.
        std::unique_ptr<ChildBody> a, b;
        SendOnExit letOtherGo{go, GO};
        SendOnExit letRotationGo{release, GO};
        if (c.opensFirst) {
            b = std::make_unique<ChildBody>(other);
            ASSERT_EQ(ready.receive(), GO);
            if (c.staleFiles) log.writeThree(true);
        }
        struct stat current {};
        ASSERT_EQ(::stat(log.dir.file("debug.log").c_str(), &current), 0);
        a = std::make_unique<ChildBody>(rotating);
        ASSERT_EQ(held.receive(), HELD) << "the rotation never moved " << c.heldAt;
        if (!b) {
            b = std::make_unique<ChildBody>(other);
            ASSERT_EQ(ready.receive(), GO);
        }
        letOtherGo.send();
        bool waited = false;
        while (!done.arrives(1) && !(waited = lockWaitOn(current.st_ino))) {
        }
        letRotationGo.send();
        EXPECT_TRUE(waited) << "B went on while the rotation was in progress";
        EXPECT_EQ(a->result(), "");
        EXPECT_EQ(b->result(), c.operation == Operation::ReadAll ? log.writtenText() : "");

        const auto checked = checkIndexes(log.files(), false);
        EXPECT_EQ(checked.exitCode, 0) << checked.out;
        auto reader = log.open(&log.owner);
        EXPECT_EQ(readAll(*reader), log.writtenText() + (c.operation == Operation::Append ? "b\n" : ""));
    }
}

// The other way round: B stands at its opening of copy 1 while it opens the log, and A starts a
// rotation then, to stop at the move of copy 1's text, after that copy's index has moved. B
// counts the copies' lines and rebuilds their indexes by their names, so it holds the current
// file's lock from its opening of that file to the end: A must wait for B before it moves a
// name, and B counts the six lines the files held when it opened them.
TEST(RotationHoldTest, RotationWaitsForAnotherProcessOpeningTheLog)
{
    Scenario log;
    log.writeThree(false);
    log.writeThree(true);

    Pipe opening, letOpeningGo, held, release;
    auto other = [&log, &opening, &letOpeningGo]() -> std::string {
        RootOwner childOwner(log.dir.path() + "/");
        openStop = {log.dir.file("debug.log.1"), &opening, &letOpeningGo};
        auto stream = log.open(&childOwner);
        if (!openStop.reached) opening.send(NOT_HELD);
        opening.send(GO);
        return std::to_string(stream->countLines()) + " lines";
    };
    auto rotating = [&log, &held, &release]() -> std::string {
        RootOwner childOwner(log.dir.path() + "/");
        renameStop = {log.dir.file("debug.log.1"), &held, &release};
        auto stream = log.open(&childOwner);
        const bool rotated = stream->rotate(1);
        if (!renameStop.reached) held.send(NOT_HELD);
        return rotated ? "" : "the rotation failed";
    };

    // The children are waited for last, after both have been let go whatever happened.
    std::unique_ptr<ChildBody> a, b;
    SendOnExit letOtherGo{letOpeningGo, GO};
    SendOnExit letRotationGo{release, GO};
    struct stat current {};
    ASSERT_EQ(::stat(log.dir.file("debug.log").c_str(), &current), 0);
    b = std::make_unique<ChildBody>(other);
    ASSERT_EQ(opening.receive(), HELD) << "the opening of the log never opened debug.log.1";
    a = std::make_unique<ChildBody>(rotating);
    bool waited = false;
    while (!held.arrives(1) && !(waited = lockWaitOn(current.st_ino))) {
    }
    letOtherGo.send();
    if (!waited) {
        // A went on: B ends its opening, or waits for the lock A holds, before A moves more
        // names, so that B's count shows the files as it found them.
        while (!opening.arrives(1) && !lockWaitOn(current.st_ino)) {
        }
    }
    ASSERT_EQ(held.receive(), HELD) << "the rotation never moved debug.log.1";
    letRotationGo.send();
    EXPECT_TRUE(waited) << "the rotation moved names while B was opening the copies";
    EXPECT_EQ(b->result(), "6 lines");
    EXPECT_EQ(a->result(), "");

    const auto checked = checkIndexes(log.files(), false);
    EXPECT_EQ(checked.exitCode, 0) << checked.out;
    auto reader = log.open(&log.owner);
    EXPECT_EQ(readAll(*reader), log.writtenText());
}

// A, whose stream empties the log when it opens it (no append), stands after its rotation at
// its opening of the new current file, which another writer creates and writes meanwhile. A
// takes that file up as it is: the line written there stays.
TEST(RotationHoldTest, RotationWithoutAppendKeepsALineWrittenBeforeItReopensTheLog)
{
    Scenario log;
    Pipe held, release;
    auto rotating = [&log, &held, &release]() -> std::string {
        RootOwner childOwner(log.dir.path() + "/");
        auto stream = log.open(&childOwner, false);
        if (!stream->log("a", 0)) return "the first line failed";
        openStop = {log.dir.file("debug.log"), &held, &release};
        const bool rotated = stream->rotate(1);
        if (!openStop.reached) held.send(NOT_HELD);
        return rotated ? "" : "the rotation failed";
    };

    std::unique_ptr<ChildBody> a;
    SendOnExit letRotationGo{release, GO};
    a = std::make_unique<ChildBody>(rotating);
    ASSERT_EQ(held.receive(), HELD) << "the rotation never opened the new debug.log";
    ASSERT_TRUE(log.open(&log.owner)->log("b", 0));
    letRotationGo.send();
    EXPECT_EQ(a->result(), "");

    EXPECT_EQ(zt::test::readFile(log.dir.file("debug.log")), "b\n");
    const auto checked = checkIndexes(log.files(), false);
    EXPECT_EQ(checked.exitCode, 0) << checked.out;
    EXPECT_EQ(readAll(*log.open(&log.owner)), "a\nb\n");
}

} // namespace
} // namespace zanto::log
