// Thin POSIX helpers shared by the waiting primitives.
#pragma once

#include <pthread.h>
#include <sys/time.h>
#include <time.h>

namespace zanto::tiny {

// Initialises a condition whose timed waits measure against the monotonic clock.
int pthreadCondInit(pthread_cond_t* cond);

// The wall-clock time of day (through the installed clock source, see zclock.h).
int pthreadGetTimeOfday(struct timeval* tv);

// The monotonic time ms milliseconds from now, for timed waits on conditions made by
// pthreadCondInit. Negative ms give a deadline already past.
timespec monotonicDeadline(long ms);

} // namespace zanto::tiny
