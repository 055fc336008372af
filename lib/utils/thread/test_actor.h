// Test helper: a thread that runs the closures it is handed, one at a time, so that a test can
// hold a lock in one thread while other threads act. Built on the standard library only, so
// tests of our own primitives do not lean on them.
#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace zt::test {

class Actor {
public:
    Actor() : thread_([this] { loop(); })
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return id_ != 0; });
    }

    ~Actor()
    {
        post([this] { stopping_ = true; });
        thread_.join();
    }

    Actor(const Actor&) = delete;
    Actor& operator=(const Actor&) = delete;

    // The actor's pthread handle as an integer, as threadID() reports it on that thread.
    unsigned long id() const { return id_; }

    // Queues fn and returns at once.
    void post(std::function<void()> fn)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(std::move(fn));
        ++posted_;
        changed_.notify_all();
    }

    // Runs fn on the actor and waits for it.
    void run(std::function<void()> fn)
    {
        post(std::move(fn));
        ASSERT_TRUE(idleWithin(std::chrono::seconds(30))) << "actor did not finish its work";
    }

    // True when everything posted has finished within the time given.
    bool idleWithin(std::chrono::milliseconds limit)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [this] { return done_ == posted_; });
    }

    bool idle()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return done_ == posted_;
    }

private:
    void loop()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            id_ = static_cast<unsigned long>(pthread_self());
            changed_.notify_all();
        }
        while (!stopping_) {
            std::function<void()> fn;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait(lock, [this] { return !queue_.empty(); });
                fn = std::move(queue_.front());
                queue_.pop_front();
            }
            fn();
            std::lock_guard<std::mutex> lock(mutex_);
            ++done_;
            changed_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> queue_;
    unsigned long posted_ = 0;
    unsigned long done_ = 0;
    unsigned long id_ = 0;
    bool stopping_ = false; // only touched on the actor's thread
    std::thread thread_;
};

} // namespace zt::test
