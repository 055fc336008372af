// TunnelMenu: the VPN status in the panel's tray. One instance per session; it quits on the
// session-bus signal TunnelMenuShutdown. "--service-port N" reaches a service on another port.
#include "client/linux/TunnelMenu/menu_program.h"
#include "client/linux/TunnelPaneCore/bus_names.h"
#include "client/linux/TunnelQt/single_instance.h"
#include "tunnelsvc/src/common/program_options.h"

#include <QApplication>

#include <csignal>
#include <cstdio>

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    uint16_t servicePort = VpnClientControl::kServicePort;
    vpn::ProgramOptions options("TunnelMenu", "[--service-port N]",
                                "Shows the VPN status in the panel's tray, or in a small window where the\n"
                                "desktop has no tray. One per session; the session-bus signal\n"
                                "TunnelMenuShutdown ends it. Qt's own options are taken too.\n"
                                "\n"
                                "  --service-port N  reach the service on port N (default 43434)\n");
    options.portOption("--service-port", servicePort);
    // --help and --version before Qt starts, so they need no display; the rest once Qt took its own.
    if (const auto status = options.parse(argc, argv, vpn::ProgramOptions::Others::Leave)) return *status;
    QApplication application(argc, argv);
    application.setQuitOnLastWindowClosed(false);
    if (const auto status = options.parse(argc, argv)) return *status;

    tunnelqt::SingleInstance instance(QString::fromUtf8(tunnelpane::kMenuBusName));
    switch (instance.claim()) {
    case tunnelqt::SingleInstance::Claim::Held:
        break;
    case tunnelqt::SingleInstance::Claim::HeldByAnother:
        return 0;
    case tunnelqt::SingleInstance::Claim::BusFailed:
        std::fprintf(stderr, "TunnelMenu: %s\n", qPrintable(instance.failure()));
        return 1;
    }

    tunnelmenu::MenuProgram program(servicePort);
    program.start();
    return application.exec();
}
