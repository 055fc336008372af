/*
 * Answers a certificate question in one of two ways chosen at construction: a direct MD5
 * comparison sent back through the control bridge, or, given a tool path, the desktop
 * CertificateQuestion driven by a headless trust panel and a runner that reports each tool run.
 * Both paths decide through matches(), and each decision is written as one line through the say
 * sink.
 */
#include "certificate_answer.h"

#include "client/linux/TunnelPaneCore/vpn_client_control.h"
#include "client/linux/TunnelPaneCore/vpn_status.h"

#include <strings.h>
#include <unistd.h>

namespace rpcclient {

bool RootAuthorization::isUnlocked()
{
    return geteuid() == 0;
}

tunnelpane::AdminRunResult ReportingRunner::run(const void* input, size_t length)
{
    tunnelpane::AdminRunResult result = direct.run(input, length);
    // A run that never started is reported as exit=-1 instead of an exit status.
    say("tunnelctl exit=" + std::to_string(result.started ? result.exitStatus : -1) + " output=" + result.output);
    return result;
}

struct CertificateAnswer::DesktopPath {
    DesktopPath(CertificateAnswer& owner, const std::string& toolPath)
        : panel([&owner](const tunnelpane::TrustQuestion& question) {
              // An empty chain yields "-", which matches() always refuses, so the panel cancels.
              const std::string md5 = question.chain.empty() ? "-" : question.chain.front().md5Fingerprint;
              const bool proceed = owner.matches(md5);
              owner.say("trust md5=" + md5 + (proceed ? " continue" : " cancel"));
              return proceed;
          }),
          certificate(panel),
          runner(toolPath, owner.say),
          question(owner.control, configuration, certificate, utils, authorization, runner,
                   [&owner](const VpnStatus&) { return std::make_unique<UserConnection>(owner.connection); })
    {
    }

    tunnelpane::HeadlessTrustPanel panel;
    Certificate certificate;
    Utils utils;
    RootAuthorization authorization;
    ReportingRunner runner;
    VpnCfg_Wrapper configuration;
    // Declared last, so it is built after, and destroyed before, the parts it is handed references
    // to; the constructor's listing order does not change this.
    CertificateQuestion question;
};

CertificateAnswer::CertificateAnswer(VpnClientControl_Wrapper& control, std::string fingerprint,
                                     const std::string& toolPath, LineSink say)
    : control(control), fingerprint(std::move(fingerprint)), say(std::move(say))
{
    if (!toolPath.empty()) desktop = std::make_unique<DesktopPath>(*this, toolPath);
}

CertificateAnswer::~CertificateAnswer() = default;

void CertificateAnswer::rememberConnection(const std::string& server, const std::string& username,
                                           const std::string& password)
{
    connection.connection = server;
    connection.server = server;
    connection.username = username;
    connection.password = password;
    connection.persistent = true;
}

bool CertificateAnswer::matches(const std::string& md5) const
{
    // Comparison ignores case, so "ab:cd" matches "AB:CD"; an empty configured fingerprint or the
    // "-" placeholder never matches.
    return md5 != "-" && !fingerprint.empty() && strcasecmp(md5.c_str(), fingerprint.c_str()) == 0;
}

void CertificateAnswer::answer(std::unique_ptr<VpnStatus> status)
{
    if (desktop)
        desktop->question.processVpnStatus(std::move(status), {});
    else
        answerByFingerprint(*status);
}

void CertificateAnswer::answerByFingerprint(const VpnStatus& status)
{
    const std::string made = control.getFingerprint(status.vpnId);
    // An empty fingerprint from the control becomes "-" so the line has a value and matches()
    // refuses it, while acceptCertificate still gets an answer of 0.
    const std::string md5 = made.empty() ? std::string(1, '-') : made;
    const bool accept = matches(md5);
    const int32_t code = control.acceptCertificate(status.vpnId, accept ? 1 : 0);
    say("certificate id=" + std::to_string(status.vpnId) + " md5=" + md5 + (accept ? " accepted" : " refused") +
        " code=" + std::to_string(code));
}

} // namespace rpcclient
