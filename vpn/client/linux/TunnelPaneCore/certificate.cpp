/*
 * Turns the DER certificates from a holder list into OpenSSL X509 objects and verifies them with
 * verifyCertChain for the server's host name. It then maps OpenSSL's verification error onto the
 * trust-result numbers. evaluateData is the entry point: a verified chain is accepted at once, a
 * recoverable failure goes to the user through the trust panel, and anything else is refused.
 * While the panel runs modally, trust_panel points at it so closeTrustPanelIfOpened can abort it;
 * it is cleared when runModal returns.
 */
#include "client/linux/TunnelPaneCore/certificate.h"

#include "client/linux/TunnelPaneCore/trace.h"
#include "client/linux/TunnelPaneCore/trust_panel.h"
#include "client/linux/TunnelPaneCore/ui_text.h"
#include "client/linux/TunnelPaneCore/vpn_client_control.h"
#include "tunnelsvc/src/common/cert_validity.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <fstream>

namespace {

constexpr const char* kExplanation =
    "You are trying to establish secure connection to the Zanto VPN Server at \"%@\". However, the identity of the "
    "server cannot be verified.\nWould you like to connect to the Zanto VPN Server anyway?";
constexpr const char* kReason = "Zanto Tarvel VPN Client can't verify the identity of \"%@\".";

// The format with its first "%@" replaced by the host name (never used as a printf format).
std::string withHost(const std::string& format, const std::string& host)
{
    std::string text = format;
    const size_t at = text.find("%@");
    // Only the first %@ is replaced, and a format without one comes back unchanged. For example,
    // at "%@" with host h1 gives at "h1".
    if (at != std::string::npos) text.replace(at, 2, host);
    return text;
}

std::string operatingSystemVersion()
{
    std::ifstream in("/etc/os-release");
    for (std::string line; std::getline(in, line);) {
        // rfind from position 0 can only match at the start, so this is a prefix test. 12 is the
        // length of PRETTY_NAME=.
        if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
        std::string value = line.substr(12);
        // Surrounding double quotes are stripped, so PRETTY_NAME="Foo 1" gives Foo 1. With no such
        // line, Linux is returned.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        return value;
    }
    return "Linux";
}

std::string nameText(const X509_NAME* name)
{
    BIO* bio = BIO_new(BIO_s_mem());
    if (!bio) return {};
    // XN_FLAG_ONELINE without ASN1_STRFLGS_ESC_MSB prints the name on one line and leaves bytes
    // above 0x7F unescaped, so UTF-8 names stay readable.
    X509_NAME_print_ex(bio, name, 0, XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    // The memory BIO's buffer is not NUL-terminated, so the length bounds the copy. The text is
    // copied before BIO_free releases that buffer.
    std::string text(data ? data : "", length > 0 ? static_cast<size_t>(length) : 0);
    BIO_free(bio);
    return text;
}

std::string timeText(const ASN1_TIME* time)
{
    BIO* bio = BIO_new(BIO_s_mem());
    if (!bio) return {};
    ASN1_TIME_print(bio, time);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    std::string text(data ? data : "", length > 0 ? static_cast<size_t>(length) : 0);
    BIO_free(bio);
    return text;
}

std::string fingerprint(X509* cert, const EVP_MD* digest)
{
    unsigned char bytes[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest(cert, digest, bytes, &length) != 1) return {};
    static const char hex[] = "0123456789ABCDEF";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        if (i) text += ':';
        // Each digest byte becomes two upper-case hex digits joined by colons, so bytes 0x0A 0xFF
        // give 0A:FF. A SHA-256 digest gives 32 pairs.
        text += hex[bytes[i] >> 4];
        text += hex[bytes[i] & 15];
    }
    return text;
}

tunnelpane::CertificateSummary summary(X509* cert)
{
    tunnelpane::CertificateSummary s;
    s.subject = nameText(X509_get_subject_name(cert));
    s.issuer = nameText(X509_get_issuer_name(cert));
    s.notBefore = timeText(X509_get0_notBefore(cert));
    s.notAfter = timeText(X509_get0_notAfter(cert));
    s.sha256Fingerprint = fingerprint(cert, EVP_sha256());
    s.md5Fingerprint = fingerprint(cert, EVP_md5());
    return s;
}

} // namespace

TrustObject::~TrustObject()
{
    // The chain owns each X509 that evaluateCertificate pushed, and copying is deleted, so each
    // certificate is freed exactly once.
    for (X509* cert : chain)
        X509_free(cert);
}

Certificate::Certificate(tunnelpane::TrustPanel& trustPanel) : panel(trustPanel)
{
    tunnelpane::trace("Certificate(): init()");
}

Certificate::~Certificate()
{
    tunnelpane::trace("Certificate(): dealloc()");
}

bool Certificate::findPolicy(const std::string& kind, TrustPolicy& policy)
{
    if (kind != kSslServerPolicy) return false;
    // Only the TLS server kind is known. The policy comes back empty, and evaluateData fills in
    // the host name.
    policy = TrustPolicy{};
    return true;
}

int Certificate::trustResultOf(int verifyError)
{
    // X509_V_OK becomes Unspecified, which evaluateData accepts. The listed codes become the
    // recoverable failure the user may overrule, and -1 becomes OtherError. Every other code is
    // fatal, so an unlisted error is never put to the user.
    switch (verifyError) {
    case X509_V_OK:
        return kTrustResultUnspecified;
    // What a user can judge: an issuer nobody vouches for, the validity dates, the name.
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
        return kTrustResultRecoverableTrustFailure;
    case -1:
        return kTrustResultOtherError;
    default:
        return kTrustResultFatalTrustFailure;
    }
}

const char* Certificate::trustResultName(int result)
{
    switch (result) {
    case kTrustResultInvalid: return "kSecTrustResultInvalid";
    case kTrustResultProceed: return "kSecTrustResultProceed";
    case kTrustResultConfirm: return "kSecTrustResultConfirm";
    case kTrustResultDeny: return "kSecTrustResultDeny";
    case kTrustResultUnspecified: return "kSecTrustResultUnspecified";
    case kTrustResultRecoverableTrustFailure: return "kSecTrustResultRecoverableTrustFailure";
    case kTrustResultFatalTrustFailure: return "kSecTrustResultFatalTrustFailure";
    case kTrustResultOtherError: return "kSecTrustResultOtherError";
    default: return "???";
    }
}

int Certificate::evaluateCertificate(const std::vector<CertHolder*>& holders, const TrustPolicy& policy,
                                     TrustObject& trust)
{
    for (size_t i = 0; i < holders.size(); ++i) {
        unsigned char* der = nullptr;
        uint32_t length = 0;
        // A null holder leaves der null and is skipped just like one that fails to parse.
        if (holders[i]) holders[i]->get(&der, &length);
        const unsigned char* cursor = der;
        // d2i_X509 advances cursor past the bytes it consumed, and the next check compares that
        // position with the holder's end.
        X509* cert = der ? d2i_X509(nullptr, &cursor, length) : nullptr;
        // Bytes after the certificate mean the holder is not one DER certificate.
        if (cert && cursor != der + length) {
            X509_free(cert);
            cert = nullptr;
        }
        if (!cert) {
            // The first queued OpenSSL error's reason is logged, or -1 when none was queued. The
            // queue is then cleared so the error does not show up in later OpenSSL calls.
            const unsigned long error = ERR_get_error();
            ERR_clear_error();
            tunnelpane::trace("evaluateCertificate(): SecCertificateCreateFromData(%d): %d", static_cast<int>(i),
                              error ? static_cast<int>(ERR_GET_REASON(error)) : -1);
            continue;
        }
        trust.chain.push_back(cert);
    }
    tunnelpane::trace("evaluateCertificate(): total count of certificates in array: %d",
                      static_cast<int>(trust.chain.size()));
    trust.policy = policy;
    // With nothing parsed there is no chain to verify, so the result is OtherError (7) without
    // calling verifyCertChain.
    if (trust.chain.empty()) {
        trust.result = kTrustResultOtherError;
        return trust.result;
    }
    trust.verifyError = verifyCertChain(&trust.chain, policy.hostName.c_str());
    trust.result = trustResultOf(trust.verifyError);
    return trust.result;
}

bool Certificate::showCertificateTrustPanel(TrustObject& trust, const std::string& explanationFormat,
                                            const std::string& reasonFormat, const std::string& hostName)
{
    tunnelpane::trace("showCertificateTrustPannel(): showing certificate trust panel.");
    // trust_panel stays set for the whole modal run. processVpnStatus checks trustPanelOpen to
    // detect that it was called from inside this run.
    trust_panel = &panel;

    tunnelpane::TrustQuestion question;
    question.defaultButton = tunnelpane::uiText("Continue");
    question.alternateButton = tunnelpane::uiText("Cancel");
    tunnelpane::trace("showCertificateTrustPannel(): explanation=%s reason=%s hostname=%s.", explanationFormat.c_str(),
                      reasonFormat.c_str(), hostName.c_str());
    question.informativeText = withHost(explanationFormat, hostName);
    question.message = withHost(reasonFormat, hostName);
    question.hostName = hostName;
    for (X509* cert : trust.chain)
        question.chain.push_back(summary(cert));

    tunnelpane::trace("showCertificateTrustPannel(): calling runModalForTrust.");
    const bool answer = trust_panel->runModal(question);
    tunnelpane::trace("### retValue = %s ###", answer ? "YES" : "NO");

    // It is cleared after runModal returns, including after an abort, so closeTrustPanelIfOpened
    // acts only while a run is in progress.
    trust_panel = nullptr;
    tunnelpane::trace("showCertificateTrustPannel(): Trust panel closed.");
    return answer;
}

bool Certificate::evaluateData(const std::vector<CertHolder*>& holders, bool /*owner*/, const std::string& hostName)
{
    tunnelpane::trace("evaluateData(): operatingSystemVersionString=%s", operatingSystemVersion().c_str());
    TrustPolicy policy;
    if (!findPolicy(kSslServerPolicy, policy)) return false;
    // The name goes into the check as it is; a name the check cannot take fails here.
    if (hostName.empty() || hostName.find('\0') != std::string::npos) {
        tunnelpane::trace("evaluateData(): error when adding hostname into the policy.");
        return false;
    }
    policy.hostName = hostName;

    TrustObject trust;
    const int result = evaluateCertificate(holders, policy, trust);
    tunnelpane::trace("evaluate_data(): evaluateCertificate(): %s", trustResultName(result));
    // Proceed and Unspecified (verified) pass without asking, and Confirm and recoverable failures
    // ask the user. Deny, fatal failures, OtherError and Invalid are refused.
    switch (result) {
    case kTrustResultProceed:
    case kTrustResultUnspecified:
        return true;
    case kTrustResultConfirm:
    case kTrustResultRecoverableTrustFailure:
        return showCertificateTrustPanel(trust, tunnelpane::uiText(kExplanation), tunnelpane::uiText(kReason),
                                         hostName);
    default:
        return false;
    }
}

void Certificate::closeTrustPanelIfOpened()
{
    tunnelpane::trace("Certificate(): closeTrustPanelIfOpened()");
    if (!trust_panel) return;
    tunnelpane::trace("Certificate(): Trust panel is opened. Closing...");
    // abort ends the modal run with a negative answer. trust_panel is cleared afterwards by
    // showCertificateTrustPanel, not here.
    trust_panel->abort();
}
