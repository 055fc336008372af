#include "tinydb/session_manager.h"

#include <algorithm>

namespace zanto::tinydb {

void SessionManager::startSession(tinydb_client_session* session)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (start_)
        start_(session);
    live_.push_back(session);
}

void SessionManager::endSession(tinydb_client_session* session)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = std::find(live_.begin(), live_.end(), session);
    if (found == live_.end())
        return;
    live_.erase(found);
    if (end_)
        end_(session);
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

} // namespace zanto::tinydb
