/*
 * Sends a client's events out of the service: status records are turned into their network form
 * and notification text is checked, then each is built into one message and sent as an update
 * packet on that client's database session only. Any failure, whether a missing or overlong text,
 * a message that cannot be built or a refused send, becomes a single debug line naming the event.
 */
#include "tunnelsvc/src/rpc/vcc_rpc.h"

#include "tunnelsvc/src/logs/logs.h"

#include "tinydb/tinydb_server.h"

#include <cstring>

namespace vpncrpc {

namespace {
constexpr unsigned kRpcEvent = 3; // debug event vpnRpc
}

VCCRpc::VCCRpc(tinydb_client_session* session, vpncmgr::VpnClientWorker* worker, const std::string& userName,
               vpncmgr::Logs* logs, bool ownerEligible)
    : VpnClientCtrl(worker, userName, logs, ownerEligible, session->peerUid), clientSession(session)
{
}

void VCCRpc::statusChanged(const Status* status)
{
    StatusDecoder::StatusSafe record;
    StatusDecoder::toNetwork(&record, status);
    sendEvents(Message::StatusChanged, record.bytes, sizeof(record.bytes));
}

void VCCRpc::notification(const char* text)
{
    const size_t length = text == nullptr ? 0 : strlen(text);
    // A null text counts as a send failure too, so the caller's only sign of it is the debug line.
    if (text == nullptr || length > Message::kMaxNotificationText) {
        logSendFailure(Message::Notification);
        return;
    }
    // The length passed is one more than the text, so the terminating NUL goes out with it; the
    // limit check above keeps the sum within uint16_t.
    sendEvents(Message::Notification, text, static_cast<uint16_t>(length + 1));
}

bool VCCRpc::sendEvents(Message::Type type, const void* data, uint16_t length)
{
    uint8_t message[Message::kMaxSize];
    // A size of 0 means the message could not be built, for example from overlong content, and the
    // send is never tried.
    const size_t size = buildMessage(type, data, length, message);
    if (size == 0 || tinydb_send_update_pkt(message, size, clientSession) != 0) {
        logSendFailure(type);
        return false;
    }
    return true;
}

void VCCRpc::logSendFailure(Message::Type type)
{
    if (vpncmgr::Logs* logs = getLogs())
        logs->logdbg(kRpcEvent, "TinyDB RPC Client Failed to send event (%s).",
                     type == Message::Notification ? "notification" : "status changed");
}

} // namespace vpncrpc
