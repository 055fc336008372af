// The agent program: the TunnelWatch controller with the Qt main-thread queue and trust panel.
// A background program cannot take the focus, so while its panel waits for the user a desktop
// notification with the reason text is shown; choosing it brings the panel up, and it closes
// with the panel.
#pragma once

#include "client/linux/TunnelPaneCore/tunnel_watch.h"
#include "client/linux/TunnelQt/desktop_notifications.h"
#include "client/linux/TunnelQt/qt_main_thread_queue.h"
#include "client/linux/TunnelQt/qt_trust_panel.h"

class TunnelWatchApp {
public:
    TunnelWatchApp(tunnelpane::AdminAuthorization& authorization, tunnelpane::AdminRunner& runner,
                   tunnelpane::UrlOpener& urlOpener, uint16_t servicePort = VpnClientControl::kServicePort);
    TunnelWatchApp(const TunnelWatchApp&) = delete;
    TunnelWatchApp& operator=(const TunnelWatchApp&) = delete;

    // Connects to the service and follows its status (awakeFromNib).
    void start();

    TunnelWatch& controller() { return watch_; }
    tunnelqt::QtTrustPanel& trustPanel() { return panel_; }
    tunnelpane::MainThreadQueue& queue() { return queue_; }

private:
    tunnelqt::QtMainThreadQueue queue_;
    tunnelqt::QtTrustPanel panel_;
    tunnelqt::DesktopNotifications notifications_;
    TunnelWatch watch_; // last: goes first, before the roles it uses
};
