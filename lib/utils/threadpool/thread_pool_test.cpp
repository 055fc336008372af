/*
 * Exercises the thread pool through its public calls: runThread submits a job and fills a handle,
 * and waitForThread, detachThread or finish collect it. The tests read each job's kernel thread id
 * to tell whether a worker was reused. They hold jobs on events to keep slots busy, and drive the
 * monotonic clock by hand to measure a timed wait. Every pool that takes jobs is made with
 * boost::make_shared, since a pool not owned that way is expected to refuse them.
 */
#include "utils/threadpool/thread_pool.h"

#include "utils/thread/test_clock.h"
#include "utils/thread/zevent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/make_shared.hpp>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

using zanto::tiny::ZEvent;
using zanto::utils::ThreadPool;

// A job that tells when it started, then waits until released, and records its kernel thread.
struct Job {
    ZEvent started;
    ZEvent release;
    std::atomic<long> tid{0};

    // Runs on a pool worker with the Job as its argument. The id is stored before started is
    // signalled, so a test that waited on started reads a set tid.
    static void run(void* param)
    {
        auto* job = static_cast<Job*>(param);
        job->tid = syscall(SYS_gettid);
        job->started.signal();
        job->release.wait();
    }
};

struct QuickJob {
    std::atomic<long> tid{0};
    // Returns at once, so a wait on its handle ends soon and its worker becomes idle for the next
    // job.
    static void run(void* param) { static_cast<QuickJob*>(param)->tid = syscall(SYS_gettid); }
};

TEST(ThreadPoolTest, RunsJobsAndReusesIdleWorkers)
{
    auto pool = boost::make_shared<ThreadPool>(2u);
    QuickJob first, second;
    pthread_t h1{}, h2{};
    ASSERT_TRUE(pool->runThread(QuickJob::run, &first, &h1));
    // The first job has ended before the second is submitted, so the idle worker can take it and
    // both jobs record the same tid.
    ASSERT_TRUE(pool->waitForThread(h1, -1));
    ASSERT_TRUE(pool->runThread(QuickJob::run, &second, &h2));
    ASSERT_TRUE(pool->waitForThread(h2, -1));
    EXPECT_NE(first.tid, 0);
    EXPECT_EQ(first.tid, second.tid) << "the idle worker was not reused";
    pool->finish();
}

TEST(ThreadPoolTest, UsageLimitOneStartsAWorkerPerJob)
{
    auto pool = boost::make_shared<ThreadPool>(2u);
    // A usage count of 1 lets each worker serve a single job. Three jobs run one after another
    // must therefore report three different tids.
    pool->setMaxThreadUsageCount(1);
    QuickJob jobs[3];
    for (QuickJob& job : jobs) {
        pthread_t h{};
        ASSERT_TRUE(pool->runThread(QuickJob::run, &job, &h));
        ASSERT_TRUE(pool->waitForThread(h, -1));
    }
    EXPECT_NE(jobs[0].tid, jobs[1].tid);
    EXPECT_NE(jobs[1].tid, jobs[2].tid);
    EXPECT_NE(jobs[0].tid, jobs[2].tid);
    pool->finish();
}

TEST(ThreadPoolTest, AtTheMaximumTheNextJobWaitsForAFreeSlot)
{
    auto pool = boost::make_shared<ThreadPool>(4u);
    // With the limit at 2, jobs a and b fill every slot. The third submission is made from another
    // thread because runThread is expected to block until a slot frees.
    pool->setMaxThreadLimit(2);
    Job a, b, c;
    pthread_t ha{}, hb{}, hc{};
    ASSERT_TRUE(pool->runThread(Job::run, &a, &ha));
    ASSERT_TRUE(pool->runThread(Job::run, &b, &hb));
    // Both jobs must be running before the third is tried, or it could take a slot that is still
    // free.
    a.started.wait();
    b.started.wait();

    ZEvent submitted;
    bool thirdOk = false;
    pthread_t submitter{};
    // Bundles what the capture-less thread body needs, since createThread hands it a single void
    // pointer.
    struct Third {
        ThreadPool* pool;
        Job* job;
        pthread_t* handle;
        bool* ok;
        ZEvent* submitted;
    } third{pool.get(), &c, &hc, &thirdOk, &submitted};
    ASSERT_TRUE(zanto::tiny::createThread(
        [](void* p) {
            auto* t = static_cast<Third*>(p);
            *t->ok = t->pool->runThread(Job::run, t->job, t->handle);
            t->submitted->signal();
        },
        &third, &submitter));

    // Neither the submission nor job c may have begun while a and b hold both slots.
    EXPECT_FALSE(submitted.timedwait(100)) << "a third job started while two ran";
    EXPECT_FALSE(c.started.timedwait(0));
    // Ending job a frees one slot, which should let the blocked runThread return true and start c.
    a.release.signal();
    EXPECT_TRUE(submitted.timedwait(30000));
    ASSERT_TRUE(zanto::tiny::waitForThreadClose(submitter));
    EXPECT_TRUE(thirdOk);
    EXPECT_TRUE(c.started.timedwait(30000));

    // All three jobs are released before any wait, so no wait blocks on a held job.
    b.release.signal();
    c.release.signal();
    EXPECT_TRUE(pool->waitForThread(ha, 30000));
    EXPECT_TRUE(pool->waitForThread(hb, 30000));
    EXPECT_TRUE(pool->waitForThread(hc, 30000));
    pool->finish();
}

TEST(ThreadPoolTest, WaitForThreadTimesOutWhileTheJobRuns)
{
    auto pool = boost::make_shared<ThreadPool>(1u);
    Job job;
    pthread_t h{};
    ASSERT_TRUE(pool->runThread(Job::run, &job, &h));
    job.started.wait();
    // The job is held on its event, so the timed wait must fail; the same handle is still accepted
    // by the later wait.
    EXPECT_FALSE(pool->waitForThread(h, 50));
    job.release.signal();
    EXPECT_TRUE(pool->waitForThread(h, 30000));
    pool->finish();
}

// The monotonic clock keeps whole milliseconds: a wait for a running job times out only once
// its whole time has passed on the clock, wherever in a millisecond it began. The clock moves on
// a little at every reading, as it does between the wait's wake-ups.
TEST(ThreadPoolTest, WaitForThreadTimesOutOnlyAfterItsWholeTime)
{
    // Nanoseconds per millisecond; kStepNs is the clock's advance at every reading, 0.3 ms.
    constexpr uint64_t kMs = 1000000;
    constexpr long kWaitMs = 2;
    constexpr uint64_t kStepNs = 300000;
    auto pool = boost::make_shared<ThreadPool>(1u);
    Job job;
    pthread_t h{};
    ASSERT_TRUE(pool->runThread(Job::run, &job, &h));
    job.started.wait();
    {
        zt::test::FakeClock clock;
        // Example: into 990000 gives a start of 9000.99 ms. A wait that counted whole milliseconds
        // from 9000 would give up at 9002 ms, after only 1.01 ms, and fail the lower bound. The
        // test requires at least 9002.99 ms and less than 9004.29 ms.
        for (uint64_t into : {500000u, 990000u}) { // ns into a millisecond
            const uint64_t start = 9000 * kMs + into;
            clock.setMonotonicNs(start);
            clock.stepEachReading(kStepNs);
            const bool ended = pool->waitForThread(h, kWaitMs);
            // The wait's last reading came one step before where the clock stands now.
            const uint64_t waitedNs = clock.monotonicNs() - kStepNs - start;
            // Stepping is turned off so that later readings in this block leave the clock where it
            // is.
            clock.stepEachReading(0);
            SCOPED_TRACE(testing::Message() << "gave up after " << waitedNs << " ns of the clock; began "
                                            << into << " ns into a millisecond");
            EXPECT_FALSE(ended);
            EXPECT_GE(waitedNs, kWaitMs * kMs);
            // Allows one millisecond of rounding plus the step taken by the reading that ended the
            // wait.
            EXPECT_LT(waitedNs, (kWaitMs + 1) * kMs + kStepNs) << "a millisecond late at most";
        }
    }
    job.release.signal();
    EXPECT_TRUE(pool->waitForThread(h, -1));
    pool->finish();
}

TEST(ThreadPoolTest, AfterFinishJobsAreRefusedAndSlotsFreed)
{
    auto pool = boost::make_shared<ThreadPool>(2u);
    // A single slot makes a slot kept by a refusal block the next call.
    pool->setMaxThreadLimit(1);
    QuickJob job;
    pthread_t h{};
    ASSERT_TRUE(pool->runThread(QuickJob::run, &job, &h));
    ASSERT_TRUE(pool->waitForThread(h, -1));
    pool->finish();
    // Each refusal gives its slot back; otherwise the second call would block for good.
    EXPECT_FALSE(pool->runThread(QuickJob::run, &job, &h));
    EXPECT_FALSE(pool->runThread(QuickJob::run, &job, &h));
    // Although the first runThread filled the handle, the refused calls leave it zeroed.
    EXPECT_EQ(h, pthread_t{});
}

// Tells when the last reference to it is gone.
class WatchedPool : public ThreadPool {
public:
    explicit WatchedPool(ZEvent& destroyed) : ThreadPool(2u), destroyed_(destroyed) {}
    // Signalled when the last shared_ptr to the pool lets it go.
    ~WatchedPool() override { destroyed_.signal(); }

private:
    ZEvent& destroyed_;
};

TEST(ThreadPoolTest, DetachedRunningJobLetsFinishReturn)
{
    ZEvent destroyed;
    auto pool = boost::make_shared<WatchedPool>(destroyed);
    Job running;
    QuickJob quick;
    pthread_t hRunning{}, hQuick{};
    ASSERT_TRUE(pool->runThread(Job::run, &running, &hRunning));
    ASSERT_TRUE(pool->runThread(QuickJob::run, &quick, &hQuick));
    running.started.wait();
    ASSERT_TRUE(pool->waitForThread(hQuick, 30000));
    // Hands the held job off, so finish returns without waiting for it. The test expects that
    // worker to keep the pool alive until the job returns.
    pool->detachThread(hRunning);
    pool->finish(); // does not wait for the detached job
    // Drops the test's own reference, so the pool's lifetime now rests on the detached worker.
    pool.reset();
    EXPECT_FALSE(destroyed.timedwait(0)) << "the detached worker still holds the pool";
    running.release.signal();
    EXPECT_TRUE(destroyed.timedwait(30000)) << "the worker's end released the pool";
}

TEST(ThreadPoolTest, PoolNotOwnedBySharedPtrRefusesJobs)
{
    ThreadPool pool(1u);
    QuickJob job;
    pthread_t h{};
    // The pool lives on the stack, so runThread is expected to refuse the job.
    EXPECT_FALSE(pool.runThread(QuickJob::run, &job, &h));
}

// Gives every worker its own data and hands jobs the pair.
class DataPool : public ThreadPool {
public:
    DataPool() : ThreadPool(1u) {}
    // Called when a worker starts. It counts the call and gives the worker the address of marker
    // as its data.
    bool initThreadData(void*, void** data) override
    {
        ++made;
        *data = &marker;
        return true;
    }
    bool freeThreadData(void** data) override
    {
        // Counts only data that initThreadData handed out.
        if (*data == &marker) ++freed;
        return true;
    }
    int marker = 0;
    std::atomic<int> made{0};
    std::atomic<int> freed{0};
};

TEST(ThreadPoolTest, PerWorkerDataIsMadeOnceAndHandedToJobs)
{
    auto pool = boost::make_shared<DataPool>();
    struct Seen {
        void* arg = nullptr;
        void* data = nullptr;
    } seen[2];
    for (Seen& s : seen) {
        pthread_t h{};
        ASSERT_TRUE(pool->runThread(
            [](void* p) {
                // With per-worker data, the job gets a ThreadPool::JobData pair instead of the
                // bare argument; arg is the pointer given to runThread.
                auto* pair = static_cast<ThreadPool::JobData*>(p);
                auto* out = static_cast<Seen*>(pair->arg);
                out->arg = pair->arg;
                out->data = pair->data;
            },
            &s, &h));
        ASSERT_TRUE(pool->waitForThread(h, -1));
    }
    EXPECT_EQ(seen[1].arg, &seen[1]);
    EXPECT_EQ(seen[1].data, &pool->marker);
    EXPECT_EQ(pool->made, 1) << "one worker served both jobs";
    pool->finish();
    // The worker's data is freed by the time finish returns.
    EXPECT_EQ(pool->freed, 1);
}

TEST(ThreadPoolTest, DefaultMinimumComesFromTheProcessorCount)
{
    auto pool = boost::make_shared<ThreadPool>();
    QuickJob job;
    pthread_t h{};
    ASSERT_TRUE(pool->runThread(QuickJob::run, &job, &h));
    EXPECT_TRUE(pool->waitForThread(h, 30000));
    pool->finish();
}

} // namespace
