/*
 * Wires the trust panel to desktop notifications: opened shows one carrying the panel's message,
 * closed closes it, and choosing it raises the panel. Each connection names the receiving member
 * as its context, so it ends with that member. The controller gets the queue and the panel, and
 * start only calls its awakeFromNib.
 */
#include "client/linux/TunnelWatch/tunnel_watch_app.h"

#include "client/linux/TunnelPaneCore/ui_text.h"

TunnelWatchApp::TunnelWatchApp(tunnelpane::AdminAuthorization& authorization, tunnelpane::AdminRunner& runner,
                               tunnelpane::UrlOpener& urlOpener, uint16_t servicePort)
    : notifications_(QStringLiteral("TunnelWatch")),
      watch_(queue_, panel_, authorization, runner, urlOpener, servicePort)
{
    QObject::connect(&panel_, &tunnelqt::QtTrustPanel::opened, &notifications_, [this](const QString& message) {
        notifications_.show(QString::fromUtf8(tunnelpane::uiText("Zanto Tarvel VPN Client")), message);
    });
    QObject::connect(&panel_, &tunnelqt::QtTrustPanel::closed, &notifications_,
                     [this] { notifications_.close(); });
    QObject::connect(&notifications_, &tunnelqt::DesktopNotifications::activated, &panel_,
                     [this] { panel_.raise(); });
}

void TunnelWatchApp::start()
{
    watch_.awakeFromNib();
}
