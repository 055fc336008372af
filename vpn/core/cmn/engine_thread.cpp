/*
 * Starts and joins one named engine thread, writing a debug line at each step and an error line
 * when creation fails.
 */
#include "core/cmn/engine_thread.h"

#include "core/cmn/engine_log.h"
#include "core/cmn/error_codes.h"
#include "utils/thread/zthread.h"

namespace vpncore {

EngineThread::EngineThread(const char* owner, const char* role)
    : owner_(owner), role_(role), name_(std::string("vpncore::") + role)
{
}

bool EngineThread::start(void (*body)(void*), void* arg)
{
    // Cleared before creation, so a restarted thread does not see the previous stop request and
    // leave at once.
    stop_ = false;
    if (!zanto::tiny::createThread(body, arg, &handle_, zanto::tiny::threadNameAttr(name_.c_str()))) {
        logErr(kErrThreadCreate, 0, "%s: unable to create %s thread", owner_, role_);
        return false;
    }
    // Set only on success, so stop() after a failed start neither wakes nor joins.
    running_ = true;
    logDbg("%s: %s thread started", owner_, role_);
    return true;
}

void EngineThread::join()
{
    logDbg("%s: waiting for the %s thread to stop", owner_, role_);
    zanto::tiny::waitForThread(handle_);
    running_ = false;
    logDbg("%s: %s thread stopped", owner_, role_);
}

} // namespace vpncore
