/*
 * Tests for createThread, ThreadCallbacks, thread identifiers, priority, thread-local slots and
 * terminateThreads. The hook tests install lambdas that add tagged lines to a Trace, whose mutex
 * orders the writes that hooks and thread functions make from different threads.
 * HooksTest::TearDown clears the process-wide hooks after each test. Thread functions report
 * through probe structs, which a test reads only after it has joined the thread or waited on its
 * ZEvent.
 */
#include "utils/thread/zthread.h"

#include "utils/thread/zclock.h"
#include "utils/thread/zevent.h"
#include "utils/thread/zterminate.h"
#include "utils/thread/ztls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace {

namespace tiny = zanto::tiny;
using tiny::ThreadCallbacks;

// What the hooks and thread functions saw, in order.
struct Trace {
    std::mutex mutex;
    std::vector<std::string> lines;

    void add(const std::string& line)
    {
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(line);
    }
    std::vector<std::string> take()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return std::move(lines);
    }
};

// Installs hooks that write into a trace, and removes them at the end of the test.
class HooksTest : public ::testing::Test {
protected:
    // The hooks object is process-wide, and the lambdas capture a Trace local to the test; without
    // clearing, a later test's threads would write into a destroyed Trace.
    void TearDown() override { ThreadCallbacks::getInstance()->registerThreadCallbacks(nullptr, nullptr); }

    void install(Trace& trace, const std::string& tag)
    {
        // ASSERT_TRUE inside this void helper returns only from install, not from the calling
        // test.
        ASSERT_TRUE(ThreadCallbacks::getInstance()->registerThreadCallbacks(
            [&trace, tag](unsigned long id, const std::string& name) {
                trace.add(tag + " start " + std::to_string(id) + " " + name);
            },
            [&trace, tag](unsigned long id) { trace.add(tag + " end " + std::to_string(id)); }));
    }
};

struct RunArgs {
    explicit RunArgs(Trace* t, tiny::ZEvent* p = nullptr) : trace(t), proceed(p) {}
    Trace* trace;
    tiny::ZEvent* proceed; // waited on before returning, when given
    tiny::ZEvent running;  // signalled once the thread function runs
    // 16 bytes hold a 15-character OS name and its terminator.
    char osName[16] = {};
};

void recordingThread(void* param)
{
    auto* args = static_cast<RunArgs*>(param);
    // Reads back the name the OS was given, to compare it with the name the hook received.
    pthread_getname_np(pthread_self(), args->osName, sizeof args->osName);
    args->running.signal();
    if (args->proceed) args->proceed->wait();
    args->trace->add("run " + std::to_string(tiny::threadID()));
}

TEST_F(HooksTest, HooksSurroundTheThreadWithItsIdAndName)
{
    Trace trace;
    install(trace, "A");
    RunArgs args(&trace);
    pthread_t handle{};
    ASSERT_TRUE(tiny::createThread(recordingThread, &args, &handle, tiny::threadNameAttr("vpncore::timer")));
    ASSERT_TRUE(tiny::waitForThreadClose(handle));

    // threadID is pthread_self cast to unsigned long, so the joined handle yields the same id that
    // the hooks and the run line saw.
    const std::string id = std::to_string(static_cast<unsigned long>(handle));
    EXPECT_EQ(trace.take(),
              (std::vector<std::string>{"A start " + id + " vpncore::timer", "run " + id, "A end " + id}));
    EXPECT_STREQ(args.osName, "vpncore::timer");
}

TEST_F(HooksTest, LongNamesReachTheHookWholeAndTheSystemShortened)
{
    Trace trace;
    install(trace, "A");
    RunArgs args(&trace);
    pthread_t handle{};
    ASSERT_TRUE(
        tiny::createThread(recordingThread, &args, &handle, tiny::threadNameAttr("vpncore::receiver")));
    ASSERT_TRUE(tiny::waitForThreadClose(handle));
    const std::string id = std::to_string(static_cast<unsigned long>(handle));
    EXPECT_EQ(trace.take().front(), "A start " + id + " vpncore::receiver");
    // "vpncore::receiver" has 17 characters; cutting at kOsNameLength keeps the first 15,
    // "vpncore::receiv".
    EXPECT_STREQ(args.osName, "vpncore::receiv");
}

TEST_F(HooksTest, AThreadKeepsTheHooksItStartedWith)
{
    Trace trace;
    install(trace, "A");
    tiny::ZEvent proceed;
    RunArgs args(&trace, &proceed);
    pthread_t handle{};
    ASSERT_TRUE(tiny::createThread(recordingThread, &args, &handle, tiny::threadNameAttr("early")));
    args.running.wait(); // the thread has started: hooks changed now are not its hooks
    install(trace, "B");
    proceed.signal();
    ASSERT_TRUE(tiny::waitForThreadClose(handle));
    std::vector<std::string> lines = trace.take();
    ASSERT_EQ(lines.size(), 3u);
    // The end line comes from hooks A, even though B was installed before the thread finished.
    EXPECT_EQ(lines.back().rfind("A end ", 0), 0u) << lines.back();

    // A thread started after B was installed must start with B's hooks.
    ASSERT_TRUE(tiny::createThread(recordingThread, &args, &handle, tiny::threadNameAttr("late")));
    proceed.signal();
    ASSERT_TRUE(tiny::waitForThreadClose(handle));
    lines = trace.take();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines.front().rfind("B start ", 0), 0u) << lines.front();
}

TEST_F(HooksTest, BothHooksOrNeither)
{
    Trace trace;
    install(trace, "A");
    auto hooks = ThreadCallbacks::getInstance();
    // Each refusal must leave hooks A in place, which the three lines of the next run confirm.
    EXPECT_FALSE(hooks->registerThreadCallbacks([](unsigned long, const std::string&) {}, nullptr));
    EXPECT_FALSE(hooks->registerThreadCallbacks(nullptr, [](unsigned long) {}));

    RunArgs args(&trace);
    pthread_t handle{};
    ASSERT_TRUE(tiny::createThread(recordingThread, &args, &handle));
    ASSERT_TRUE(tiny::waitForThreadClose(handle));
    EXPECT_EQ(trace.take().size(), 3u) << "a refused registration changed the hooks";

    EXPECT_TRUE(hooks->registerThreadCallbacks(nullptr, nullptr));
    ASSERT_TRUE(tiny::createThread(recordingThread, &args, &handle));
    ASSERT_TRUE(tiny::waitForThreadClose(handle));
    // With no hooks, only the thread function's own run line is written.
    EXPECT_EQ(trace.take().size(), 1u) << "hooks were not removed";
}

struct StackProbe {
    size_t stackSize = 0;
    tiny::ZEvent done;
};

void readStackSize(void* param)
{
    auto* probe = static_cast<StackProbe*>(param);
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &probe->stackSize);
        pthread_attr_destroy(&attr);
    }
    probe->done.signal();
}

TEST(CreateThreadTest, StackIsAtLeastTheSystemMinimum)
{
    const size_t minimum = static_cast<size_t>(sysconf(_SC_THREAD_STACK_MIN));
    struct Case {
        size_t requested;
        size_t atLeast;
    };
    // Requests of 100 and 8192 bytes must come back at least at the system minimum, and a 1 MiB
    // request at least 1 MiB.
    const Case cases[] = {{100, minimum}, {8192, minimum}, {1 << 20, 1 << 20}};
    for (const Case& c : cases) {
        StackProbe probe;
        pthread_t handle{};
        ASSERT_TRUE(
            tiny::createThread(readStackSize, &probe, &handle, tiny::ThreadAttributes{c.requested, ""}));
        ASSERT_TRUE(tiny::waitForThreadClose(handle));
        // Streaming c.requested names the failing case in the message.
        EXPECT_GE(probe.stackSize, c.atLeast) << c.requested;
    }
}

TEST(CreateThreadTest, WithoutAHandleTheThreadIsDetached)
{
    StackProbe probe; // only its event is used
    pthread_t* noHandle = nullptr;
    // Without a handle, createThread detaches the thread, so the test can only wait on its event.
    ASSERT_TRUE(tiny::createThread(readStackSize, &probe, noHandle));
    EXPECT_TRUE(probe.done.timedwait(30000));
    EXPECT_TRUE(tiny::waitForThreadClose(pthread_t{})) << "a null handle needs no join";
    tiny::waitForThread(pthread_t{});
}

void detachSelfTest(void* param)
{
    auto* probe = static_cast<StackProbe*>(param);
    pthread_t self;
    tiny::getThreadHandle(self);
    // The probe's stackSize field carries the detach result here; 0 means the thread detached
    // itself.
    probe->stackSize = static_cast<size_t>(tiny::threadDetach(self));
    probe->done.signal();
}

TEST(CreateThreadTest, ThreadDetachReportsTheOsResult)
{
    StackProbe probe;
    pthread_t handle{};
    // The handle is never joined, because the thread detaches itself.
    ASSERT_TRUE(tiny::createThread(detachSelfTest, &probe, &handle));
    ASSERT_TRUE(probe.done.timedwait(30000));
    EXPECT_EQ(probe.stackSize, 0u);
}

struct PriorityProbe {
    int result = -1;
    // -100 lies outside the nice range of -20 to 19, so finding it unchanged shows that
    // getpriority never ran.
    int nice = -100;
};

void applyBackgroundPriority(void* param)
{
    auto* probe = static_cast<PriorityProbe*>(param);
    probe->result = tiny::setThreadPriority(10);
    // getpriority can legitimately return -1, so errno is cleared first, as that call's convention
    // requires.
    errno = 0;
    probe->nice = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
}

TEST(SetThreadPriorityTest, BackgroundPriorityBecomesNiceTen)
{
    PriorityProbe probe;
    pthread_t handle{};
    ASSERT_TRUE(tiny::createThread(applyBackgroundPriority, &probe, &handle));
    ASSERT_TRUE(tiny::waitForThreadClose(handle));
    EXPECT_EQ(probe.result, 0);
    EXPECT_EQ(probe.nice, 10);
}

struct SlotProbe {
    tiny::ZTlsSlot slot;
    // Starts non-null, so a null afterwards proves that zTlsGetValue ran and found nothing in the
    // new thread.
    void* seen = reinterpret_cast<void*>(1);
    bool setOk = false;
    void* seenAfterSet = nullptr;
};

void useSlot(void* param)
{
    auto* probe = static_cast<SlotProbe*>(param);
    probe->seen = tiny::zTlsGetValue(probe->slot);
    int local = 0;
    probe->setOk = tiny::zTlsSetValue(probe->slot, &local);
    // Stores probe rather than &local, because local's address means nothing once the thread has
    // ended.
    probe->seenAfterSet = tiny::zTlsGetValue(probe->slot) == &local ? probe : nullptr;
}

TEST(ThreadLocalSlotTest, EachThreadSeesItsOwnValue)
{
    tiny::ZTlsSlot slot = tiny::zTlsAlloc();
    ASSERT_NE(slot, nullptr);
    // A fresh slot reads null in this thread before any set.
    EXPECT_EQ(tiny::zTlsGetValue(slot), nullptr);
    int mine = 0;
    ASSERT_TRUE(tiny::zTlsSetValue(slot, &mine));

    SlotProbe probe{slot};
    pthread_t handle{};
    ASSERT_TRUE(tiny::createThread(useSlot, &probe, &handle));
    ASSERT_TRUE(tiny::waitForThreadClose(handle));
    EXPECT_EQ(probe.seen, nullptr);
    EXPECT_TRUE(probe.setOk);
    EXPECT_EQ(probe.seenAfterSet, &probe);
    EXPECT_EQ(tiny::zTlsGetValue(slot), &mine) << "another thread's value leaked into this one";
    EXPECT_TRUE(tiny::zTlsFree(slot));
}

TEST(ThreadIdTest, IdentifiersOfThisThreadAndProcess)
{
    pthread_t self;
    EXPECT_EQ(tiny::getThreadHandle(self), pthread_self());
    EXPECT_EQ(tiny::threadID(), static_cast<unsigned long>(pthread_self()));
    EXPECT_EQ(tiny::processID(), getpid());
}

// Waits in short sleeps rather than one blocking call: ThreadSanitizer defers a signal that
// arrives inside its runtime until the thread next leaves a system call.
void blockForever(void* running)
{
    // Signals before looping, so the parent knows the thread is running before it sends SIGUSR2.
    static_cast<tiny::ZEvent*>(running)->signal();
    for (;;)
        tiny::msleep(10, false);
}

void terminateARunningThread()
{
    tiny::ZEvent running;
    pthread_t handle{};
    tiny::createThread(blockForever, &running, &handle);
    running.wait(); // a signal sent while a thread is still being set up may be lost
    // The SIGUSR2 handler raises SIGKILL for the whole process; _exit(0) runs only if that did not
    // happen, and the death test then fails with a normal exit.
    tiny::dangerous::terminateThreads({handle}, 0);
    _exit(0);
}

TEST(TerminateThreadsDeathTest, SignalledThreadEndsTheProcess)
{
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer now and then never runs a handler for a signal sent to another thread,
    // and this test would hang; it runs in the other builds.
    GTEST_SKIP() << "signal delivery to other threads is unreliable under ThreadSanitizer";
#endif
    // The threadsafe style re-runs the test binary for the child instead of forking a process that
    // would keep only the forking thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The test passes only if the child dies of SIGKILL; the empty pattern places no demand on its
    // stderr.
    EXPECT_EXIT(terminateARunningThread(), ::testing::KilledBySignal(SIGKILL), "");
}

} // namespace
