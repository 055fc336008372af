#include "tunnelsvc/src/mgr/controller_view.h"

#include "tunnelsvc/src/mgr/vpn_client_ctrl.h"

#include <algorithm>
#include <cstring>

namespace vpncmgr {

namespace {

using Status = IVpnClientCtrl::Status;

// Copies at most size - 1 bytes; the rest of the field stays zero.
template <std::size_t N> void copyText(char (&field)[N], std::string_view text)
{
    const std::size_t n = std::min(text.size(), N - 1);
    if (n > 0)
        std::memcpy(field, text.data(), n);
}

// The status before it is tailored to the asking controller.
Status::EngineStatus commonStatus(const ConnectionFacts& facts)
{
    Status::EngineStatus s = facts.machineStatus;
    if (s == Status::ES_Error && (facts.wasConnected || facts.persistentActive))
        s = Status::ES_ErrorReconnect;
    // A certificate the owner refused ends the user connection quietly.
    if (!facts.persistentActive && s == Status::ES_Error && facts.errorCode == 199)
        s = Status::ES_Disconnected;
    return s;
}

} // namespace

void buildControllerStatus(Status* out, const ConnectionFacts& facts, const VpnClientCtrl* caller)
{
    std::memset(static_cast<void*>(out), 0, sizeof *out);

    Status::EngineStatus s = commonStatus(facts);
    out->errorCode = facts.errorCode;
    out->vpnId = facts.vpnId;
    out->persistent = facts.persistentActive || facts.persistentRequest;
    copyText(out->server, facts.server);
    out->port = facts.port;
    copyText(out->user, facts.user);

    const bool isOwner = caller && caller == facts.owner;
    out->isOwner = isOwner;
    out->sameUserAsOwner = caller && facts.owner && facts.owner->getUserName() == caller->getUserName();
    out->safeLan = facts.safeLan;
    out->totpRequired = facts.totpRequired;

    if (s == Status::ES_Connected)
        out->connectedSince = facts.connectedSince;
    if (!isOwner) {
        // Only the owner decides about certificates and sees its own failures.
        if (s == Status::ES_Ssl)
            s = Status::ES_Connecting;
        else if (s == Status::ES_Error)
            s = Status::ES_Disconnected;
    }
    out->status = s;
}

} // namespace vpncmgr
