// TunnelPane: the preference window as a program of its own. One per session: a second start
// has the running one raise its window and exits. The window's opening and closing play the
// host's calls to the controller.
#include "client/linux/TunnelPane/qt_pane_window.h"
#include "client/linux/TunnelPane/qt_session_signals.h"
#include "client/linux/TunnelPane/tunnel_pane_pref.h"
#include "client/linux/TunnelPaneCore/admin_authorization.h"
#include "client/linux/TunnelPaneCore/admin_runner.h"
#include "client/linux/TunnelPaneCore/bus_names.h"
#include "client/linux/TunnelPaneCore/program_launcher.h"
#include "client/linux/TunnelPaneCore/url_opener.h"
#include "client/linux/TunnelQt/dbus_bus_names.h"
#include "client/linux/TunnelQt/notify_signals.h"
#include "client/linux/TunnelQt/qt_main_thread_queue.h"
#include "client/linux/TunnelQt/qt_trust_panel.h"
#include "client/linux/TunnelQt/single_instance.h"

#include <QApplication>

#include <csignal>
#include <memory>

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    QApplication application(argc, argv);

    tunnelqt::SingleInstance instance(QString::fromLatin1(tunnelpane::kPaneBusName));
    if (!instance.acquire()) {
        instance.raiseRunning();
        return 0;
    }

    tunnelqt::QtMainThreadQueue queue;
    tunnelqt::QtTrustPanel trustPanel;
    tunnelpane::PolkitAuthorization polkit;
    tunnelpane::PkexecRunner runner;
    tunnelqt::DBusBusNames busNames;
    tunnelpane::SpawnLauncher launcher;
    tunnelqt::NotifySignals bus;
    bus.listen();
    tunnelpane::qt::BusSessionSignals sessionSignals(bus);
    tunnelpane::XdgUrlOpener urlOpener;
    tunnelpane::qt::PaneWindow window(polkit, urlOpener);

    tunnelpane::PaneServices services;
    services.queue = &queue;
    services.trustPanel = &trustPanel;
    services._authorizationView = &window.lockView();
    services.runner = &runner;
    services.busNames = &busNames;
    services.launcher = &launcher;
    services.sessionSignals = &sessionSignals;
    auto pref = std::make_unique<TunnelPanePref>(window.outlets(), services);
    window.attach(*pref);
    QObject::connect(&bus, &tunnelqt::NotifySignals::tunnelPanePrefCfgChanged, &window,
                     [&pref] { pref->cfgChanged(); });
    QObject::connect(&instance, &tunnelqt::SingleInstance::raiseRequested, &window, [&window] {
        window.show();
        window.raise();
        window.activateWindow();
    });

    tunnelpane::qt::openPane(window, *pref);
    const int code = application.exec();
    pref.reset(); // dealloc: the service connection closes
    return code;
}
