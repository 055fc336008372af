// The database server's C interface: start and stop the TLS RPC server of the process-wide
// database, inspect its clients, install session hooks and push update datagrams. One server
// per process; it listens on one TCP port (TLS) and a UDP socket on the same number.
#pragma once

#include "tinydb/client_session.h"

#include <cstddef>
#include <cstdint>

// Decides a plain login: (peer IPv4, local IPv4, user, password, rights out), addresses in
// network order. False refuses the login.
typedef bool (*tinydb_auth_callback)(uint32_t peer, uint32_t local, const char* user, const char* password,
                                     uint32_t* rights);
// Asked for each accepted connection before a slot is taken; false closes it.
typedef bool (*tinydb_accept_filter)(uint32_t peer, uint32_t local);
// Runs when a session starts (after the slot index was sent) and when it ends.
typedef void (*tinydb_session_hook)(tinydb_client_session* session);

struct startupParamsAdv {
    uint16_t appId = 0;
    uint16_t major = 0;
    uint16_t minor = 0;
    uint16_t port = 0;                // host order; 0 = chosen by the server; the bound port on return
    const char* baseDir = nullptr;    // directory that holds "dbSSL"
    tinydb_auth_callback authCallback = nullptr;
    int sysError = 0;                 // out: errno of a failed start
    const char* errorMessage = "";    // out: reason of a failed start
    tinydb_accept_filter acceptFilter = nullptr;
    int64_t handshakeTimeout = -1;    // ms from accept to the end of the login; -1 = none
    uint8_t loopbackOnly = 0;         // bind to 127.0.0.1 instead of all addresses
    int64_t idleTimeout = -1;         // ms a session may take to send its next request; -1 = none
    // Slots kept for peers of uid 0 (0 to 31), so users at their per-user limit never lock root
    // out: another peer gets a slot only while more are free than root lacks of this number.
    uint8_t rootSlots = 0;
    // Sockets bound already (by a service manager), both or neither: a listening TCP socket and
    // a UDP socket on the same address and port. The server serves on duplicates of them, which
    // it closes at its stop, and never shuts them down, so their owner keeps them listening;
    // port and loopbackOnly are then not used. -1: the server binds its own.
    int listenSocket = -1;
    int updateSocket = -1;
};

// The older form: no filter, no time-outs, all addresses, no slots kept for root.
struct startupParams {
    uint16_t appId = 0;
    uint16_t major = 0;
    uint16_t minor = 0;
    uint16_t port = 0;
    const char* baseDir = nullptr;
    tinydb_auth_callback authCallback = nullptr;
    int sysError = 0;
    const char* errorMessage = "";
};

// 0; 602 already running; 101 start failure (also rootSlots above 31); 102 certificate files
// unusable.
int tinydb_server_startup(startupParamsAdv* params);
int tinydb_server_startup(startupParams* params);
// 0 stopped; 603 not running; 101 running without a listen thread.
int tinydb_server_stop();
// Stops a running server, signals the directory client, frees a database tinydb_init made.
int tinydb_shutdown();

// 0, or 208 while a session is live (the hooks stay).
int tinydb_set_session_hooks(tinydb_session_hook start, tinydb_session_hook end);
// Runs when a live session's update port is taken: its first registration, or a repeat from
// another port; a repeat from the same port runs nothing. Runs on the server's registration
// thread, whichever thread read the registration (a sender may hold locks that the session
// hooks take), or, for a port taken before the session was live, on the slot's thread right
// after the start hook; never for a session whose end hook has run (it runs under the session
// list's lock, like the session hooks). It may call tinydb_send_update_pkt but must not wait
// for long.
// 0, or 208 (TINYDB_ERR_HOOK) while a session is live.
int tinydb_set_registration_hook(tinydb_session_hook registered);
// From slot *position (0 to 31, else 102): the next taken slot's session record, *position
// after it; 102 when none follows.
int tinydb_enum_client(int* position, tinydb_client_session* out);
// SHA-1 fingerprint of the server certificate, lowercase hex pairs joined by ":"; "" before a start.
const char* tinydb_get_fingerprint();

// Sends the payload (at most 507 bytes, else 100) to every registered client, or only to the
// one whose session record is `session`. 0 otherwise, also without a server. Reads the
// registrations waiting first.
int tinydb_send_update_pkt(const void* data, size_t length, tinydb_client_session* session);

// 16 bytes: u32 time, u32 per-call value times length, two u32 random values. Writes at most
// `length` bytes.
void tinydb_generate_random_key(unsigned char* buffer, size_t length);

namespace zanto::tinydb {

// How long a begun message (request, reply, login step) may stall before the slot is closed;
// 10 s unless a test shortens it. Also the period after which a TLS call counts as hung.
void setServerIoPeriodMs(int64_t ms);
// Highest number of slots that one uid other than 0 may hold at a time.
constexpr int kMaxSlotsPerUser = 8;

} // namespace zanto::tinydb
