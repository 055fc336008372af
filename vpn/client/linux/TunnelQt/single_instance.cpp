#include "client/linux/TunnelQt/single_instance.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>

namespace tunnelqt {

SingleInstance::SingleInstance(const QString& busName, QDBusConnection bus)
    : busName_(busName), bus_(std::move(bus))
{
}

SingleInstance::~SingleInstance()
{
    if (!held_) return;
    bus_.unregisterObject(kInstancePath);
    bus_.interface()->unregisterService(busName_);
}

bool SingleInstance::acquire()
{
    if (held_) return true;
    if (!bus_.isConnected() || bus_.interface() == nullptr) return false;
    if (!bus_.registerObject(kInstancePath, this, QDBusConnection::ExportScriptableSlots)) return false;
    const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> reply = bus_.interface()->registerService(
        busName_, QDBusConnectionInterface::DontQueueService, QDBusConnectionInterface::DontAllowReplacement);
    held_ = reply.isValid() && reply.value() == QDBusConnectionInterface::ServiceRegistered;
    if (!held_) bus_.unregisterObject(kInstancePath);
    return held_;
}

bool SingleInstance::raiseRunning()
{
    const QDBusMessage call = QDBusMessage::createMethodCall(busName_, kInstancePath, kInstanceInterface, "Raise");
    // The event loop runs meanwhile, so a holder in this very process can answer too.
    return bus_.call(call, QDBus::BlockWithGui, 5000).type() == QDBusMessage::ReplyMessage;
}

void SingleInstance::Raise()
{
    emit raiseRequested();
}

} // namespace tunnelqt
