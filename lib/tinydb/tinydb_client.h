// The database's client library: a C interface over an opaque connection handle. tinydb_open
// connects, runs TLS and pins the server certificate's SHA-1 fingerprint in the known-hosts file;
// tinydb_authenticate logs in and may register for update datagrams; tinydb_send_query sends one
// query and decodes its reply, which the tinydb_read_result family reads; tinydb_getupdatedata
// polls update datagrams and tinydb_repeat_registration repeats a registration that may have
// been lost; tinydb_close ends the connection.
//
// A loopback server (host "localhost" or an address 127.x) must be root's: before a byte is sent
// the owner of its end of the connection is looked up, and a server not owned by uid 0 is refused.
// That ownership proves its identity, so its certificate is pinned without asking the trust
// callback, and a changed one is re-pinned with a log line naming both fingerprints.
#pragma once

#include "tinydb/query_result.h"

#include <cstdint>
#include <functional>
#include <string>

// Asked whether to trust a server whose certificate is new or changed: the stored fingerprint
// ("" when none), the presented one, the server text, the port (0 for the products' own ports)
// and the product name. True trusts and pins the presented certificate.
using tinydb_trust_callback = std::function<bool(const std::string& stored, const std::string& presented,
                                                 const std::string& server, uint16_t port,
                                                 const std::string& product)>;

struct tinydb_column_desc {
    uint32_t type;
    uint32_t flags;
    const char* name;
};

// 0 and a new handle; 101 resolve or connect failure (errno in *sysError); 103 TLS failure;
// 604 fingerprint refused or unreadable, or a loopback server not owned by root (EPERM);
// 703 known-hosts file busy. A failure leaves *handle null.
int tinydb_open(void** handle, const char* host, const char* portText, int* sysError,
                const tinydb_trust_callback& trustCallback, std::string* fingerprintOut, uint32_t timeoutSeconds);
// Resolves (first IPv4 address) and connects. 0 or 101.
int tinydb_connect(const char* host, const char* portText, int* socketOut, int* sysError, std::string* addressText);
// Creates the context on a connected socket and runs the TLS client handshake. 0 or 103; the
// socket belongs to the handle from then on.
int tinydb_initsession(void** handle, int socket, void* ignored, uint32_t timeoutSeconds);
// The login. A non-null rights asks for a session. 0, 700, 702 or 101. With a session and
// registerUdp nonzero it sends the registration for update datagrams once; a failed send is not
// reported here (tinydb_repeat_registration sends it again).
int tinydb_authenticate(void* handle, const char* user, const char* password, uint32_t* rights, int* version,
                        int* appId, int* major, int* minor, const char* description, int registerUdp);
// Sends the registration for update datagrams again, until tinydb_getupdatedata has read an
// update: the server may have dropped the first (its receive buffer full), and then no update
// would ever come. Call it now and then while polling updates and while the session stands (the
// RPC client does right after each keepalive answer, once a second): one sent after the session
// ended could be read for the slot's next session of the same user. Nothing is sent for a handle
// that did not register or once an update came. 0, or 101 when the send failed (its errno in
// *sysError): not fatal, the next call tries again. It never blocks, and may run beside
// tinydb_getupdatedata and tinydb_send_query on other threads, not beside tinydb_close.
int tinydb_repeat_registration(void* handle, int* sysError);
// 0 and a decoded result, the reply's status, or 100, 101, 102, 401. A reply body longer than
// the client accepts answers 102 and closes the connection.
int tinydb_send_query(void* handle, const char* query, tinydb_query_result* out);
// Copies one cell's value bytes when *length is large enough (0), else 402; *length = the cell's
// size either way. 102 for an invalid result or a cell outside it.
int tinydb_read_result(tinydb_query_result* result, int row, int column, void* buffer, int* length);
int tinydb_get_column_desc(tinydb_query_result* result, int column, tinydb_column_desc* out);
// The first column named name (ignoring case); -1 when none.
int tinydb_get_column_index(tinydb_query_result* result, const char* name);
// Sorts the rows ascending by the column. 0 or 102. Safe to run concurrently on other results.
int tinydb_sort_result(tinydb_query_result* result, int column, int ignored);
int tinydb_free_result(tinydb_query_result* result);
// One waiting update datagram's payload into buffer, *length its size; *length 0 when none
// waits, the datagram is foreign, or it does not fit (it is consumed). Always 0.
int tinydb_getupdatedata(void* handle, void* buffer, int* length);
// The last system or TLS error of a failed operation; 1 for a null handle.
int tinydb_get_error(void* handle);
void* cl_get(void* handle);
int tinydb_close(void* handle);

namespace zanto::tinydb {
// The calling thread's errno.
int getLastError();
} // namespace zanto::tinydb
