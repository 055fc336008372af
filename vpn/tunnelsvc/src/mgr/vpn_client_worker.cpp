#include "tunnelsvc/src/mgr/vpn_client_worker.h"

namespace vpncmgr {

int VpnClientWorker::notifyVCC(const char*, bool)
{
    return 1;
}

VpnClientWorker::~VpnClientWorker() = default;

} // namespace vpncmgr
