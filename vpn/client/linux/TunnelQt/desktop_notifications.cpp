/*
 * Talks to the notification server without waiting. show sends Notify and records the returned id
 * when the reply comes, close sends CloseNotification for that id, and the server's two signals
 * keep id_ in step. pending_ and closeWanted_ cover a close that comes before Notify has answered:
 * it is remembered and carried out once the id arrives.
 */
#include "client/linux/TunnelQt/desktop_notifications.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>

namespace tunnelqt {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
constexpr const char* kDefaultAction = "default";

} // namespace

DesktopNotifications::DesktopNotifications(const QString& appName, QDBusConnection bus)
    : appName_(appName), bus_(std::move(bus))
{
    // Subscribed from any sender on the service's path and interface; the slots filter by id.
    bus_.connect(kService, kPath, kInterface, "ActionInvoked", this, SLOT(actionInvoked(uint, QString)));
    bus_.connect(kService, kPath, kInterface, "NotificationClosed", this, SLOT(notificationClosed(uint, uint)));
}

DesktopNotifications::~DesktopNotifications()
{
    if (id_ != 0) sendClose(id_);
}

void DesktopNotifications::show(const QString& summary, const QString& body)
{
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, "Notify");
    // app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout (0: stays).
    call << appName_ << id_ << QString() << summary << body
         << QStringList{QString::fromLatin1(kDefaultAction), summary} << QVariantMap() << 0;
    // Set before sending, so a close() that arrives before the reply is deferred instead of
    // finding no id.
    pending_ = true;
    closeWanted_ = false;
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* finished) {
        finished->deleteLater();
        const QDBusPendingReply<uint> reply = *finished;
        pending_ = false;
        // A failed reply leaves id_ at 0, so a later close sends nothing.
        id_ = reply.isValid() ? reply.value() : 0;
        // Carries out the close that was asked for while the id was unknown.
        if (closeWanted_) close();
    });
}

void DesktopNotifications::close()
{
    if (pending_) {
        closeWanted_ = true;
        return;
    }
    closeWanted_ = false;
    if (id_ == 0) return;
    sendClose(id_);
    id_ = 0;
}

void DesktopNotifications::sendClose(uint id)
{
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, "CloseNotification");
    call << id;
    bus_.asyncCall(call);
}

void DesktopNotifications::actionInvoked(uint id, const QString& action)
{
    // Other programs' notifications raise the same signal, so only the default action on the
    // current id emits activated.
    if (id != 0 && id == id_ && action == QLatin1String(kDefaultAction)) emit activated();
}

void DesktopNotifications::notificationClosed(uint id, uint)
{
    // The server has closed it (expired or dismissed), so a later close() has nothing to send.
    if (id != 0 && id == id_) id_ = 0;
}

} // namespace tunnelqt
