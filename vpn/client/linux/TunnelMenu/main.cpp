// TunnelMenu: the VPN status in the panel's tray. One instance per session; it quits on the
// session-bus signal TunnelMenuShutdown. "--service-port N" reaches a service on another port.
#include "client/linux/TunnelMenu/menu_program.h"
#include "client/linux/TunnelPaneCore/bus_names.h"
#include "client/linux/TunnelQt/single_instance.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    application.setQuitOnLastWindowClosed(false);

    uint16_t servicePort = VpnClientControl::kServicePort;
    for (int index = 1; index < argc; ++index) {
        if (std::strcmp(argv[index], "--service-port") == 0 && index + 1 < argc) {
            char* end = nullptr;
            const long value = std::strtol(argv[++index], &end, 10);
            if (*end != '\0' || value <= 0 || value > 65535) {
                std::fprintf(stderr, "TunnelMenu: bad service port %s\n", argv[index]);
                return 2;
            }
            servicePort = static_cast<uint16_t>(value);
        } else {
            std::fprintf(stderr, "usage: TunnelMenu [--service-port N]\n");
            return 2;
        }
    }

    tunnelqt::SingleInstance instance(QString::fromUtf8(tunnelpane::kMenuBusName));
    if (!instance.acquire()) return 0;

    tunnelmenu::MenuProgram program(servicePort);
    program.start();
    return application.exec();
}
