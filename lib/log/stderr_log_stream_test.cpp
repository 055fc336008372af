/*
 * Tests the stderr stream by pointing descriptor 2 at a temporary file while it writes, then
 * comparing the captured text, with stamps masked, against the expected layout. CapturedStderr is
 * read through text(), which restores the saved descriptor first. One test covers the line layout
 * for each flag combination. The other checks that a write from another thread shows the same
 * identifier.
 */
#include "log/log_stream_test_support.h"
#include "log/stderr_log_stream.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace zanto::log {
namespace {

using namespace zanto::log::test;
using zanto::utils::Url;

// Standard error sent to a file while the stream writes.
class CapturedStderr {
public:
    CapturedStderr() : saved(::dup(2))
    {
        // Flushing first keeps text buffered before the redirect out of the capture.
        fflush(stderr);
        const int fd = ::open(dir.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~CapturedStderr() { restore(); }
    std::string text()
    {
        restore();
        // Reading only after restore, which flushes, means every byte written has reached the
        // file.
        return zt::test::readFile(dir.file("err"));
    }

private:
    void restore()
    {
        // text() and the destructor both call restore; setting saved to -1 makes the second call
        // do nothing.
        if (saved < 0) return;
        fflush(stderr);
        ::dup2(saved, 2);
        ::close(saved);
        saved = -1;
    }

    zt::test::TempDir dir;
    int saved;
};

// Replaces each stamp "[dd/Mon/yyyy hh:mm:ss]" by "S" after checking its form, so that
// the expected texts do not depend on the clock.
std::string maskStamps(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size();) {
        zanto::utils::DateTime stamp;
        // 22 is the length of a bracketed stamp. A candidate is masked only when DateTime accepts
        // it in the log-stamp format, so "[x] a" stays as it is.
        if (text[i] == '[' && text.size() - i >= 22 &&
            stamp.set(text.substr(i, 22).c_str(), zanto::utils::DateTime::FormatLogStamp)) {
            out += 'S';
            i += 22;
        } else {
            out += text[i++];
        }
    }
    return out;
}

std::string bracketed(pid_t pid)
{
    std::string text = std::to_string(pid);
    text.insert(text.begin(), '[');
    text += ']';
    return text;
}

TEST(StdErrStreamTest, LineLayout)
{
    const std::string pid = bracketed(getpid());
    struct Case {
        const char* name;
        unsigned flags;
        std::string message;
        std::string expected;
    } cases[] = {
        {"plain", FLAG_NEWLINE, "one", "one\n"},
        {"no line end added", 0, "one", "one"},
        {"two lines with stamps", FLAG_NEWLINE | FLAG_TIMESTAMP, "a\nb", "S a\nS b\n"},
        {"ending in a line end", FLAG_NEWLINE | FLAG_TIMESTAMP, "a\n", "S a\n"},
        {"empty", FLAG_NEWLINE | FLAG_TIMESTAMP, "", "S \n"},
        {"process id", FLAG_NEWLINE | FLAG_THREAD_ID, "a\nb", pid + " a\n" + pid + " b\n"},
        // Only the lines that start with '[' lose the stamp.
        {"bracket per line", FLAG_NEWLINE | FLAG_TIMESTAMP | FLAG_NO_BRACKET_STAMP, "[x] a\nb\n[y] c",
         "[x] a\nS b\n[y] c\n"},
    };
    for (const Case& c : cases) {
        // Each case gets a fresh stream and capture, so no case's output reaches the next.
        auto stream = boost::make_shared<LSStdErr>(
            nullptr, StreamParam(Url("stderr:///"), c.flags, 0, RotateNone, 0, NEVER_ROTATE, 0, 0, 1));
        CapturedStderr captured;
        EXPECT_TRUE(stream->log(c.message, 0)) << c.name;
        EXPECT_EQ(maskStamps(captured.text()), c.expected) << c.name;
        EXPECT_EQ(stream->readableLines(), 0u);
        EXPECT_FALSE(stream->rotate(1)); // nothing to rotate
    }
}

// The identifier is the process's, whichever thread writes.
TEST(StdErrStreamTest, SameIdentifierFromEveryThread)
{
    auto stream =
        boost::make_shared<LSStdErr>(nullptr, StreamParam(Url("stderr:///"), FLAG_NEWLINE | FLAG_THREAD_ID, 0,
                                                          RotateNone, 0, NEVER_ROTATE, 0, 0, 1));
    CapturedStderr captured;
    // Joining before the second write fixes the order of the two lines in the capture.
    std::thread other([&] { stream->log("from a thread", 0); });
    other.join();
    stream->log("from the test", 0);
    const std::string pid = bracketed(getpid());
    EXPECT_EQ(captured.text(), pid + " from a thread\n" + pid + " from the test\n");
}

} // namespace
} // namespace zanto::log
