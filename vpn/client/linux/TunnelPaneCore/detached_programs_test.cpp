// Started programs whose waiting thread cannot be made: the start returns at once, and the
// program is reaped, without blocking, once it has ended.
#include "client/linux/TunnelPaneCore/detached_programs.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <future>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A program that writes its process id to a file and then runs until a line arrives on a FIFO.
class HeldProgram {
public:
    explicit HeldProgram(const zt::test::TempDir& dir) : pidFile_(dir.file("pid")), fifo_(dir.file("hold"))
    {
        EXPECT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
    }
    ~HeldProgram() { release(); }

    std::vector<std::string> arguments() const
    {
        return {"/bin/sh", "-c", "echo $$ > \"$0\"; read line < \"$1\"", pidFile_, fifo_};
    }

    // Opening the FIFO returns once the program holds its other end, after it wrote its id.
    pid_t awaitRunning()
    {
        writer_ = ::open(fifo_.c_str(), O_WRONLY | O_CLOEXEC);
        EXPECT_GE(writer_, 0);
        return static_cast<pid_t>(std::stol(zt::test::readFile(pidFile_)));
    }

    // The program ends.
    void release()
    {
        if (writer_ < 0) return;
        EXPECT_EQ(::write(writer_, "\n", 1), 1);
        ::close(writer_);
        writer_ = -1;
    }

private:
    std::string pidFile_;
    std::string fifo_;
    int writer_ = -1;
};

// True while the process is our child, running or a zombie (WNOWAIT only looks).
bool isUnreapedChild(pid_t pid)
{
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

TEST(DetachedPrograms, WithoutAWaitingThreadStartReturnsAtOnceAndTheProgramIsReapedLater)
{
    const struct {
        const char* reaper;
        bool byStart;
    } cases[] = {{"the next start", true}, {"waitForAll", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reaper);
        zt::test::TempDir dir;
        HeldProgram program(dir);
        tunnelpane::DetachedPrograms programs([](std::function<void()>) { return false; });

        std::future<int> started = std::async(std::launch::async, [&] { return programs.start(program.arguments()); });
        const pid_t pid = program.awaitRunning();
        const bool returnedWhileRunning =
            started.wait_for(zt::test::scaled(std::chrono::seconds(10))) == std::future_status::ready;
        program.release(); // a start that waits returns now
        EXPECT_TRUE(returnedWhileRunning) << "start waited for the program";
        EXPECT_EQ(started.get(), 0);

        // Wait until it has ended, without reaping it: nothing has reaped it yet.
        siginfo_t info{};
        ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0) << "already reaped";
        if (c.byStart)
            EXPECT_EQ(programs.start({"/bin/true"}), 0);
        else
            programs.waitForAll();
        EXPECT_FALSE(isUnreapedChild(pid)) << "left a zombie";
        programs.waitForAll();
    }
}

// A waitForAll asleep on a program with a thread, which ends while a second start, whose thread
// cannot be made, is under way: the starter is called between the count and the list of
// programs without a thread, so the first program's end wakes waitForAll too early to see the
// second. The second start must wake it; it returns once the second program has ended.
TEST(DetachedPrograms, AWaitForAllAlreadyAsleepWakesForAProgramStartedWithoutAThread)
{
    zt::test::TempDir dir;
    HeldProgram second(dir);
    std::function<void()> firstWaiter;
    pid_t waiterTid = 0;
    bool asleepAfterTheFirstEnded = false;
    int starts = 0;
    tunnelpane::DetachedPrograms programs([&](std::function<void()> wait) {
        if (++starts == 1) {
            firstWaiter = std::move(wait); // run by the second start
            return true;
        }
        if (starts == 2) {
            firstWaiter(); // reaps the first program and wakes waitForAll, which sleeps again
            asleepAfterTheFirstEnded = zt::test::awaitThreadAsleep(waiterTid);
        }
        return false;
    });
    ASSERT_EQ(programs.start({"/bin/true"}), 0);

    std::promise<pid_t> waiting;
    std::future<void> returned = std::async(std::launch::async, [&] {
        waiting.set_value(zt::test::threadId());
        programs.waitForAll();
    });
    waiterTid = waiting.get_future().get();
    EXPECT_TRUE(zt::test::awaitThreadAsleep(waiterTid)) << "waitForAll did not wait for the first program";
    EXPECT_EQ(programs.start(second.arguments()), 0);
    EXPECT_TRUE(asleepAfterTheFirstEnded);
    second.awaitRunning();
    EXPECT_NE(returned.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "returned while one runs";

    second.release();
    const bool woke = returned.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    EXPECT_TRUE(woke) << "waitForAll slept on after the second program ended";
    if (!woke)
        programs.waitForAll(); // reaps the second program and wakes the sleeper
    returned.get();
}

} // namespace
