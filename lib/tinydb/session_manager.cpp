#include "tinydb/session_manager.h"

#include <algorithm>

namespace zanto::tinydb {

void SessionManager::run(tinydb_session_hook hook, tinydb_client_session* session)
{
    if (hook)
        hook(session);
}

void SessionManager::startSession(tinydb_client_session* session, const std::function<PortTaking()>& port)
{
    std::lock_guard<std::mutex> lock(mutex_);
    run(start_, session);
    // Asked for after the start hook: the registration hook finds what the start hook set up.
    // A taking counted here is past for portTaken, whoever read it.
    const PortTaking now = port();
    live_.push_back(Live{session, now.count});
    if (now.held)
        run(registered_, session);
}

void SessionManager::endSession(tinydb_client_session* session)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = std::find_if(live_.begin(), live_.end(), [session](const Live& live) { return live.session == session; });
    if (found == live_.end())
        return;
    live_.erase(found);
    run(end_, session);
}

void SessionManager::portTaken(tinydb_client_session* session, uint64_t count)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = std::find_if(live_.begin(), live_.end(), [session](const Live& live) { return live.session == session; });
    // A count from before the session was listed belongs to it (announced at its start) or to
    // an earlier session of the same slot, whose record this one reuses.
    if (found == live_.end() || found->announced >= count)
        return;
    found->announced = count;
    run(registered_, session);
}

bool SessionManager::setSessionHooks(tinydb_session_hook start, tinydb_session_hook end)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!live_.empty())
        return false;
    start_ = start;
    end_ = end;
    return true;
}

bool SessionManager::setRegistrationHook(tinydb_session_hook registered)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!live_.empty())
        return false;
    registered_ = registered;
    return true;
}

} // namespace zanto::tinydb
