/*
 * Holds one session-bus name per program. claim first exports this object at the instance path,
 * then asks the bus for the name without queueing or replacement; held_ records success, and the
 * destructor uses it to give back both the path and the name. raiseRunning calls Raise on whoever
 * holds the name, and in the holder the exported Raise slot re-emits it as raiseRequested. claim
 * resets failure_ each time and fills it only when it returns BusFailed.
 */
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

SingleInstance::Claim SingleInstance::claim()
{
    if (held_) return Claim::Held;
    failure_.clear();
    // A bus that is disconnected, or that has no bus interface, gives BusFailed; the connection's
    // last error is appended only when it has a message.
    if (!bus_.isConnected() || bus_.interface() == nullptr) {
        const QString reason = bus_.lastError().message();
        failure_ = QStringLiteral("no D-Bus session bus");
        if (!reason.isEmpty()) failure_ += QStringLiteral(": ") + reason;
        return Claim::BusFailed;
    }
    // The path is taken only by another instance object of this very process.
    if (!bus_.registerObject(kInstancePath, this, QDBusConnection::ExportScriptableSlots))
        return Claim::HeldByAnother;
    // Without queueing, a refused request leaves no pending claim, so this object never gets the
    // name later when the holder quits.
    const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> reply = bus_.interface()->registerService(
        busName_, QDBusConnectionInterface::DontQueueService, QDBusConnectionInterface::DontAllowReplacement);
    held_ = reply.isValid() && reply.value() == QDBusConnectionInterface::ServiceRegistered;
    if (held_) return Claim::Held;
    // On refusal the path is freed again, so a later claim by this object can register it anew.
    bus_.unregisterObject(kInstancePath);
    if (!reply.isValid()) {
        failure_ = QStringLiteral("cannot ask the session bus for ") + busName_ + QStringLiteral(": ") +
                   reply.error().message();
        return Claim::BusFailed;
    }
    return Claim::HeldByAnother;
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
