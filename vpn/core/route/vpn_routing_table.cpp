/*
 * Maps a routing-table error type to the engine's route add or delete code and passes the
 * formatted line on to vlogErr.
 */
#include "core/route/vpn_routing_table.h"

#include "core/cmn/engine_log.h"
#include "core/cmn/error_codes.h"

namespace vpncore {

void VpnRoutingTable::logErr(ErrorType type, int error, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    vlogErr(type == kErrAdd ? kErrRouteAdd : kErrRouteDelete, error, fmt, args);
    va_end(args);
}

} // namespace vpncore
