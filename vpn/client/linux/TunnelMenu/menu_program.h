// The TunnelMenu program: the controller wired to the Qt roles, the tray icon (or, without a
// tray, the small window), the session-bus signals, and a desktop notification while the trust
// panel waits for the user.
#pragma once

#include "client/linux/TunnelMenu/qt_menu_roles.h"
#include "client/linux/TunnelMenu/tunnel_menu.h"
#include "client/linux/TunnelPaneCore/admin_authorization.h"
#include "client/linux/TunnelPaneCore/admin_runner.h"
#include "client/linux/TunnelPaneCore/program_launcher.h"
#include "client/linux/TunnelQt/desktop_notifications.h"
#include "client/linux/TunnelQt/notify_signals.h"
#include "client/linux/TunnelQt/qt_main_thread_queue.h"
#include "client/linux/TunnelQt/qt_trust_panel.h"

#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>

#include <memory>

namespace tunnelmenu {

class NoTrayWindow;

// TunnelPanePrefCfgChanged goes out as a session-bus signal.
class BusSignalPoster : public SignalPoster {
public:
    explicit BusSignalPoster(tunnelqt::NotifySignals& notifySignals) : signals_(notifySignals) {}
    void post(const std::string& name) override;

private:
    tunnelqt::NotifySignals& signals_;
};

class MenuProgram : public QObject {
    Q_OBJECT
public:
    explicit MenuProgram(uint16_t servicePort = VpnClientControl::kServicePort);
    ~MenuProgram() override;

    // Starts the controller and shows the tray icon, or the window when there is no tray.
    void start();

    NoTrayWindow* window() const { return window_.get(); }

private:
    void refreshWindow();

    QMenu qmenu_;
    QtMenu menu_{qmenu_};
    QSystemTrayIcon tray_;
    QtStatusItem statusItem_{tray_};
    QtPasswordSheet sheet_;
    QtApplication application_{sheet_};
    tunnelpane::SpawnLauncher launcher_;
    tunnelqt::NotifySignals notifySignals_;
    BusSignalPoster poster_{notifySignals_};
    tunnelqt::QtMainThreadQueue queue_;
    tunnelqt::QtTrustPanel trustPanel_;
    tunnelpane::PolkitAuthorization authorization_;
    tunnelpane::PkexecRunner runner_;
    tunnelqt::DesktopNotifications notifications_;
    std::unique_ptr<TunnelMenu> controller_;
    std::unique_ptr<NoTrayWindow> window_;
    uint16_t servicePort_;
};

} // namespace tunnelmenu
