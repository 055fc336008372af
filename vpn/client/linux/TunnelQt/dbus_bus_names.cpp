/*
 * Asks the bus daemon whether the name is registered; an unconnected bus, a missing interface or
 * an invalid reply all give false.
 */
#include "client/linux/TunnelQt/dbus_bus_names.h"

#include <QDBusConnectionInterface>
#include <QDBusReply>

namespace tunnelqt {

bool DBusBusNames::nameHasOwner(const std::string& name)
{
    if (!bus_.isConnected() || bus_.interface() == nullptr) return false;
    const QDBusReply<bool> reply = bus_.interface()->isServiceRegistered(QString::fromStdString(name));
    return reply.isValid() && reply.value();
}

} // namespace tunnelqt
