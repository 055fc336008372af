// isRunning: for the Qt programs: whether a name has an owner on the session bus.
#pragma once

#include "client/linux/TunnelPaneCore/bus_names.h"

#include <QDBusConnection>

namespace tunnelqt {

class DBusBusNames : public tunnelpane::BusNames {
public:
    explicit DBusBusNames(QDBusConnection bus = QDBusConnection::sessionBus()) : bus_(std::move(bus)) {}
    // NameHasOwner; false when the bus cannot be asked.
    bool nameHasOwner(const std::string& name) override;

private:
    QDBusConnection bus_;
};

} // namespace tunnelqt
