// For Qt tests inside desktop_session.py: the calls that the session's notification server and
// status-notifier watcher received, as they announce them on the bus, and a way to wait for them
// without polling.
#pragma once

#include <QDBusConnection>
#include <QJsonArray>
#include <QList>
#include <QObject>
#include <QString>

namespace tunnelqt::test {

class SessionCalls : public QObject {
    Q_OBJECT
public:
    struct Call {
        QString method; // "Notify", "CloseNotification", "RegisterStatusNotifierItem", ...
        QJsonArray args;
        QString sender; // the caller's unique bus name
        uint id = 0;    // Notify: the id the server gave
    };

    // Starts listening; calls made before are not seen.
    explicit SessionCalls(QDBusConnection bus = QDBusConnection::sessionBus());

    // The calls heard so far, all or those of one method.
    QList<Call> calls(const QString& method = QString()) const;
    // Runs the event loop until count calls of the method were heard; false after timeoutMs.
    bool waitFor(const QString& method, int count = 1, int timeoutMs = 10000);
    // Has the notification server send ActionInvoked(id, "default").
    bool invokeDefault(uint id);

signals:
    void heard();

private slots:
    void recorded(const QString& method, const QString& line);

private:
    QDBusConnection bus_;
    QList<Call> calls_;
};

} // namespace tunnelqt::test
