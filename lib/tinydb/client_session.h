// tinydb_client_session: the server's record of one connected client, handed to registered
// functions and session hooks. Addresses and ports in network byte order.
#pragma once

#include <cstdint>

struct tinydb_client_session {
    char userName[64];   // at most 63 characters
    uint32_t rights;     // all bits when no authentication callback is installed
    uint32_t sessionId;
    uint32_t localAddress;
    uint16_t localPort;
    uint32_t peerAddress;
    uint16_t peerPort;
    int64_t connectTime; // seconds since 1970
    char description[32];
    void* userData;      // the start hook may set it, the end hook releases it
    int64_t peerUid = -1; // owner of the peer's socket; -1 when unknown (a peer on another host)
};
