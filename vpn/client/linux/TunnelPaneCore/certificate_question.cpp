/*
 * Answers the service's certificate questions. For each status whose engine status is 2, it
 * evaluates the server's chain through Certificate and tells the control whether to accept it. For
 * a persistent connection it also stores the certificate's fingerprint and the connection's
 * details through an administrator run of tunnelctl. Statuses that arrive while the trust panel's
 * modal run is on the stack are queued, then handled in order once that run has unwound.
 */
#include "client/linux/TunnelPaneCore/certificate_question.h"

#include "client/linux/TunnelPaneCore/certificate.h"
#include "client/linux/TunnelPaneCore/trace.h"
#include "client/linux/TunnelPaneCore/utils.h"
#include "client/linux/TunnelPaneCore/vpn_cfg.h"
#include "client/linux/TunnelPaneCore/vpn_client_control.h"
#include "client/linux/TunnelPaneCore/vpn_status.h"
#include "tunnelctl/persistent_record.h"

#include <cstring>

namespace {

constexpr uint32_t kCheckingCertificate = 2;

} // namespace

CertificateQuestion::CertificateQuestion(VpnClientControl_Wrapper& control_, VpnCfg_Wrapper& configuration_,
                                         Certificate& certificate_, Utils& utils_,
                                         tunnelpane::AdminAuthorization& authorization_,
                                         tunnelpane::AdminRunner& runner_, ConnectionSource connectionSource_)
    : control(control_),
      configuration(configuration_),
      certificate(certificate_),
      utils(utils_),
      authorization(authorization_),
      runner(runner_),
      connectionSource(std::move(connectionSource_))
{
}

void CertificateQuestion::processVpnStatus(std::unique_ptr<VpnStatus> status, const StatusStep& programStep)
{
    if (!status) return;
    // A new status ends any open panel. If that panel's run is on the stack below this call,
    // trustPanelOpen is still true, and the status waits until the outer call resumes.
    certificate.closeTrustPanelIfOpened();
    if (certificate.trustPanelOpen()) {
        // Inside the panel's modal run: the run unwinds first and denies its question.
        waiting.push_back(std::move(status));
        return;
    }
    if (programStep) programStep(*status);
    if (status->engineStatus == kCheckingCertificate) answer(*status);

    while (!waiting.empty()) {
        std::unique_ptr<VpnStatus> next = std::move(waiting.front());
        waiting.pop_front();
        // Recursion puts each queued status through the same panel check. Statuses that arrive
        // while a queued one is being answered join the queue behind it.
        processVpnStatus(std::move(next), programStep);
    }
}

void CertificateQuestion::answer(const VpnStatus& status)
{
    const bool allow = decide(status);
    control.acceptCertificate(status.vpnId, allow ? 1 : 0);
}

bool CertificateQuestion::decide(const VpnStatus& status)
{
    std::unique_ptr<UserConnection> connection;
    // With connectionFirst set, a status without a known connection is refused before the
    // certificate is fetched or the user is asked.
    if (connectionFirst) {
        connection = connectionSource ? connectionSource(status) : nullptr;
        if (!connection) return false;
    }
    std::vector<CertHolder*> holders;
    // The holders are released on every path after getX509, including when it reports -1.
    if (control.getX509(status.vpnId, holders) == -1) {
        control.freeX509(holders);
        return false;
    }
    const bool accepted = certificate.evaluateData(holders, status.owner, status.server);
    control.freeX509(holders);
    if (!accepted) return false;
    if (!status.persistent) return true;
    if (!connection && connectionSource) connection = connectionSource(status);
    return pinPersistent(status, std::move(connection));
}

bool CertificateQuestion::pinPersistent(const VpnStatus& status, std::unique_ptr<UserConnection> connection)
{
    if (!connection) return false;
    const std::string fingerprint = control.getFingerprint(status.vpnId);
    if (fingerprint.empty()) return false;

    tunnelctl::PersistentTexts texts;
    texts.description = connection->connection;
    texts.server = connection->server;
    texts.username = connection->username;
    texts.password = connection->password;
    texts.fingerprint = fingerprint;
    texts.active = true;
    persistentConnectionParameters record;
    tunnelctl::buildRecord(record, texts);
    // The password's copy in texts is zeroed once it is in the record. The record itself is wiped
    // after the save attempt, whether or not authorisation succeeded.
    explicit_bzero(texts.password.data(), texts.password.size());

    bool saved = false;
    if (utils.authorize(authorization)) saved = configuration.savePersistentConnection(runner, &record, sizeof record);
    tunnelctl::wipeRecord(record);
    return saved;
}
