// One instance per session: a program holds its session-bus name (com.zanto.VPN.agent,
// com.zanto.vpn.TunnelMenu, com.zanto.vpn.TunnelPane), asked for without queueing, so a second
// start does not get it and exits. The holder answers the method Raise (interface
// com.zanto.vpn.Instance at /com/zanto/vpn/Instance), with which a second TunnelPane has the
// running one bring its window to the front.
#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>

namespace tunnelqt {

constexpr const char* kInstancePath = "/com/zanto/vpn/Instance";
constexpr const char* kInstanceInterface = "com.zanto.vpn.Instance";

class SingleInstance : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.zanto.vpn.Instance")
public:
    explicit SingleInstance(const QString& busName, QDBusConnection bus = QDBusConnection::sessionBus());
    ~SingleInstance() override;

    enum class Claim { Held, HeldByAnother, BusFailed };
    // Asks for the name: Held when this process now holds it, HeldByAnother when another copy
    // does, BusFailed when there is no usable session bus (failure() says why).
    Claim claim();
    // True when this process now holds the name; false when another does or the bus fails.
    bool acquire() { return claim() == Claim::Held; }
    // Why the last claim found no usable bus.
    const QString& failure() const { return failure_; }
    // Asks the holder of the name to raise its window; true when it answered.
    bool raiseRunning();

public slots:
    Q_SCRIPTABLE void Raise();

signals:
    void raiseRequested();

private:
    QString busName_;
    QDBusConnection bus_;
    bool held_ = false;
    QString failure_;
};

} // namespace tunnelqt
