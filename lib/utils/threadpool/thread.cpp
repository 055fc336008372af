/*
 * Runs a subclass's run() either on a thread of its own or as a pool job, through threadWrapper.
 * When run() returns, threadWrapper marks finished_ under mutex_, signals endEvent_ and deletes
 * the object if detach() came first. detach() reads finished_ under the same lock, so exactly one
 * side deletes a detached object. start() resets the state and the end event before the thread
 * starts.
 */
#include "utils/threadpool/thread.h"

#include "utils/thread/zevent.h"
#include "utils/threadpool/thread_pool.h"

namespace zanto::utils {

Thread::Thread(const boost::shared_ptr<ThreadPool>& pool) : pool_(pool) {}

Thread::Thread(const boost::shared_ptr<ThreadPool>& pool, const std::string& name) : pool_(pool), name_(name)
{
}

Thread::~Thread()
{
    // Pool jobs are left to the pool; only a thread of its own is joined here.
    if (!pool_ && handle_ != pthread_t{}) tiny::waitForThread(handle_);
}

bool Thread::start()
{
    // Cleared before the launch, so a restarted object does not see the previous stop.
    stopRequested_.store(false, std::memory_order_release);
    {
        tiny::ZCommonGuard<tiny::ZMutex> guard(mutex_);
        finished_ = false;
        detached_ = false;
    }
    // Made before the thread starts because threadWrapper signals it.
    endEvent_ = std::make_unique<tiny::ZEvent>();
    if (pool_) return pool_->runThread(threadWrapper, this, &handle_);
    return tiny::createThread(threadWrapper, this, &handle_, tiny::threadNameAttr(name_.c_str()));
}

bool Thread::stop(long ms)
{
    stopRequested_.store(true, std::memory_order_release);
    if (handle_ == pthread_t{}) return true;
    const bool ended = pool_ ? pool_->waitForThread(handle_, ms) : tiny::waitForThreadClose(handle_);
    // The handle is kept when the wait timed out, so stop() can be called again.
    if (ended) handle_ = pthread_t{};
    return ended;
}

void Thread::detach(bool deleteSelf)
{
    bool finished;
    pthread_t handle;
    boost::shared_ptr<ThreadPool> pool;
    {
        tiny::ZCommonGuard<tiny::ZMutex> guard(mutex_);
        finished = finished_;
        detached_ = true;
        handle = handle_;
        handle_ = pthread_t{};
        // Once the lock is released a running thread may delete this object.
        pool = pool_;
    }
    // Still running: the thread is let go and threadWrapper deletes the object; deleteSelf does
    // not apply.
    if (!finished) {
        if (handle == pthread_t{}) return;
        if (pool)
            pool->detachThread(handle);
        else
            tiny::threadDetach(handle);
        return;
    }
    if (handle != pthread_t{}) {
        if (pool)
            pool->waitForThread(handle, -1);
        else
            tiny::waitForThread(handle);
    }
    if (deleteSelf) delete this;
}

bool Thread::waitForThreadEnd(long ms)
{
    // A timed-out wait keeps the event for a later call; a successful one drops it.
    if (!endEvent_ || !endEvent_->timedwait(ms)) return false;
    endEvent_.reset();
    return true;
}

void Thread::threadWrapper(void* param)
{
    auto* self = static_cast<Thread*>(param);
    self->run();
    bool detached;
    {
        tiny::ZCommonGuard<tiny::ZMutex> guard(self->mutex_);
        detached = self->detached_;
        self->finished_ = true;
    }
    self->endEvent_->signal();
    // Exactly one side deletes a detached object: detach() saw it running, so it is ours.
    if (detached) delete self;
}

RunFnThread::RunFnThread(const boost::shared_ptr<ThreadPool>& pool, const std::string& name)
    : Thread(pool, name)
{
}

RunFnThread::~RunFnThread()
{
    stop(-1);
}

void RunFnThread::setFn(boost::function0<bool> fn)
{
    fn_ = std::move(fn);
}

void RunFnThread::run()
{
    if (!fn_) return;
    // The flag is checked only between calls, so a call in progress always runs to its end.
    while (!stopRequested()) {
        if (!fn_()) break;
    }
}

} // namespace zanto::utils
