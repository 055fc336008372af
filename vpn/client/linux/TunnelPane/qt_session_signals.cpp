/*
 * Maps posted notification names to bus signals: menu-shutdown and configuration-changed each send
 * their signal, and any other name, or a failed send, is only traced.
 */
#include "client/linux/TunnelPane/qt_session_signals.h"

#include "client/linux/TunnelPaneCore/trace.h"

namespace tunnelpane::qt {

void BusSessionSignals::postNotification(const std::string& name)
{
    bool sent = false;
    if (name == tunnelqt::kMenuShutdownSignal)
        sent = bus_.sendMenuShutdown();
    else if (name == tunnelqt::kCfgChangedSignal)
        sent = bus_.sendCfgChanged();
    if (!sent) trace("TunnelPane(): Couldn't send the session signal %s.", name.c_str());
}

} // namespace tunnelpane::qt
