// The pane's session signals over the session bus: what the controller posts goes out as the
// bus signal of that name.
#pragma once

#include "client/linux/TunnelPane/pane_roles.h"
#include "client/linux/TunnelQt/notify_signals.h"

namespace tunnelpane::qt {

class BusSessionSignals : public SessionSignals {
public:
    explicit BusSessionSignals(tunnelqt::NotifySignals& bus) : bus_(bus) {}
    void postNotification(const std::string& name) override;

private:
    tunnelqt::NotifySignals& bus_;
};

} // namespace tunnelpane::qt
