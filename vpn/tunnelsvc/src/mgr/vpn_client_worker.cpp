/*
 * Base worker defaults: notifyVCC sends nothing and returns 1, and disconnectFor ignores the
 * caller and calls disconnect.
 */
#include "tunnelsvc/src/mgr/vpn_client_worker.h"

namespace vpncmgr {

int VpnClientWorker::notifyVCC(const char*, bool)
{
    return 1;
}

int VpnClientWorker::disconnectFor(const VpnClientCtrl*, uint32_t vpnId, bool persistent)
{
    return disconnect(vpnId, persistent);
}

VpnClientWorker::~VpnClientWorker() = default;

} // namespace vpncmgr
