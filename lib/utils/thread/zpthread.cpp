#include "utils/thread/zpthread.h"

#include "utils/thread/zclock.h"

namespace zanto::tiny {

int pthreadCondInit(pthread_cond_t* cond)
{
    // Relative time-outs are measured on the monotonic clock, so a step of the wall clock
    // can neither stall a wait nor end it early.
    pthread_condattr_t attr;
    int rc = pthread_condattr_init(&attr);
    if (rc != 0) return rc;
    rc = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    if (rc == 0) rc = pthread_cond_init(cond, &attr);
    pthread_condattr_destroy(&attr);
    return rc;
}

int pthreadGetTimeOfday(struct timeval* tv)
{
    timespec now = clockSource().wallClock();
    tv->tv_sec = now.tv_sec;
    tv->tv_usec = now.tv_nsec / 1000;
    return 0;
}

timespec monotonicDeadline(long ms)
{
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += ms / 1000;
    deadline.tv_nsec += (ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    } else if (deadline.tv_nsec < 0) {
        deadline.tv_sec -= 1;
        deadline.tv_nsec += 1000000000L;
    }
    return deadline;
}

} // namespace zanto::tiny
