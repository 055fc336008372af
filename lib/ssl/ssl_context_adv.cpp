// SSL_CTX_set_tmp_dh takes the DH parameters in the form the parameter store keeps them.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "ssl/ssl_context_adv.h"

#include "ssl/dh_params.h"
#include "utils/base/callback_logging.h"
#include "utils/base/str_edit.h"
#include "utils/crypto/ssl_err_handler.h"
#include "utils/thread/singleton.h"

#include <openssl/dh.h>
#include <openssl/objects.h>

namespace zanto::ssl {

using zanto::utils::DestroyAtExit;
using zanto::utils::NoDestroy;
using zanto::utils::SingletonFactory;

namespace {

using zanto::utils::kLogLevelDetail;
using zanto::utils::kLogLevelFailure;
using zanto::utils::kLogLevelWarning;

// Appended to the client default to form the server default, and appended again by
// configureCipherList when DH parameters were not installed.
constexpr const char* kRsaSuffix = ":AES256-SHA";

// OpenSSL's SSL_OP_ALL without SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS.
constexpr long kBaseOptions = static_cast<long>(SSL_OP_CRYPTOPRO_TLSEXT_BUG | SSL_OP_LEGACY_SERVER_CONNECT |
                                                SSL_OP_TLSEXT_PADDING | SSL_OP_SAFARI_ECDHE_ECDSA_BUG);

// Pulls the thread's OpenSSL errors into the shared collector and returns the last text without
// trailing newlines, so it fits inside the log lines' "Error: %s.".
std::string collectErrorText()
{
    auto* errors = SingletonFactory<SslErrHandler, DestroyAtExit>::getInstance();
    errors->checkForError();
    std::string text;
    errors->getLastError(text);
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

} // namespace

const std::string SSLContextAdv::DEFAULT_CLIENT_CIPHER_LIST =
    "!kSRP:!PSK:!kFZA:!SSLv2:!EXPORT:!ADH:!MD5:!aNULL:HIGH:-kRSA";
// Built from the client list during static initialisation; this works because
// DEFAULT_CLIENT_CIPHER_LIST is defined earlier in this file.
const std::string SSLContextAdv::DEFAULT_SERVER_CIPHER_LIST = DEFAULT_CLIENT_CIPHER_LIST + kRsaSuffix;
const char* const SSLContextAdv::DEFAULT_DISABLED_PROTOCOLS = "SSLv2,SSLv3";
const char* const SSLContextAdv::DEFAULT_ELLIPTIC_CURVE = "prime256v1";

// dhParamsLength is narrowed to 32 bits. The protocol names are parsed here, so
// disabledProtocolBits() is valid before init runs.
SSLContextAdv::SSLContextAdv(boost::shared_ptr<zanto::utils::CallbackLogging>& logger, bool server,
                             const std::string& disabledProtocols, const std::string& ellipticCurve,
                             const std::string& cipherList, long dhParamsLength,
                             TmpRsaCallback tmpRsaCallback, boost::function<void(long&)> optionsHook)
    : dhParamsLength_(static_cast<uint32_t>(dhParamsLength)), ellipticCurve_(ellipticCurve),
      cipherList_(cipherList), disabledProtocols_(disabledProtocols), logger_(logger), server_(server),
      tmpRsaCallback_(tmpRsaCallback), optionsHook_(std::move(optionsHook))
{
    setDisabledProtocols(disabledProtocols);
}

void SSLContextAdv::setDisabledProtocols(const std::string& list)
{
    // Starts from zero, so a second call replaces the earlier set instead of adding to it.
    disabledProtocolBits_ = 0;
    for (const std::string& name : zanto::utils::tokenise(list, ",")) {
        // Names must match exactly, with no trimming: "sslv3", or " SSLv3" after a comma and
        // space, sets nothing, and SSLv2 is accepted but adds no bit.
        if (name == "SSLv3")
            disabledProtocolBits_ |= SSL_OP_NO_SSLv3;
        else if (name == "TLSv1")
            disabledProtocolBits_ |= SSL_OP_NO_TLSv1;
        else if (name == "TLSv1_1")
            disabledProtocolBits_ |= SSL_OP_NO_TLSv1_1;
        else if (name == "TLSv1_2")
            disabledProtocolBits_ |= SSL_OP_NO_TLSv1_2;
    }
}

bool SSLContextAdv::init(SSL_CTX* ctx)
{
    // DH must run before the cipher list because its outcome decides whether RSA ciphers are
    // appended. The DH and options outcomes do not affect the result.
    configureOptions(ctx);
    const bool dh = configureDHParams(ctx);
    const bool ciphers = configureCipherList(ctx, !dh);
    const bool curve = configureEllipticCurves(ctx);
    return ciphers && curve;
}

void SSLContextAdv::configureOptions(SSL_CTX* ctx)
{
    // Example: "SSLv2,SSLv3" contributes only SSL_OP_NO_SSLv3, which is joined with the base bits
    // before the hook sees them.
    long bits = static_cast<long>(disabledProtocolBits_) | kBaseOptions;
    // The hook receives the combined bits by reference and can add or clear any of them before
    // they are applied.
    if (optionsHook_) optionsHook_(bits);
    if (logger_) logger_->log(kLogLevelDetail, "%s protocols disabled.", disabledProtocols_.c_str());
    // SSL_CTX_set_options only adds bits, so options already on the context stay set.
    SSL_CTX_set_options(ctx, static_cast<uint64_t>(bits));
}

bool SSLContextAdv::configureDHParams(SSL_CTX* ctx)
{
    // A client never installs DH parameters and reports success, so it never gets the RSA ciphers.
    if (!server_) return true;
    if (dhParamsLength_ == 0) {
        if (logger_) logger_->log(kLogLevelDetail, "Diffie-Hellman key exchange disabled.");
        // Length 0 also counts as success, so disabling DH does not add RSA ciphers.
        return true;
    }
    // The returned object belongs to the caller and is freed below; with false, a missing length
    // is not generated.
    DH* dh = SingletonFactory<DhParams, NoDestroy>::getInstance()->get(dhParamsLength_, false);
    // Clears errors left by the store, so collectErrorText below reports only the install step.
    SslErrHandler::emptyErrorQueue();
    if (!dh) {
        if (logger_) {
            logger_->log(
                kLogLevelDetail,
                "Failed to configure DHParams=%ubits. Diffie-Hellman key exchange will not work. DHParams "
                "not provided by factory.",
                dhParamsLength_);
        }
        // A missing parameter set is logged at detail level and returns false, which makes init
        // append the RSA ciphers.
        return false;
    }
    const bool installed = SSL_CTX_set_tmp_dh(ctx, dh) == 1;
    if (installed) {
        if (logger_) logger_->log(kLogLevelDetail, "DHParams=%ubits used successfully.", dhParamsLength_);
    } else {
        const std::string error = collectErrorText();
        if (logger_) {
            logger_->log(
                kLogLevelFailure,
                "Failed to configure DHParams=%ubits. Diffie-Hellman key exchange will not work. Error: %s.",
                dhParamsLength_, error.c_str());
        }
    }
    DH_free(dh);
    return installed;
}

bool SSLContextAdv::configureCipherList(SSL_CTX* ctx, bool addRsaCiphers)
{
    std::string list = cipherList_;
    // An empty configured list picks the role's default list.
    if (list.empty()) list = server_ ? DEFAULT_SERVER_CIPHER_LIST : DEFAULT_CLIENT_CIPHER_LIST;
    if (server_) {
        // Server preference is set before the list is tried and stays even when the list below is
        // rejected.
        SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
        if (logger_)
            logger_->log(kLogLevelDetail, "Forced preference of server's cipher list: %s.", list.c_str());
    } else if (logger_) {
        logger_->log(kLogLevelDetail, "Client cipher list used: %s.", list.c_str());
    }
    if (addRsaCiphers) {
        // Example: a server configured with "HIGH" whose DH step failed sends "HIGH:AES256-SHA".
        list += kRsaSuffix;
        if (logger_)
            logger_->log(kLogLevelDetail, "RSA ciphers were added to have compatibility with older clients.");
    }
    if (SSL_CTX_set_cipher_list(ctx, list.c_str()) != 1) {
        if (logger_) {
            logger_->log(
                kLogLevelWarning,
                "Cannot set cipher list (%s) in SSL context. Some library default will be used instead.",
                list.c_str());
        }
        // On rejection the context keeps whatever list it had, and the false result makes init
        // fail.
        return false;
    }
    return true;
}

// The curve becomes the context's only ECDH group, which is what installing a temporary
// ECDH key of that curve does in OpenSSL 3.
bool SSLContextAdv::configureEllipticCurves(SSL_CTX* ctx)
{
    if (ellipticCurve_.empty()) {
        if (logger_) logger_->log(kLogLevelDetail, "Elliptic Curves disabled.");
        return true;
    }
    // Empties the queue first, so the error text logged below comes only from this step.
    SslErrHandler::emptyErrorQueue();
    // Looks the curve up by its OpenSSL short name; an unknown name gives NID_undef, which skips
    // the call and falls through to the failure log.
    int nid = OBJ_sn2nid(ellipticCurve_.c_str());
    if (nid != NID_undef && SSL_CTX_set1_groups(ctx, &nid, 1) == 1) {
        if (logger_) logger_->log(kLogLevelDetail, "Elliptic curve %s configured.", ellipticCurve_.c_str());
        return true;
    }
    const std::string error = collectErrorText();
    if (logger_) {
        logger_->log(
            kLogLevelFailure,
            "Failed to configure elliptic curve %s. Key exchange with elliptic curves will not work. Error: "
            "%s.",
            ellipticCurve_.c_str(), error.c_str());
    }
    return false;
}

} // namespace zanto::ssl
