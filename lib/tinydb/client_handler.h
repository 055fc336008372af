// TinydbClientHandler: one of the server's 32 client slots. While taken it serves one TCP
// connection on a thread of its own: TLS accept, the login exchange, then requests one at a
// time until the client leaves or the server stops. The slot keeps who the client is: its
// session record, its peer address and the uid that owns the peer's socket.
#pragma once

#include "tinydb/client_session.h"
#include "tinydb/server_socket.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

namespace zanto::tinydb {

class TinydbServer;

class TinydbClientHandler {
public:
    static constexpr int64_t kUnknownUid = -1;

    // ---- bookkeeping, used by the server (its share of the slot table) ----

    // Takes a free slot for a connection; false when it is taken.
    bool markAsUsed(int64_t now, uint32_t sessionId);
    // Frees the slot; its thread must have been joined.
    void reset();
    // Assigns the accepted connection and starts the slot thread; false when the thread
    // could not start (the caller resets the slot and closes the descriptor).
    bool startHandler(TinydbServer& server, int index, int fd, const sockaddr_in& peer, int64_t peerUid);
    // Joins the slot thread; false when there was none.
    bool waitForHandlerThread();
    // A taken slot's connection is shut down, which wakes whatever its thread waits in, or,
    // before its thread has taken the descriptor, is shut down as it is taken: true.
    // A free slot: false. The stop joins the threads afterwards (waitForHandlerThread), so
    // that every slot ends at the same time.
    bool stopIfUsed();
    // A copy of the session record, taken under the slot mutex.
    tinydb_client_session sessionCopy();
    // The address the client reached us at (network order; 0 before the login). Read alone, as
    // the update sender does while the session's start callback may still fill in other fields.
    uint32_t localAddress();
    tinydb_client_session* session() { return &session_; }

    std::atomic<bool> inUse{false};
    std::atomic<bool> loopbackHolder{false};
    std::atomic<uint16_t> updatePort{0};   // network order; 0 = no updates
    // The last look-up of the update port's owner failed (and was logged); the update sender's.
    std::atomic<bool> ownerLookUpFailing{false};
    std::atomic<uint32_t> peerAddress{0};  // network order
    std::atomic<int64_t> peerUid{kUnknownUid};
    TinydbServerSocket socket_;

private:
    friend class ClientConnection;

    // The slot thread: serves the connection on fd, then hands the slot back to the server.
    void handleRequestThread(TinydbServer& server, int index, int fd);

    std::recursive_mutex mutex_; // session record and thread handle
    tinydb_client_session session_{};
    std::thread thread_;
};

// For tests: runs on a slot's thread right before it takes its connection's descriptor, with the
// slot's index; null (the default) for none.
void setBeforeDescriptorTakenHook(void (*hook)(int index));

} // namespace zanto::tinydb
