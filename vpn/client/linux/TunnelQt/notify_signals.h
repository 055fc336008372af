// The programs' broadcasts on the session bus: signals TunnelPanePrefCfgChanged and
// TunnelMenuShutdown, without arguments, on /com/zanto/vpn, interface com.zanto.vpn.Notify.
// A listener hears every program's signals, its own included.
#pragma once

#include <QDBusConnection>
#include <QObject>

namespace tunnelqt {

constexpr const char* kNotifyPath = "/com/zanto/vpn";
constexpr const char* kNotifyInterface = "com.zanto.vpn.Notify";
constexpr const char* kCfgChangedSignal = "TunnelPanePrefCfgChanged";
constexpr const char* kMenuShutdownSignal = "TunnelMenuShutdown";

class NotifySignals : public QObject {
    Q_OBJECT
public:
    explicit NotifySignals(QDBusConnection bus = QDBusConnection::sessionBus());

    // Starts hearing both signals; false when the bus refused.
    bool listen();
    // Sends one signal; false when it could not be sent.
    bool sendCfgChanged();
    bool sendMenuShutdown();

signals:
    void tunnelPanePrefCfgChanged();
    void tunnelMenuShutdown();

private slots:
    void heardCfgChanged();
    void heardMenuShutdown();

private:
    bool send(const char* name);

    QDBusConnection bus_;
};

} // namespace tunnelqt
