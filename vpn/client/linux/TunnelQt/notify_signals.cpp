/*
 * Sends and hears the two argument-less broadcasts. listen subscribes to both from any sender, and
 * each heard signal is re-emitted as the matching Qt signal.
 */
#include "client/linux/TunnelQt/notify_signals.h"

#include <QDBusMessage>

namespace tunnelqt {

NotifySignals::NotifySignals(QDBusConnection bus) : bus_(std::move(bus)) {}

bool NotifySignals::listen()
{
    // An empty service means any sender, this process included. Because of &&, a refused first
    // subscription skips the second.
    return bus_.connect(QString(), kNotifyPath, kNotifyInterface, kCfgChangedSignal, this,
                        SLOT(heardCfgChanged())) &&
           bus_.connect(QString(), kNotifyPath, kNotifyInterface, kMenuShutdownSignal, this,
                        SLOT(heardMenuShutdown()));
}

bool NotifySignals::sendCfgChanged()
{
    return send(kCfgChangedSignal);
}

bool NotifySignals::sendMenuShutdown()
{
    return send(kMenuShutdownSignal);
}

bool NotifySignals::send(const char* name)
{
    return bus_.send(QDBusMessage::createSignal(kNotifyPath, kNotifyInterface, name));
}

void NotifySignals::heardCfgChanged()
{
    emit tunnelPanePrefCfgChanged();
}

void NotifySignals::heardMenuShutdown()
{
    emit tunnelMenuShutdown();
}

} // namespace tunnelqt
