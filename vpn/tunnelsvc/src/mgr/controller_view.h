// How one controller sees the connection: the worker gathers what it knows into a
// ConnectionFacts (under its own lock) and buildControllerStatus turns that into the record for
// the asking controller. Only the owner sees "checking certificate" and "error"; everyone else
// sees "connecting" and "disconnected" in their place.
#pragma once

#include "tunnelsvc/src/mgr/ivpn_client_ctrl.h"

#include <cstdint>
#include <string_view>

namespace vpncmgr {

class VpnClientCtrl;

struct ConnectionFacts {
    IVpnClientCtrl::Status::EngineStatus machineStatus = IVpnClientCtrl::Status::ES_Disconnected;
    uint32_t errorCode = 0;           // the state machine's error code
    bool wasConnected = false;        // connected since the last disconnect request
    bool persistentActive = false;    // the persistent connection is active
    bool persistentRequest = false;   // the current connection was requested as persistent
    uint32_t vpnId = 0;
    std::string_view server;          // host part of the server text
    uint16_t port = 0;                // network byte order
    std::string_view user;
    bool safeLan = false;
    uint32_t connectedSince = 0;      // seconds since 1970
    bool totpRequired = false;
    const VpnClientCtrl* owner = nullptr;
};

// Clears *out and fills it as caller sees the connection. Texts longer than their field are cut.
void buildControllerStatus(IVpnClientCtrl::Status* out, const ConnectionFacts& facts,
                           const VpnClientCtrl* caller);

} // namespace vpncmgr
