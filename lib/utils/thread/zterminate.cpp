/*
 * Sends SIGUSR2 to the given threads with a handler that raises SIGKILL, so the first delivered
 * signal ends the whole process. SigUsr2Guard counts its users under a mutex, so nested callers
 * share one installation of the handler. The earlier action comes back after the last user.
 */
#include "utils/thread/zterminate.h"

namespace zanto::tiny::dangerous {

SigUsr2Guard su2Plane;

void sIGUSR2Handler(int sig)
{
    if (sig == SIGUSR2) raise(SIGKILL);
}

SigUsr2Guard::SigUsr2Guard()
{
    installed_.sa_handler = sIGUSR2Handler;
    sigemptyset(&installed_.sa_mask);
    installed_.sa_flags = 0;
}

bool SigUsr2Guard::setSIGUSR2Handler()
{
    ZCommonGuard<ZMutex> guard(mutex_);
    if (useCount_ > 0) {
        ++useCount_;
        return true;
    }
    // Only the first user saves previous_; nested users just add to the count.
    if (sigaction(SIGUSR2, &installed_, &previous_) != 0) return false;
    ++useCount_;
    return true;
}

bool SigUsr2Guard::restoreSIGUSR2Handler()
{
    ZCommonGuard<ZMutex> guard(mutex_);
    if (useCount_ == 1) {
        // If restoring fails, useCount_ stays at 1, so a later call tries again.
        if (sigaction(SIGUSR2, &previous_, nullptr) != 0) return false;
        --useCount_;
        return true;
    }
    --useCount_;
    return true;
}

bool terminateThreads(const std::vector<pthread_t>& threads, unsigned)
{
    if (!su2Plane.setSIGUSR2Handler()) return false;
    bool allDelivered = true;
    for (pthread_t thread : threads) {
        // Only threads that accepted the signal are joined, so no join waits on a thread that was
        // never signalled.
        if (pthread_kill(thread, SIGUSR2) == 0)
            pthread_join(thread, nullptr);
        else
            allDelivered = false;
    }
    su2Plane.restoreSIGUSR2Handler();
    return allDelivered;
}

} // namespace zanto::tiny::dangerous
