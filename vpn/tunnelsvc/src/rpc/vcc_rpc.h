// The controller of one RPC client inside the service. It forwards the client's requests to the
// worker like every VpnClientCtrl and turns status changes and notifications into RPC event
// messages, sent as update datagrams to that client only. It belongs to the client's database
// session (made by the session start hook, deleted by the end hook).
#pragma once

#include "tunnelsvc/src/rpc/rpc_event.h"
#include "tunnelsvc/src/mgr/vpn_client_ctrl.h"

#include "tinydb/client_session.h"

#include <cstdint>
#include <string>

namespace vpncrpc {

class VCCRpc : public vpncmgr::VpnClientCtrl {
public:
    using Message = vpncrpc::Message;

    // session is the database's record of the client; it outlives the controller. The
    // controller acts for the local user that owns the client's socket.
    VCCRpc(tinydb_client_session* session, vpncmgr::VpnClientWorker* worker, const std::string& userName,
           vpncmgr::Logs* logs, bool ownerEligible);

    // A 459-byte status message.
    void statusChanged(const Status* status) override;
    // A notification message when the text has at most 503 characters; a longer one is logged
    // and not sent.
    void notification(const char* text) override;
    // The message of the type with content of at most 504 bytes; false (with a debug line) when
    // the content is too long or the send was refused.
    bool sendEvents(Message::Type type, const void* data, uint16_t length);

    tinydb_client_session* session() const { return clientSession; }

private:
    void logSendFailure(Message::Type type);

    tinydb_client_session* clientSession;
};

} // namespace vpncrpc
