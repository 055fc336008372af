/*
 * Auto-reset event: signalled_ is the flag, guarded by mutex_, set by signal and consumed by
 * whichever wait or timedwait returns true, while cond_ only wakes sleepers to check the flag
 * again.
 */
#include "utils/thread/zevent.h"

#include "utils/thread/zpthread.h"

#include <cerrno>

namespace zanto::tiny {

ZEvent::ZEvent()
{
    pthread_mutex_init(&mutex_, nullptr);
    // Timed waits must measure on the monotonic clock, because timedwait takes its deadline from
    // monotonicDeadline.
    pthreadCondInit(&cond_);
}

ZEvent::~ZEvent()
{
    pthread_cond_destroy(&cond_);
    pthread_mutex_destroy(&mutex_);
}

void ZEvent::signal()
{
    pthread_mutex_lock(&mutex_);
    signalled_ = 1;
    pthread_cond_signal(&cond_);
    pthread_mutex_unlock(&mutex_);
}

void ZEvent::wait()
{
    pthread_mutex_lock(&mutex_);
    while (!signalled_)
        pthread_cond_wait(&cond_, &mutex_);
    signalled_ = 0;
    pthread_mutex_unlock(&mutex_);
}

bool ZEvent::timedwait(long ms)
{
    if (ms == -1) {
        wait();
        return true;
    }
    pthread_mutex_lock(&mutex_);
    if (!signalled_) {
        // Computed once outside the loop, so spurious wake-ups do not stretch the total wait
        // beyond ms.
        const timespec deadline = monotonicDeadline(ms);
        while (!signalled_) {
            int rc = pthread_cond_timedwait(&cond_, &mutex_, &deadline);
            // A signal that landed as the wait timed out still wins: the loop ends and the event
            // is consumed.
            if (rc != 0 && !signalled_) {
                pthread_mutex_unlock(&mutex_);
                errno = rc;
                return false;
            }
        }
    }
    signalled_ = 0;
    pthread_mutex_unlock(&mutex_);
    return true;
}

} // namespace zanto::tiny
