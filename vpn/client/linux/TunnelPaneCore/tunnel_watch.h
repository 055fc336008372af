// The agent's controller: runs from login with one controller registered at the service, answers
// certificate questions for the user's own stored connections when no window is open, and opens
// the one-time-password page when a connection that needs it comes up. The front end supplies
// the roles (main-thread queue, trust panel, administrator rights, tunnelctl runner, URL opener).
#pragma once

#include "client/linux/TunnelPaneCore/vpn_client_control.h"

#include <cstdint>
#include <memory>

class Certificate;
class CertificateQuestion;
class UserConnection;
class Utils;
class VpnCfg_Wrapper;
namespace tunnelpane {
class AdminAuthorization;
class AdminRunner;
class MainThreadQueue;
class TrustPanel;
class UrlOpener;
} // namespace tunnelpane

class TunnelWatch : public VpnStatusOwner {
public:
    TunnelWatch(tunnelpane::MainThreadQueue& queue, tunnelpane::TrustPanel& trustPanel,
                tunnelpane::AdminAuthorization& authorizationView, tunnelpane::AdminRunner& runner,
                tunnelpane::UrlOpener& urlOpener, uint16_t servicePort = VpnClientControl::kServicePort);
    ~TunnelWatch() override;
    TunnelWatch(const TunnelWatch&) = delete;
    TunnelWatch& operator=(const TunnelWatch&) = delete;

    // Creates the shared objects, connects to the service and follows its current status.
    void awakeFromNib();
    void authorizationViewDidAuthorize();
    void authorizationViewDidDeauthorize();

    // On the main thread.
    void processVpnStatus(std::unique_ptr<VpnStatus> status) override;

    // The name of an engine status as the trace lines give it.
    static const char* statusName(uint32_t engineStatus);

private:
    void follow(const VpnStatus& status);
    std::unique_ptr<UserConnection> connectionOf(const VpnStatus& status);

    tunnelpane::MainThreadQueue& queue;
    tunnelpane::TrustPanel& trustPanel;
    tunnelpane::AdminAuthorization& authorizationView;
    tunnelpane::AdminRunner& runner;
    tunnelpane::UrlOpener& urlOpener;
    uint16_t servicePort;

    std::unique_ptr<Certificate> cert;
    std::unique_ptr<Utils> utils;
    std::unique_ptr<VpnCfg_Wrapper> vpnCfg;
    std::unique_ptr<VpnClientControl_Wrapper> vpnClientControl;
    std::unique_ptr<CertificateQuestion> question;
};
