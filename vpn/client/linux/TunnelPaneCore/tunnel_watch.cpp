/*
 * TunnelWatch takes status records from the service through VpnClientControl_Wrapper and hands
 * each one to CertificateQuestion, passing follow as the callback it gets back. Follow traces the
 * status fields and, for a connected status that asks for a one-time password, opens the page the
 * service names through the URL opener. CertificateQuestion finds the user's stored connection
 * through connectionOf, which reads VpnCfg_Wrapper. Nothing works until awakeFromNib has built the
 * owned objects: before that, processVpnStatus drops every record because question is still null.
 * The destructor releases the owned objects in a fixed order.
 */
#include "client/linux/TunnelPaneCore/tunnel_watch.h"

#include "client/linux/TunnelPaneCore/certificate.h"
#include "client/linux/TunnelPaneCore/certificate_question.h"
#include "client/linux/TunnelPaneCore/trace.h"
#include "client/linux/TunnelPaneCore/url_opener.h"
#include "client/linux/TunnelPaneCore/utils.h"
#include "client/linux/TunnelPaneCore/vpn_cfg.h"

#include <arpa/inet.h>

using tunnelpane::trace;

namespace {

// Index 3 in the statusName table, "Connected".
constexpr uint32_t kConnected = 3;

const char* yesNo(bool flag)
{
    return flag ? "YES" : "NO";
}

} // namespace

TunnelWatch::TunnelWatch(tunnelpane::MainThreadQueue& queue_, tunnelpane::TrustPanel& trustPanel_,
                         tunnelpane::AdminAuthorization& authorizationView_, tunnelpane::AdminRunner& runner_,
                         tunnelpane::UrlOpener& urlOpener_, uint16_t servicePort_)
    : queue(queue_),
      trustPanel(trustPanel_),
      authorizationView(authorizationView_),
      runner(runner_),
      urlOpener(urlOpener_),
      servicePort(servicePort_)
{
}

TunnelWatch::~TunnelWatch()
{
    trace("TunnelWatch(): dealloc");
    // Question was built from the control wrapper, the configuration, the certificate and the
    // utils, so it is released before any of them.
    question.reset();
    // The control wrapper goes first: no queued status reaches a half-released object.
    vpnClientControl.reset();
    vpnCfg.reset();
    utils.reset();
    cert.reset();
}

const char* TunnelWatch::statusName(uint32_t engineStatus)
{
    static const char* const names[] = {"Disconnected", "Connecting",    "Ssl",          "Connected",
                                        "Disconnecting", "Error", "ErrorReconnect", "RpcError"};
    return engineStatus < sizeof names / sizeof names[0] ? names[engineStatus] : "???";
}

void TunnelWatch::awakeFromNib()
{
    trace("TunnelWatch(): awakeFromNib");
    // The order matters: question comes last because its constructor takes the four objects made
    // before it, and the control wrapper needs this object and the queue.
    cert = std::make_unique<Certificate>(trustPanel);
    utils = std::make_unique<Utils>();
    vpnCfg = std::make_unique<VpnCfg_Wrapper>();
    vpnClientControl = std::make_unique<VpnClientControl_Wrapper>(this, &queue, servicePort);
    question = std::make_unique<CertificateQuestion>(*vpnClientControl, *vpnCfg, *cert, *utils, authorizationView,
                                                     runner,
                                                     [this](const VpnStatus& status) { return connectionOf(status); });
    question->setConnectionFirst(true);
    // The status found at start takes the same path as later ones, so a connection already up with
    // a one-time password pending opens the page at once.
    processVpnStatus(vpnClientControl->getVpnStatus());
}

void TunnelWatch::authorizationViewDidAuthorize()
{
    trace("TunnelWatch(): authorizationViewDidAuthorize()");
}

void TunnelWatch::authorizationViewDidDeauthorize()
{
    trace("TunnelWatch(): authorizationViewDidDeauthorize()");
}

void TunnelWatch::processVpnStatus(std::unique_ptr<VpnStatus> status)
{
    // A null record, or any record that arrives before awakeFromNib, is dropped without a trace
    // line.
    if (!status || !question) return;
    // The port is stored in network byte order, so follow swaps it back with ntohs before tracing
    // it.
    question->processVpnStatus(std::move(status), [this](const VpnStatus& s) { follow(s); });
}

void TunnelWatch::follow(const VpnStatus& status)
{
    trace("TunnelWatch(): processVpnStatus(): engineStatus=%s, vpnId=%d, server=%s, port=%d, username=%s, "
          "persistent=%s, owner=%s, owningUser=%s, safeLan=%s, cipher=%s, connectTime=%d, error=%d",
          statusName(status.engineStatus), static_cast<int>(status.vpnId), status.server,
          static_cast<int>(ntohs(static_cast<uint16_t>(status.port))), status.userName, yesNo(status.persistent),
          yesNo(status.owner), yesNo(status.owningUser), yesNo(status.safeLan), status.cipher,
          static_cast<int>(status.connectTime), static_cast<int>(status.errorCode));
    // Both conditions must hold. An empty URL from the service opens nothing, and openUrl refuses
    // anything that is not an absolute http or https URL.
    if (status.engineStatus == kConnected && status.totpRequired) {
        const std::string url = vpnClientControl->getTotpVerifyUrl();
        if (!url.empty()) urlOpener.openUrl(url);
    }
}

std::unique_ptr<UserConnection> TunnelWatch::connectionOf(const VpnStatus& status)
{
    // The stored connections are read again on every lookup. The result only goes to the trace,
    // and the lookup runs even when the read fails.
    trace("TunnelWatch(): readAllUserConnection(): %s", yesNo(vpnCfg->readAllUserConnection()));
    // The match is by server and user name. A negative index means the user has no such stored
    // connection, and the null return tells CertificateQuestion so.
    const int32_t index = vpnCfg->getIndexByServerAndUsername(status.server, status.userName);
    if (index < 0) {
        trace("TunnelWatch(): processVpnStatus(): ES_Sll signaled with invalid index ???");
        return nullptr;
    }
    return vpnCfg->getUserConnectionAtIndex(index);
}
