// SessionManager: the server's list of live sessions and the host's session hooks. A session
// is live from the moment its slot index was sent until its connection ends or the server
// stops; the hooks run under the manager's lock, so they must not install hooks themselves.
#pragma once

#include "tinydb/client_session.h"
#include "tinydb/tinydb_server.h"

#include <mutex>
#include <vector>

namespace zanto::tinydb {

class SessionManager {
public:
    // Runs the start hook, then lists the session.
    void startSession(tinydb_client_session* session);
    // Unlists a live session and runs the end hook; a session that never started is ignored.
    void endSession(tinydb_client_session* session);
    // Replaces both hooks while no session is live; false otherwise.
    bool setSessionHooks(tinydb_session_hook start, tinydb_session_hook end);

private:
    std::mutex mutex_;
    tinydb_session_hook start_ = nullptr;
    tinydb_session_hook end_ = nullptr;
    std::vector<tinydb_client_session*> live_;
};

} // namespace zanto::tinydb
