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
#include "tunnelsvc/src/common/program_options.h"

#include <QApplication>

#include <csignal>
#include <cstdio>
#include <memory>

int main(int argc, char** argv)
{
    // With SIGPIPE ignored, a write to a closed pipe or socket fails with an error instead of
    // ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    vpn::ProgramOptions options("TunnelPane", "",
                                "Opens the Zanto Tarvel VPN Client window, in which a user keeps connections,\n"
                                "connects and watches the status. One per session: starting it again brings\n"
                                "the open window to the front. Qt's own options are taken too.\n");
    // --help and --version before Qt starts, so they need no display; the rest once Qt took its own.
    if (const auto status = options.parse(argc, argv, vpn::ProgramOptions::Others::Leave)) return *status;
    QApplication application(argc, argv);
    if (const auto status = options.parse(argc, argv)) return *status;

    tunnelqt::SingleInstance instance(QString::fromLatin1(tunnelpane::kPaneBusName));
    // Only the holder of the bus name goes on. A second start asks the running one to raise its
    // window and exits with 0, and a bus failure prints the reason and exits with 1.
    switch (instance.claim()) {
    case tunnelqt::SingleInstance::Claim::Held:
        break;
    case tunnelqt::SingleInstance::Claim::HeldByAnother:
        instance.raiseRunning();
        return 0;
    case tunnelqt::SingleInstance::Claim::BusFailed:
        std::fprintf(stderr, "TunnelPane: %s\n", qPrintable(instance.failure()));
        return 1;
    }

    // These services are locals of main built before the controller, and PaneServices and the
    // window keep only pointers to them, so they must outlive pref.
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
    // The lock view comes from the window, so the controller and the window work with the same
    // lock.
    services._authorizationView = &window.lockView();
    services.runner = &runner;
    services.busNames = &busNames;
    services.launcher = &launcher;
    services.sessionSignals = &sessionSignals;
    // The controller is built from the window's outlets and then attached, so the window's user
    // actions reach it.
    auto pref = std::make_unique<TunnelPanePref>(window.outlets(), services);
    window.attach(*pref);
    // The lambda captures the unique_ptr by reference; it can run only inside the event loop,
    // before pref is reset.
    QObject::connect(&bus, &tunnelqt::NotifySignals::tunnelPanePrefCfgChanged, &window,
                     [&pref] { pref->cfgChanged(); });
    // This runs in the first instance when a later start calls raiseRunning.
    QObject::connect(&instance, &tunnelqt::SingleInstance::raiseRequested, &window, [&window] {
        window.show();
        window.raise();
        window.activateWindow();
    });

    // openPane plays the host opening the pane, and exec then runs the event loop until the
    // application quits.
    tunnelpane::qt::openPane(window, *pref);
    const int code = application.exec();
    pref.reset(); // dealloc: the service connection closes
    return code;
}
