// Thread objects: subclasses implement run(), which runs on a thread of its own or on a pool
// worker, polls stopRequested() and ends cooperatively. The owner starts, stops, joins or
// detaches it; a detached object is deleted by whichever side finishes last.
// RunFnThread calls a function again and again until it returns false or a stop is requested.
#pragma once

#include "utils/thread/zmutex.h"

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include <atomic>
#include <memory>
#include <pthread.h>
#include <string>

namespace zanto::tiny {
class ZEvent;
}

namespace zanto::utils {

class ThreadPool;

class Thread {
public:
    // An empty pool: the object runs on a thread of its own.
    explicit Thread(const boost::shared_ptr<ThreadPool>& pool);
    Thread(const boost::shared_ptr<ThreadPool>& pool, const std::string& name);
    // Without a pool, joins a thread still held; stop() first so that run() ends.
    virtual ~Thread();

    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    virtual void run() = 0;

    // Starts run(); each start has a fresh end event.
    bool start();
    // Requests the stop and waits for the thread (with a pool, at most ms; -1: no limit).
    bool stop(long ms);
    // Lets the thread go. Running: the object deletes itself when run() returns. Finished:
    // joined here, and deleted when deleteSelf.
    void detach(bool deleteSelf);
    // Waits at most ms (-1: no limit) for run() to return; true once per start.
    bool waitForThreadEnd(long ms);

    static void threadWrapper(void* thread);

protected:
    bool stopRequested() const { return stopRequested_.load(std::memory_order_acquire); }

private:
    std::atomic<bool> stopRequested_{false};
    tiny::ZMutex mutex_; // guards detached_ and finished_
    pthread_t handle_{};
    boost::shared_ptr<ThreadPool> pool_;
    std::unique_ptr<tiny::ZEvent> endEvent_;
    bool detached_ = false;
    bool finished_ = false;
    std::string name_;
};

class RunFnThread : public Thread {
public:
    RunFnThread(const boost::shared_ptr<ThreadPool>& pool, const std::string& name);
    // Stops and joins first: run() uses this object's function.
    ~RunFnThread() override;

    void setFn(boost::function0<bool> fn);
    void run() override;

private:
    boost::function0<bool> fn_;
};

} // namespace zanto::utils
