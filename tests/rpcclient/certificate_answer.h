// How the command-line RPC client answers a certificate question (a status 2 of the connection
// it owns). Without a tool path it compares the server certificate's MD5 fingerprint with the
// one it was given. With one, it answers as the desktop programs do: the certificate question
// with a trust panel that "clicks" Continue only for that fingerprint, and for a persistent
// connection the record of the last connect handed to tunnelctl, run directly (the program
// runs as root; pkexec is the desktop programs' runner).
#pragma once

#include "client/linux/TunnelPaneCore/admin_authorization.h"
#include "client/linux/TunnelPaneCore/admin_runner.h"
#include "client/linux/TunnelPaneCore/certificate.h"
#include "client/linux/TunnelPaneCore/certificate_question.h"
#include "client/linux/TunnelPaneCore/trust_panel.h"
#include "client/linux/TunnelPaneCore/utils.h"
#include "client/linux/TunnelPaneCore/vpn_cfg.h"

#include <functional>
#include <memory>
#include <string>

class VpnClientControl_Wrapper;
class VpnStatus;

namespace rpcclient {

using LineSink = std::function<void(const std::string& line)>;

// Unlocked exactly when the program runs as root; nobody can be asked.
class RootAuthorization : public tunnelpane::AdminAuthorization {
public:
    bool isUnlocked() override;
    bool requestUnlock() override { return false; }
};

// Runs the tool directly and reports each run as "tunnelctl exit=N output=TEXT".
class ReportingRunner : public tunnelpane::AdminRunner {
public:
    ReportingRunner(const std::string& toolPath, LineSink say) : direct(toolPath), say(std::move(say)) {}
    tunnelpane::AdminRunResult run(const void* input, size_t length) override;

private:
    tunnelpane::DirectRunner direct;
    LineSink say;
};

class CertificateAnswer {
public:
    // fingerprint: "AA:BB:..." in any case, "" refuses every certificate; toolPath: tunnelctl,
    // "" for the fingerprint comparison alone.
    CertificateAnswer(VpnClientControl_Wrapper& control, std::string fingerprint, const std::string& toolPath,
                      LineSink say);
    ~CertificateAnswer();

    // The texts of the last connect, for the persistent record.
    void rememberConnection(const std::string& server, const std::string& username, const std::string& password);
    // Answers the question of a status 2. Writes "certificate id=N md5=FP accepted|refused
    // code=N" (fingerprint comparison) or "trust md5=FP continue|cancel" for the panel and the
    // tool's runs (desktop path).
    void answer(std::unique_ptr<VpnStatus> status);

private:
    bool matches(const std::string& md5) const;
    void answerByFingerprint(const VpnStatus& status);

    VpnClientControl_Wrapper& control;
    std::string fingerprint;
    LineSink say;
    UserConnection connection;

    // The desktop programs' parts, made only with a tool path.
    struct DesktopPath;
    std::unique_ptr<DesktopPath> desktop;
};

} // namespace rpcclient
