/*
 * Counting semaphore built from one mutex and one condition variable. count_ holds the free units
 * and waiters_ the threads blocked in wait or timedwait, and both change only under the mutex.
 */
#include "utils/thread/zsemaphore.h"

#include "utils/thread/zpthread.h"

namespace zanto::tiny {

ZSemaphore::ZSemaphore(int initial) : count_(initial)
{
    pthread_mutex_init(&mutex_, nullptr);
    pthreadCondInit(&cond_);
}

ZSemaphore::~ZSemaphore()
{
    pthread_cond_destroy(&cond_);
    pthread_mutex_destroy(&mutex_);
}

void ZSemaphore::wait()
{
    pthread_mutex_lock(&mutex_);
    ++waiters_;
    // The loop rechecks after every wake-up, because a broadcast wakes all waiters but each unit
    // goes to only one of them.
    while (count_ == 0)
        pthread_cond_wait(&cond_, &mutex_);
    --waiters_;
    --count_;
    pthread_mutex_unlock(&mutex_);
}

bool ZSemaphore::timedwait(int ms)
{
    if (ms == -1) {
        wait();
        return true;
    }
    pthread_mutex_lock(&mutex_);
    ++waiters_;
    // The deadline is fixed once before the loop, so spurious wake-ups do not lengthen the total
    // wait.
    const timespec deadline = monotonicDeadline(ms);
    while (count_ == 0) {
        // A time-out that races with a post still takes the unit when count_ has become nonzero.
        if (pthread_cond_timedwait(&cond_, &mutex_, &deadline) != 0 && count_ == 0) {
            --waiters_;
            pthread_mutex_unlock(&mutex_);
            return false;
        }
    }
    --waiters_;
    --count_;
    pthread_mutex_unlock(&mutex_);
    return true;
}

void ZSemaphore::post(int n)
{
    pthread_mutex_lock(&mutex_);
    // Broadcasting before the increment does no harm: woken waiters cannot recheck count_ until
    // this thread releases the mutex.
    if (waiters_ > 0) pthread_cond_broadcast(&cond_);
    count_ += n;
    pthread_mutex_unlock(&mutex_);
}

} // namespace zanto::tiny
