/*
 * Keeps each worker as a ThreadDesc on idle_ (waiting on its start event), busy_ (running a job)
 * or done_ (records of completed jobs). runThread hands a job to an idle worker or a new one and
 * counts it against maxThreads_. After each job, storeIdle files a done_ record and keeps the
 * worker idle or retires it. waitForThread and detachThread look jobs up by handle and consume
 * those records. finish refuses new jobs, drops the pool's reference to itself and joins the
 * workers. mutex_ guards all lists and counters; freeSlot_ wakes slot waiters and jobDone_ wakes
 * job waiters.
 */
#include "utils/threadpool/thread_pool.h"

#include "utils/sys/os_info.h"
#include "utils/thread/singleton.h"
#include "utils/thread/zclock.h"
#include "utils/thread/zevent.h"

#include <algorithm>
#include <chrono>
#include <vector>

namespace zanto::utils {

// A job is counted against the maximum from runThread until its worker has finished it
// (storeIdle or checkTerminate); detaching a running job does not end its count early.
// Workers are joined outside the pool's lock, and never by themselves.

namespace {

using Guard = tiny::ZCommonGuard<tiny::ZMutex>;

unsigned processorsAtLeastTwo()
{
    const int processors = SingletonFactory<OSInfo, DestroyAtExit>::getInstance()->getProcessorCount();
    return static_cast<unsigned>(std::max(processors, 2));
}

void joinWorker(pthread_t handle)
{
    // The pool may be destroyed on one of its own workers when that drops the last reference.
    if (pthread_equal(handle, pthread_self()))
        pthread_detach(handle);
    else
        pthread_join(handle, nullptr);
}

template <class List> bool namesWorker(const List& list, pthread_t handle)
{
    // pthread_t is opaque, so handles are compared with pthread_equal.
    return std::any_of(list.begin(), list.end(),
                       [&](const ThreadPool::DescPtr& d) { return pthread_equal(d->handle, handle); });
}

} // namespace

ThreadPool::ThreadDesc::ThreadDesc() : startEvent(std::make_unique<tiny::ZEvent>()) {}
ThreadPool::ThreadDesc::~ThreadDesc() = default;

ThreadPool::ThreadPool() : ThreadPool(processorsAtLeastTwo()) {}

ThreadPool::ThreadPool(unsigned minIdle) : minIdle_(minIdle) {}

ThreadPool::~ThreadPool()
{
    finish();
}

void ThreadPool::setMaxThreadLimit(unsigned n)
{
    Guard guard(mutex_);
    maxThreads_ = n;
    // With a maximum of 2 and a minimum idle of 8, the minimum becomes 2; waiters are woken to
    // recheck against the new maximum.
    if (n != 0 && n < minIdle_) minIdle_ = n;
    freeSlot_.notify_all();
}

void ThreadPool::setMinThreadLimit(unsigned n)
{
    Guard guard(mutex_);
    minIdle_ = n;
}

void ThreadPool::setMaxThreadUsageCount(unsigned n)
{
    Guard guard(mutex_);
    maxUsage_ = n;
}

void ThreadPool::setThreadAttrs(const tiny::ThreadAttributes& attrs)
{
    Guard guard(mutex_);
    attrs_ = attrs;
}

bool ThreadPool::initThreadData(void*, void**)
{
    return true;
}

bool ThreadPool::freeThreadData(void**)
{
    return true;
}

// Called with mutex_ held.
void ThreadPool::releaseSlot()
{
    --countedJobs_;
    freeSlot_.notify_all();
}

void ThreadPool::uncountJob(ThreadDesc* desc)
{
    // The flag makes the release happen at most once per job, and only for a job that was counted.
    if (desc->jobCounted) {
        desc->jobCounted = false;
        releaseSlot();
    }
}

bool ThreadPool::runThread(tiny::ThreadFunction fn, void* arg, pthread_t* handleOut)
{
    // Cleared first, so a failed call leaves an empty handle.
    if (handleOut) *handleOut = pthread_t{};
    mutex_.lock();
    const bool counted = maxThreads_ != 0;
    if (counted) {
        // Also true once terminating_ is set, so finish() frees blocked callers; the slot taken is
        // then given back below.
        freeSlot_.wait(mutex_, [this] {
            return maxThreads_ == 0 || countedJobs_ < static_cast<int32_t>(maxThreads_) || terminating_;
        });
        ++countedJobs_;
    }

    DescPtr desc;
    if (!terminating_) {
        if (!self_) self_ = weak_from_this().lock(); // empty when the pool is not owned by a shared_ptr
        if (self_) {
            if (!idle_.empty()) {
                desc = idle_.front();
                idle_.pop_front();
            } else {
                desc = boost::shared_ptr<ThreadDesc>(new ThreadDesc);
                desc->pool = self_;
                // The worker's own reference, handed over on the heap; workerMain deletes it, or
                // this code does if the thread never starts.
                auto* param = new DescPtr(desc);
                if (!tiny::createThread(workerMain, param, &desc->handle, attrs_)) {
                    delete param;
                    desc.reset();
                }
            }
        }
    }
    if (!desc) {
        if (counted) releaseSlot();
        mutex_.unlock();
        return false;
    }
    // fn and arg are set under mutex_ before the signal; the worker reads them under the same lock
    // after waking.
    busy_.push_back(desc);
    desc->jobCounted = counted;
    desc->fn = fn;
    desc->arg = arg;
    desc->startEvent->signal();
    if (handleOut) *handleOut = desc->handle;
    mutex_.unlock();
    return true;
}

void ThreadPool::waitForFreeThread()
{
    mutex_.lock();
    // Reserves nothing: a runThread that follows may still have to wait.
    freeSlot_.wait(mutex_, [this] {
        return maxThreads_ == 0 || countedJobs_ < static_cast<int32_t>(maxThreads_) || terminating_;
    });
    mutex_.unlock();
}

void ThreadPool::workerMain(void* param)
{
    DescPtr desc = *static_cast<DescPtr*>(param);
    delete static_cast<DescPtr*>(param);
    // Moved out of desc so that the pool and its records do not hold each other; the worker keeps
    // the pool alive until its last line.
    boost::shared_ptr<ThreadPool> pool = std::move(desc->pool);
    pool->workerLoop(desc);
    desc.reset();
    pool.reset(); // may destroy the pool: nothing of it is touched after this
}

void ThreadPool::workerLoop(const DescPtr& desc)
{
    int32_t usage = 0;
    void* data = nullptr;
    bool dataMade = false;
    for (;;) {
        desc->startEvent->wait();
        tiny::ThreadFunction fn;
        void* arg;
        {
            Guard guard(mutex_);
            fn = desc->fn;
            arg = desc->arg;
        }
        // Made once per worker, with the first job's arg, and tried again on later jobs until it
        // succeeds.
        if (!dataMade) dataMade = initThreadData(arg, &data);
        // Checked before running, because a worker woken by finish() carries no new job.
        if (checkTerminate(desc)) break;
        if (dataMade) {
            // With per-worker data the job gets a JobData pair; the default hook leaves data null,
            // so the job gets arg itself.
            if (data) {
                JobData pair{arg, data};
                fn(&pair);
            } else {
                fn(arg);
            }
        }
        ++usage;
        // False ends the loop and with it the worker thread.
        if (!storeIdle(desc, usage)) break;
    }
    if (dataMade) freeThreadData(&data);
}

bool ThreadPool::checkTerminate(const DescPtr& desc)
{
    Guard guard(mutex_);
    if (!terminating_) return false;
    // A worker woken from idle by finish() was moved into busy_ there, so it is found here and
    // filed in done_ for finish() to join.
    auto it = std::find(busy_.begin(), busy_.end(), desc);
    if (it != busy_.end()) {
        done_.push_front(desc);
        busy_.erase(it);
    }
    uncountJob(desc.get());
    jobDone_.notify_all();
    return true;
}

bool ThreadPool::storeIdle(const DescPtr& desc, int32_t usage)
{
    Guard guard(mutex_);
    desc->jobsRun = usage;
    // With maxUsage_ 3, the third job gives usage 3 and the worker retires.
    bool retire = terminating_ || (maxUsage_ != 0 && usage >= static_cast<int32_t>(maxUsage_));
    auto it = std::find(busy_.begin(), busy_.end(), desc);
    const bool found = it != busy_.end();
    if (found) {
        busy_.erase(it);
        // With minIdle_ 2 and no busy workers, idle sizes 0, 1 and 2 still pass, so a fourth idle
        // worker retires.
        if (!retire && idle_.size() <= busy_.size() + minIdle_)
            idle_.push_back(desc);
        else
            retire = true;
        // Filed even when the worker retires, so a waiter can still see that the job completed.
        done_.push_front(desc);
        jobDone_.notify_all();
    } else {
        retire = true; // its job was detached, and so was its thread
    }
    uncountJob(desc.get());
    return !retire;
}

bool ThreadPool::isIdle(pthread_t handle) const
{
    return namesWorker(idle_, handle);
}

bool ThreadPool::isBusy(pthread_t handle) const
{
    return namesWorker(busy_, handle);
}

bool ThreadPool::dropDoneRecord(pthread_t handle, pthread_t& toJoin)
{
    auto it = std::find_if(done_.begin(), done_.end(),
                           [&](const DescPtr& d) { return pthread_equal(d->handle, handle); });
    // Only the first match is erased; done_ is newest first, so that is the latest record.
    if (it == done_.end()) return false;
    DescPtr desc = *it;
    done_.erase(it);
    // The worker is joined only when it is on no list and was never detached, so pthread_join runs
    // at most once per thread.
    if (!isIdle(handle) && !isBusy(handle) && !namesWorker(done_, handle) && !desc->detached) {
        desc->detached = true; // joined below: never again
        toJoin = handle;
    }
    return true;
}

bool ThreadPool::waitForThread(pthread_t handle, long ms)
{
    // Rounded up, so that the time-out is not a fraction of a millisecond short.
    const uint64_t start = tiny::getMs64RoundedUp();
    mutex_.lock();
    for (;;) {
        bool completed = false;
        pthread_t toJoin{};
        const bool haveDone = namesWorker(done_, handle);
        // While the worker is busy with a later job, the record waits until that job also ends.
        if (haveDone && (isIdle(handle) || !isBusy(handle)))
            completed = dropDoneRecord(handle, toJoin);
        else if (!haveDone && isIdle(handle))
            completed = true;
        if (completed) {
            mutex_.unlock();
            if (toJoin != pthread_t{}) joinWorker(toJoin);
            return true;
        }
        if (ms == -1) {
            jobDone_.wait(mutex_);
            continue;
        }
        const uint64_t now = tiny::getMs64();
        // Clamped, so a clock reading below start does not wrap around.
        const uint64_t elapsed = now > start ? now - start : 0;
        if (elapsed >= static_cast<uint64_t>(ms)) {
            mutex_.unlock();
            return false;
        }
        // With ms 100 and 30 elapsed, waits at most 70 ms, then checks again.
        jobDone_.wait_for(mutex_, std::chrono::milliseconds(static_cast<uint64_t>(ms) - elapsed));
    }
}

void ThreadPool::detachThread(pthread_t handle)
{
    pthread_t toJoin{};
    {
        Guard guard(mutex_);
        auto running = std::find_if(busy_.begin(), busy_.end(),
                                    [&](const DescPtr& d) { return pthread_equal(d->handle, handle); });
        if (running != busy_.end()) {
            // The worker retires when the job ends (storeIdle finds no record) and ends alone.
            if (!(*running)->detached) {
                (*running)->detached = true;
                // No one joins this thread later: storeIdle finds no record and retires it, so it
                // must end alone.
                pthread_detach((*running)->handle);
            }
            busy_.erase(running);
        } else {
            dropDoneRecord(handle, toJoin);
        }
    }
    if (toJoin != pthread_t{}) joinWorker(toJoin);
}

void ThreadPool::detachAll()
{
    // Handles are collected under the lock, then detached one by one, because detachThread takes
    // the lock and may join.
    std::vector<pthread_t> handles;
    {
        Guard guard(mutex_);
        for (const DescPtr& d : busy_)
            handles.push_back(d->handle);
        for (const DescPtr& d : done_)
            handles.push_back(d->handle);
    }
    for (pthread_t h : handles)
        detachThread(h);
}

void ThreadPool::finish()
{
    boost::shared_ptr<ThreadPool> keepAlive;
    bool anyRecords;
    {
        Guard guard(mutex_);
        terminating_ = true;
        keepAlive.swap(self_); // released when finish() returns
        anyRecords = !idle_.empty() || !busy_.empty() || !done_.empty();
        freeSlot_.notify_all();
    }
    // Running jobs are detached and leave busy_, so the loop below does not wait for them.
    if (anyRecords) detachAll();
    {
        Guard guard(mutex_);
        terminating_ = true;
        // Moved to busy_ so that checkTerminate finds them and files them in done_ to be joined.
        for (const DescPtr& d : idle_) {
            d->startEvent->signal();
            busy_.push_front(d);
        }
        idle_.clear();
    }
    // Joins each done_ worker once, outside the lock; it waits on jobDone_ only while workers are
    // still busy and none are ready to join. It returns after the batch that empties busy_.
    for (;;) {
        std::vector<pthread_t> toJoin;
        mutex_.lock();
        for (const DescPtr& d : done_) {
            if (!d->detached && std::none_of(toJoin.begin(), toJoin.end(),
                                             [&](pthread_t h) { return pthread_equal(h, d->handle); })) {
                d->detached = true;
                toJoin.push_back(d->handle);
            }
        }
        done_.clear();
        const bool allEnded = busy_.empty();
        if (!allEnded && toJoin.empty()) jobDone_.wait(mutex_);
        mutex_.unlock();
        for (pthread_t h : toJoin)
            joinWorker(h);
        if (allEnded) return;
    }
}

} // namespace zanto::utils
