// The command-line RPC client's text form of a status as the control bridge hands it over.
#pragma once

#include <string>

class VpnStatus;

namespace rpcclient {

// "id=N state=N error=N server=S port=N user=U owner=0|1 persistent=0|1 sameuser=0|1
// safelan=0|1 since=N totp=0|1 name=TEXT", the port in host order.
std::string statusFields(const VpnStatus& status);

} // namespace rpcclient
