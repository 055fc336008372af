/*
 * Turns a status into its display name, routes the allocation of controllers through the global
 * operator new and operator delete, and defines the interface's virtual destructor out of line.
 */
#include "tunnelsvc/src/mgr/ivpn_client_ctrl.h"

#include <new>

namespace vpncmgr {

const char* IVpnClientCtrl::decodeStatus(Status::EngineStatus status)
{
    static const char* const names[] = {
        "disconnected",
        "connecting",
        "checking certificate",
        "connected",
        "disconnecting",
        "error",
        "error - reconnect",
        "lost connection with VPN Client Service",
    };
    // The table follows the enum's order, so index 7 is the RPC error's text; any value past the
    // table's end gets "unknown".
    const auto index = static_cast<uint32_t>(status);
    return index < std::size(names) ? names[index] : "unknown";
}

void* IVpnClientCtrl::operator new(std::size_t size)
{
    return ::operator new(size);
}

void IVpnClientCtrl::operator delete(void* p) noexcept
{
    ::operator delete(p);
}

IVpnClientCtrl::~IVpnClientCtrl() = default;

} // namespace vpncmgr
