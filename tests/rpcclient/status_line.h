// The test RPC client's text form of a status record, and the record read back from the eleven
// rows of a getStatus answer.
#pragma once

#include "rpc_connection.h"

#include "tunnelsvc/src/mgr/ivpn_client_ctrl.h"

#include <string>

namespace rpcclient {

// "id=N state=N error=N server=S port=N user=U owner=0|1 persistent=0|1 sameuser=0|1
// safelan=0|1 since=N totp=0|1 name=TEXT", the port in host order.
std::string statusFields(const vpncmgr::IVpnClientCtrl::Status& status);
// The record of a getStatus answer (rows 0 to 10); the port goes back to network order.
vpncmgr::IVpnClientCtrl::Status statusFromRows(const Answer& answer);

} // namespace rpcclient
