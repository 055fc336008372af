// The engine's routing table of connections; its failures become engine error lines with
// code 7517 (adding a route) or 7518 (deleting one). Owned by the engine's connection list.
#pragma once

#include "core/route/routing_table.h"

namespace vpncore {

class Connection;

class VpnRoutingTable : public iph::RoutingTable<Connection*> {
public:
    using iph::RoutingTable<Connection*>::RoutingTable;

    void logErr(ErrorType type, int error, const char* fmt, ...) override
        __attribute__((format(printf, 4, 5)));
};

} // namespace vpncore
