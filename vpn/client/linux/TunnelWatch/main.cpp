// TunnelWatch: the agent that runs from login, one per session (it holds the session-bus name
// com.zanto.VPN.agent; a second start exits at once). "--service-port N" reaches a service on
// another port.
#include "client/linux/TunnelPaneCore/admin_authorization.h"
#include "client/linux/TunnelPaneCore/admin_runner.h"
#include "client/linux/TunnelPaneCore/bus_names.h"
#include "client/linux/TunnelPaneCore/trace.h"
#include "client/linux/TunnelPaneCore/url_opener.h"
#include "client/linux/TunnelQt/single_instance.h"
#include "client/linux/TunnelWatch/tunnel_watch_app.h"
#include "tunnelsvc/src/common/program_options.h"

#include <QApplication>

#include <csignal>

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    uint16_t servicePort = VpnClientControl::kServicePort;
    vpn::ProgramOptions options("TunnelWatch", "[--service-port N]",
                                "The Zanto Tarvel VPN Client agent, started at login: it answers certificate\n"
                                "questions when no window is open. One per session. Qt's own options are\n"
                                "taken too.\n"
                                "\n"
                                "  --service-port N  reach the service on port N (default 43434)\n");
    options.portOption("--service-port", servicePort);
    // --help and --version before Qt starts, so they need no display; the rest once Qt took its own.
    if (const auto status = options.parse(argc, argv, vpn::ProgramOptions::Others::Leave)) return *status;
    QApplication app(argc, argv);
    // The trust panel is its only window; closing it must not end the agent.
    app.setQuitOnLastWindowClosed(false);
    if (const auto status = options.parse(argc, argv)) return *status;

    tunnelqt::SingleInstance instance(QString::fromLatin1(tunnelpane::kAgentBusName));
    switch (instance.claim()) {
    case tunnelqt::SingleInstance::Claim::Held:
        break;
    case tunnelqt::SingleInstance::Claim::HeldByAnother:
        tunnelpane::trace("TunnelWatch(): %s is held by a running agent; exiting.", tunnelpane::kAgentBusName);
        return 0;
    case tunnelqt::SingleInstance::Claim::BusFailed:
        // Certificate questions still need an answer: the agent runs without the name.
        tunnelpane::trace("TunnelWatch(): %s; running without the bus name.", qPrintable(instance.failure()));
        break;
    }

    tunnelpane::PolkitAuthorization authorization;
    tunnelpane::PkexecRunner runner;
    tunnelpane::XdgUrlOpener urlOpener;
    TunnelWatchApp agent(authorization, runner, urlOpener, servicePort);
    agent.start();
    return app.exec();
}
