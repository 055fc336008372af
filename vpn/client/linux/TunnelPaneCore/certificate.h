// Deciding whether to trust a VPN server's certificate chain: the system's verification for the
// server's host name (OpenSSL against the system store, as the service checks it), and, when
// the user may overrule it, the trust panel. One Certificate per program; at most one panel is
// open at a time.
#pragma once

#include "tunnelsvc/src/common/cert_vector.h"

#include <string>
#include <vector>

class CertHolder;
namespace tunnelpane {
class TrustPanel;
}

// What the evaluation of a chain can give, by the numbers the trust results carry.
enum TrustResult : int {
    kTrustResultInvalid = 0,
    kTrustResultProceed = 1,
    kTrustResultConfirm = 2,
    kTrustResultDeny = 3,
    kTrustResultUnspecified = 4,            // verified
    kTrustResultRecoverableTrustFailure = 5, // the user may overrule it
    kTrustResultFatalTrustFailure = 6,
    kTrustResultOtherError = 7,              // nothing to evaluate
};

// How a chain is checked: for a TLS server of this host name.
struct TrustPolicy {
    std::string hostName;
};

// A chain under evaluation: the certificates that parsed, the policy and the outcome.
class TrustObject {
public:
    TrustObject() = default;
    ~TrustObject();
    TrustObject(const TrustObject&) = delete;
    TrustObject& operator=(const TrustObject&) = delete;

    vpn::CertVector chain;
    TrustPolicy policy;
    int result = kTrustResultInvalid;
    int verifyError = 0; // OpenSSL's reason when not verified
};

class Certificate {
public:
    // The policy findPolicy knows: a TLS server.
    static constexpr const char* kSslServerPolicy = "sslServer";

    explicit Certificate(tunnelpane::TrustPanel& panel);
    ~Certificate();
    Certificate(const Certificate&) = delete;
    Certificate& operator=(const Certificate&) = delete;

    // True and the policy when the kind is known.
    bool findPolicy(const std::string& kind, TrustPolicy& policy);
    // Parses the holders (DER; a holder that does not parse is skipped with a log line) and
    // verifies them; the result, 7 when nothing parsed.
    int evaluateCertificate(const std::vector<CertHolder*>& holders, const TrustPolicy& policy, TrustObject& trust);
    // Asks the user; true for Continue. The formats hold "%@" where the host name goes.
    bool showCertificateTrustPanel(TrustObject& trust, const std::string& explanationFormat,
                                   const std::string& reasonFormat, const std::string& hostName);
    // True when the chain may be used for the host: verified, or the user allowed it.
    bool evaluateData(const std::vector<CertHolder*>& holders, bool owner, const std::string& hostName);
    // Ends an open panel with a negative answer.
    void closeTrustPanelIfOpened();

    // Whether a panel is running now.
    bool trustPanelOpen() const { return trust_panel != nullptr; }

    static const char* trustResultName(int result);
    // The trust result a verification outcome of verifyCertChain gives.
    static int trustResultOf(int verifyError);

private:
    tunnelpane::TrustPanel& panel;
    tunnelpane::TrustPanel* trust_panel = nullptr; // set only during a modal run
};
