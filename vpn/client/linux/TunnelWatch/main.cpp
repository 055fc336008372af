// TunnelWatch: the agent that runs from login, one per session (it holds the session-bus name
// com.zanto.VPN.agent; a second start exits at once).
#include "client/linux/TunnelPaneCore/admin_authorization.h"
#include "client/linux/TunnelPaneCore/admin_runner.h"
#include "client/linux/TunnelPaneCore/bus_names.h"
#include "client/linux/TunnelPaneCore/trace.h"
#include "client/linux/TunnelPaneCore/url_opener.h"
#include "client/linux/TunnelQt/single_instance.h"
#include "client/linux/TunnelWatch/tunnel_watch_app.h"

#include <QApplication>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    // The trust panel is its only window; closing it must not end the agent.
    app.setQuitOnLastWindowClosed(false);

    tunnelqt::SingleInstance instance(QString::fromLatin1(tunnelpane::kAgentBusName));
    if (!instance.acquire()) {
        if (QDBusConnection::sessionBus().isConnected()) {
            tunnelpane::trace("TunnelWatch(): %s is held by a running agent; exiting.", tunnelpane::kAgentBusName);
            return 0;
        }
        tunnelpane::trace("TunnelWatch(): no session bus; running without the bus name.");
    }

    tunnelpane::PolkitAuthorization authorization;
    tunnelpane::PkexecRunner runner;
    tunnelpane::XdgUrlOpener urlOpener;
    TunnelWatchApp agent(authorization, runner, urlOpener);
    agent.start();
    return app.exec();
}
