/*
 * Renders a VpnStatus as the header's one-line key=value text. Fixed-width char fields are cut at
 * their first NUL, the network-order port is printed in host order (stored htons(4090) prints
 * port=4090), booleans become 0 or 1, and the line ends with the name the control interface's
 * decodeStatus gives the engine state.
 */
#include "status_line.h"

#include "client/linux/TunnelPaneCore/vpn_status.h"
#include "tunnelsvc/src/mgr/ivpn_client_ctrl.h"

#include <arpa/inet.h>

#include <cstring>

namespace rpcclient {

namespace {

std::string field(const char* text, size_t width)
{
    // strnlen stops at width, so a field filled to its end with no NUL still gives at most width
    // characters and is never read past.
    return std::string(text, strnlen(text, width));
}

} // namespace

std::string statusFields(const VpnStatus& status)
{
    auto flag = [](bool value) { return value ? "1" : "0"; };
    return "id=" + std::to_string(status.vpnId) + " state=" + std::to_string(status.engineStatus) +
           " error=" + std::to_string(status.errorCode) + " server=" + field(status.server, sizeof(status.server)) +
           " port=" + std::to_string(ntohs(static_cast<uint16_t>(status.port))) +
           " user=" + field(status.userName, sizeof(status.userName)) + " owner=" + flag(status.owner) +
           " persistent=" + flag(status.persistent) + " sameuser=" + flag(status.owningUser) +
           " safelan=" + flag(status.safeLan) + " since=" + std::to_string(status.connectTime) +
           " totp=" + flag(status.totpRequired) + " name=" +
           vpncmgr::IVpnClientCtrl::decodeStatus(static_cast<vpncmgr::IVpnClientCtrl::Status::EngineStatus>(
               status.engineStatus));
}

} // namespace rpcclient
