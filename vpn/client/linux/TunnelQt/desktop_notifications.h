// A desktop notification (org.freedesktop.Notifications) that stands in for taking the focus,
// which a background program cannot do: shown while a panel waits for the user, its default
// action brings the panel up, and it is closed with the panel. One notification at a time; a new
// one replaces the shown one. Calls never wait for the notification server.
#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>

namespace tunnelqt {

class DesktopNotifications : public QObject {
    Q_OBJECT
public:
    explicit DesktopNotifications(const QString& appName, QDBusConnection bus = QDBusConnection::sessionBus());
    ~DesktopNotifications() override;

    void show(const QString& summary, const QString& body);
    void close();

signals:
    // The user chose the notification (its default action).
    void activated();

private slots:
    void actionInvoked(uint id, const QString& action);
    void notificationClosed(uint id, uint reason);

private:
    void sendClose(uint id);

    QString appName_;
    QDBusConnection bus_;
    uint id_ = 0;            // the server's id of the shown notification, 0 when none
    bool pending_ = false;   // a Notify call awaits its id
    bool closeWanted_ = false;
};

} // namespace tunnelqt
