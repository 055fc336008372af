// SessionManager: the server's list of live sessions and the host's session and registration
// hooks. A session is live from the moment its slot index was sent until its connection ends
// or the server stops; the hooks run under the manager's lock, so they must not install hooks
// themselves. The lock comes after the server's slotLock and before its udpLock: a hook may
// send updates, and the registration hook never runs under the UDP lock.
#pragma once

#include "tinydb/client_session.h"
#include "tinydb/tinydb_server.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace zanto::tinydb {

class SessionManager {
public:
    // A slot's update port as the server holds it: how many times a port was taken in the slot
    // (it only grows, over all the slot's sessions), and whether the slot has one now.
    struct PortTaking {
        uint64_t count = 0;
        bool held = false;
    };

    // Runs the start hook, then lists the session; a port the session took before it was live
    // (`port` is asked for under the manager's lock) then runs the registration hook.
    void startSession(tinydb_client_session* session, const std::function<PortTaking()>& port);
    // Unlists a live session and runs the end hook; a session that never started is ignored.
    void endSession(tinydb_client_session* session);
    // The `count`th taking of the session's slot: runs the registration hook for a live
    // session, unless it ran for this taking or a later one. A session that is not live (its
    // start still to come, or its end past) is ignored.
    void portTaken(tinydb_client_session* session, uint64_t count);
    // Replaces both hooks while no session is live; false otherwise.
    bool setSessionHooks(tinydb_session_hook start, tinydb_session_hook end);
    // Replaces the registration hook while no session is live; false otherwise.
    bool setRegistrationHook(tinydb_session_hook registered);

private:
    struct Live {
        tinydb_client_session* session;
        uint64_t announced; // the last taking the registration hook ran for, or was past
    };
    void run(tinydb_session_hook hook, tinydb_client_session* session);

    std::mutex mutex_;
    tinydb_session_hook start_ = nullptr;
    tinydb_session_hook end_ = nullptr;
    tinydb_session_hook registered_ = nullptr;
    std::vector<Live> live_;
};

} // namespace zanto::tinydb
