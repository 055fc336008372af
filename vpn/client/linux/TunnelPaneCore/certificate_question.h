// The certificate question as each program answers it in its status handling: a status 2 asks
// whether the server's chain may be used; the answer goes back with acceptCertificate. For the
// persistent connection an accepted certificate is also pinned through tunnelctl with
// administrator rights.
//
// Statuses that arrive while the trust panel runs (the main thread keeps dispatching during the
// modal run) close the panel, which answers the open question with one deny, and are handled
// after the run: no second panel opens inside the first.
#pragma once

#include <deque>
#include <functional>
#include <memory>

class Certificate;
class UserConnection;
class Utils;
class VpnCfg_Wrapper;
class VpnClientControl_Wrapper;
class VpnStatus;
namespace tunnelpane {
class AdminAuthorization;
class AdminRunner;
} // namespace tunnelpane

class CertificateQuestion {
public:
    // The program's user connection for a status (for the persistent pin); null when none.
    using ConnectionSource = std::function<std::unique_ptr<UserConnection>(const VpnStatus& status)>;
    // The program's own handling of a status (what it shows); runs before the question.
    using StatusStep = std::function<void(const VpnStatus& status)>;

    CertificateQuestion(VpnClientControl_Wrapper& control, VpnCfg_Wrapper& configuration, Certificate& certificate,
                        Utils& utils, tunnelpane::AdminAuthorization& authorization, tunnelpane::AdminRunner& runner,
                        ConnectionSource connectionSource);

    // Handles one status: closes an open panel first; during a modal run the status waits
    // until the run ends, then it and every status that waited are handled in order.
    void processVpnStatus(std::unique_ptr<VpnStatus> status, const StatusStep& programStep);

    // Answers the question of a status 2: acceptCertificate with 1 or 0.
    void answer(const VpnStatus& status);

    // Looks the user connection up before the chain is fetched, for every question, and denies
    // at once when there is none (the agent answers only for the user's own connections).
    void setConnectionFirst(bool first) { connectionFirst = first; }

private:
    bool decide(const VpnStatus& status);
    bool pinPersistent(const VpnStatus& status, std::unique_ptr<UserConnection> connection);

    VpnClientControl_Wrapper& control;
    VpnCfg_Wrapper& configuration;
    Certificate& certificate;
    Utils& utils;
    tunnelpane::AdminAuthorization& authorization;
    tunnelpane::AdminRunner& runner;
    ConnectionSource connectionSource;
    std::deque<std::unique_ptr<VpnStatus>> waiting;
    bool connectionFirst = false;
};
