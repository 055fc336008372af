// Last resort for threads that will not end: SIGUSR2 to each, whose handler ends the process.
// Nothing in the system calls it.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <cstdint>
#include <vector>

#include "utils/thread/zmutex.h"

namespace zanto::tiny::dangerous {

// Installs the SIGUSR2 action once for all nested users and restores the old one after the last.
class SigUsr2Guard {
public:
    SigUsr2Guard();
    bool setSIGUSR2Handler();
    bool restoreSIGUSR2Handler();

private:
    int64_t useCount_ = 0;
    struct sigaction previous_ {};
    struct sigaction installed_ {};
    ZMutex mutex_;
};

extern SigUsr2Guard su2Plane;

void sIGUSR2Handler(int sig);

// Signals each thread and joins those that got the signal; true when every signal was delivered.
// timeout is not used.
bool terminateThreads(const std::vector<pthread_t>& threads, unsigned timeout);

} // namespace zanto::tiny::dangerous
