// A pool of reusable worker threads. Jobs run on idle workers or on new ones, bounded by a
// maximum of concurrent jobs, a minimum of idle workers kept and a maximum of jobs per worker.
// A job is identified by its worker's handle. The pool must be owned by a boost::shared_ptr:
// it keeps a reference to itself, and every worker one to it, until finish().
#pragma once

#include "utils/thread/zmutex.h"
#include "utils/thread/zthread.h"

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include <condition_variable>
#include <cstdint>
#include <list>
#include <pthread.h>

namespace zanto::tiny {
class ZEvent;
}

namespace zanto::utils {

class ThreadPool : public boost::enable_shared_from_this<ThreadPool> {
public:
    // What a job receives when the worker has per-worker data (see initThreadData).
    struct JobData {
        void* arg;
        void* data;
    };

    // One worker, shared between the pool's lists and the worker thread.
    struct ThreadDesc {
        ThreadDesc();
        ~ThreadDesc();
        tiny::ThreadFunction fn = nullptr;
        void* arg = nullptr;
        boost::shared_ptr<ThreadPool> pool;
        std::unique_ptr<tiny::ZEvent> startEvent;
        pthread_t handle{};
        int32_t jobsRun = 0;
        bool detached = false;   // its thread was detached: never join it
        bool jobCounted = false; // its current job counts against the maximum
    };
    using DescPtr = boost::shared_ptr<ThreadDesc>;

    // Minimum idle workers: the number of processors, at least 2.
    ThreadPool();
    explicit ThreadPool(unsigned minIdle);
    virtual ~ThreadPool();

    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // 0: no limit on concurrent jobs. A limit below the minimum idle lowers that too.
    void setMaxThreadLimit(unsigned n);
    void setMinThreadLimit(unsigned n);
    // 0: a worker serves any number of jobs.
    void setMaxThreadUsageCount(unsigned n);
    // Attributes for workers made from now on.
    void setThreadAttrs(const tiny::ThreadAttributes& attrs);

    // Runs fn(arg) on a worker, waiting for a free slot when the maximum is reached.
    // *handleOut identifies the job. False when the pool is finishing or no worker could start.
    bool runThread(tiny::ThreadFunction fn, void* arg, pthread_t* handleOut);
    // Waits until fewer jobs than the maximum run; returns at once without a maximum.
    void waitForFreeThread();
    // Waits until the job run on that worker has completed; false after ms (-1: no limit).
    bool waitForThread(pthread_t handle, long ms);
    // Forgets a job: a completed one's record is dropped, a running one's worker is detached.
    void detachThread(pthread_t handle);
    void detachAll();
    // Refuses new jobs, wakes the idle workers and waits until they have ended.
    void finish();

    // Per-worker data hooks, called on the worker thread; by default nothing is made.
    virtual bool initThreadData(void* arg, void** data);
    virtual bool freeThreadData(void** data);

private:
    static void workerMain(void* param);
    void workerLoop(const DescPtr& desc);
    bool checkTerminate(const DescPtr& desc);
    bool storeIdle(const DescPtr& desc, int32_t usage);
    void uncountJob(ThreadDesc* desc);
    void releaseSlot();
    bool isIdle(pthread_t handle) const;
    bool isBusy(pthread_t handle) const;
    // Drops completed records of the handle; returns the worker to join, if it has retired.
    bool dropDoneRecord(pthread_t handle, pthread_t& toJoin);

    tiny::ZMutex mutex_; // guards everything below
    boost::shared_ptr<ThreadPool> self_;
    std::list<DescPtr> idle_; // oldest first
    bool terminating_ = false;
    std::list<DescPtr> busy_;
    unsigned maxThreads_ = 0;
    unsigned minIdle_;
    int32_t countedJobs_ = 0;
    unsigned maxUsage_ = 0;
    std::list<DescPtr> done_; // newest first
    tiny::ThreadAttributes attrs_;
    // Several threads may wait for slots or jobs at once: every change wakes them all.
    std::condition_variable_any freeSlot_;
    std::condition_variable_any jobDone_;
};

} // namespace zanto::utils
