/*
 * Test helper that records calls reported by a recorder on the session bus. Each Recorded signal's
 * JSON line becomes a Call. waitFor runs a local event loop until enough calls of a method arrive
 * or time runs out, and invokeDefault asks the test notification service to fire a default action.
 */
#include "client/linux/TunnelQt/session_calls.h"

#include <QDBusMessage>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

namespace tunnelqt::test {

SessionCalls::SessionCalls(QDBusConnection bus) : bus_(std::move(bus))
{
    // Subscribed from any sender and path.
    bus_.connect(QString(), QString(), "com.zanto.test.Recorder", "Recorded", this,
                 SLOT(recorded(QString, QString)));
}

QList<SessionCalls::Call> SessionCalls::calls(const QString& method) const
{
    QList<Call> found;
    // An empty method matches every call.
    for (const Call& call : calls_)
        if (method.isEmpty() || call.method == method) found.append(call);
    return found;
}

bool SessionCalls::waitFor(const QString& method, int count, int timeoutMs)
{
    // Enough calls already: returns without running a loop.
    if (calls(method).size() >= count) return true;
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    connect(this, &SessionCalls::heard, &loop, [&] {
        // Rechecked on every heard signal, whatever method it recorded.
        if (calls(method).size() >= count) loop.quit();
    });
    deadline.start(timeoutMs);
    loop.exec();
    // Checked again after the loop, so the result is the same whether the count or the deadline
    // ended it.
    return calls(method).size() >= count;
}

bool SessionCalls::invokeDefault(uint id)
{
    QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.Notifications",
                                                       "/org/freedesktop/Notifications",
                                                       "com.zanto.test.Notifications", "InvokeDefault");
    call << id;
    // A blocking call; an error or timeout reply gives false.
    return bus_.call(call).type() == QDBusMessage::ReplyMessage;
}

void SessionCalls::recorded(const QString& method, const QString& line)
{
    // A malformed line gives an empty object, so the call is still recorded with empty args, an
    // empty sender and id 0.
    const QJsonObject object = QJsonDocument::fromJson(line.toUtf8()).object();
    calls_.append({method, object.value("args").toArray(), object.value("sender").toString(),
                   static_cast<uint>(object.value("id").toInteger())});
    emit heard();
}

} // namespace tunnelqt::test
