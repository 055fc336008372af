// One transfer runs in these stages: check the parameters, prepare this attempt's receivers
// (body, headers, debug), re-apply the fixed option set to the long-lived easy handle, run
// the transfer (blocking, or through the multi wrapper so that stopDownload can end it), then
// commit or discard the output. startDownload adds the one retry after an HTTP 417.
#include "ssl/http/net_downloader.h"

#include "ssl/certificate.h"
#include "ssl/http/curl_traits.h"
#include "ssl/http/curl_wrapper.h"
#include "ssl/http/http_post_data.h"
#include "ssl/http/replacing_file.h"
#include "ssl/ssl_context.h"
#include "ssl/ssl_init.h"
#include "utils/base/str_edit.h"
#include "utils/base/str_format.h"
#include "utils/net/url.h"
#include "utils/thread/singleton.h"
#include "utils/thread/zclock.h"

#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/regex.hpp>

#include <cstring>
#include <iostream>

namespace zanto::znetio {

using zanto::tiny::UserSuitableStatus;

namespace {

// Proxy authentication on every transfer: every method libcurl offers except NTLM (and the
// old IE-style Digest, which CURLAUTH_ANY leaves out already).
constexpr unsigned long proxyAuthMethods = CURLAUTH_ANY & ~CURLAUTH_NTLM;

// Typed nulls: a plain nullptr would instantiate easySetOpt with std::nullptr_t, whereas a const
// char* null clears a string option and a null list clears the header list.
constexpr const char* noCurlString = nullptr;
constexpr curl_slist* noHeaderList = nullptr;

// Empty text becomes null, so an unset value clears the option instead of handing libcurl an empty
// string; for example setUserPwd("") clears CURLOPT_USERPWD.
const char* orNull(const std::string& text)
{
    return text.empty() ? noCurlString : text.c_str();
}

} // namespace

// The TLS hooks libcurl calls while it sets up a connection; they read the downloader's state.
struct DownloaderTls {
    // The chain check of OpenSSL (when verification is on) and then the peer function.
    static int verifyPeer(X509_STORE_CTX* store, void* data)
    {
        // Installed as OpenSSL's certificate verify callback, it replaces the built-in chain
        // check: 1 accepts and 0 ends the handshake. With verification off, the chain is not
        // checked here and only the peer function decides.
        auto* downloader = static_cast<NetDownloader*>(data);
        if (downloader->verification_ && X509_verify_cert(store) != 1) return 0;
        if (!downloader->peerVerification_) return 1;
        zanto::crypto::Certificate certificate;
        certificate.setCertificate(X509_STORE_CTX_get0_cert(store)); // borrowed, not freed
        if (downloader->peerVerification_(&certificate)) return 1;
        // The error code gives the failed handshake a verification reason.
        X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
        return 0;
    }

    // libcurl's SSL context hook, called with the new SSL_CTX before the handshake and with this
    // downloader as data; returning 0 lets the transfer go on.
    static int contextCallback(void*, void* sslContext, void* data)
    {
        if (!sslContext) return 0;
        auto* context = static_cast<SSL_CTX*>(sslContext);
        auto* downloader = static_cast<NetDownloader*>(data);
        if (!downloader) {
            SSL_CTX_set_options(context, SSL_OP_ALL);
            return 0;
        }
        // The system store is loaded only when verification is on and neither a CA file nor a
        // directory was given, which matches the CA options tryDownload leaves null.
        if (downloader->verification_ && downloader->caFile_.empty() && downloader->caDirectory_.empty())
            SSL_CTX_set_default_verify_paths(context); // the system store
        // The hook is needed either for the chain check or for the peer function.
        if (downloader->verification_ || downloader->peerVerification_)
            SSL_CTX_set_cert_verify_callback(context, &verifyPeer, downloader);
        if (downloader->tlsContextFunction_) {
            // The host function receives the URL's host before the context function adjusts the
            // context.
            if (downloader->hostFunction_)
                downloader->hostFunction_(zanto::utils::Url(downloader->url_).getHost());
            downloader->tlsContextFunction_(context);
        } else if (downloader->tlsSetUp_) {
            SSL_CTX_set_options(context, SSL_OP_ALL);
        }
        return 0;
    }
};

// ---- construction ----

NetDownloader::NetDownloader(bool useSsl, bool enableCookies)
{
    // initialize must come first in each constructor, because every setter returns early until
    // initialized_ is true.
    initialize(useSsl, enableCookies);
}

NetDownloader::NetDownloader(const std::string& url, const std::string& file, NetProgressTrait* progress,
                             bool useSsl)
{
    // Mode 1 writes to file_ and mode 0 to the caller's stream; initialize sets mode 1, and these
    // constructors then choose.
    initialize(useSsl, false);
    setUrl(url);
    file_ = file;
    outputMode_ = 1;
    setProgressTrait(progress);
}

NetDownloader::NetDownloader(const std::string& url, std::ostream* out, NetProgressTrait* progress,
                             bool useSsl)
{
    initialize(useSsl, false);
    setUrl(url);
    out_ = out;
    outputMode_ = 0;
    setProgressTrait(progress);
}

NetDownloader::~NetDownloader()
{
    // The easy handle is unbound and the multi wrapper deleted before curl_ goes, so the multi
    // handle never refers to a freed easy handle.
    if (multi_) setBlocking();
    delete form_;
    if (progress_) {
        // The progress wrapper is unregistered from the handle before it is deleted.
        if (progress_->receiver() && progress_->isRegistered()) progress_->unregisterCallbackFunction();
        delete progress_;
    }
    debug("object destroyed");
    delete curl_;
}

void NetDownloader::initialize(bool useSsl, bool enableCookies)
{
    // Exception mode stays off, so every libcurl failure comes back as a code that applied() turns
    // into lastError_.
    curl_ = new CurlWrapper();
    curl_->setExceptionMode(false);
    multi_ = nullptr;
    waitBudgetMs_ = 300000;
    initialized_ = curl_->easyInitialize() == CURLE_OK;
    // On failure, every setter and tryDownload return at once, and the settings below are not
    // applied.
    if (!initialized_) {
        setError(curl_->getLastError());
        return;
    }
    // Each setter stores its value and applies it to the handle; tryDownload applies the stored
    // values again before every transfer.
    setUrl("");
    file_.clear();
    out_ = nullptr;
    outputMode_ = 1;
    setVerboseMode(false);
    progressChanged_ = true;
    // The wrapper is created once and reused; its receiver starts empty, so no progress callback
    // is requested.
    if (!progress_) progress_ = new WrapperProgressTrait();
    progress_->setReceiver(nullptr);
    setHTTPUserAgent("Zanto Updater");
    // A transfer slower than 1 byte per second for 300 seconds is aborted.
    setLowSpeedTime(300);
    setLowSpeedLimit(1);
    setUserPwd("");
    setProxyAddr("");
    setProxyPort(0);
    proxyUser_.clear();
    proxyPassword_.clear();
    rebuildProxyCredentials();
    // Set directly: rebuildProxyCredentials only computes the text, and its empty result means no
    // proxy credentials.
    applied(curl_->easySetOpt(CURLOPT_PROXYUSERPWD, noCurlString));
    proxyType_ = NO_PROXY;
    // An empty cookie list starts libcurl's cookie engine with an empty store.
    cookiesEnabled_ = enableCookies && applied(curl_->easySetOpt(CURLOPT_COOKIELIST, ""));
    setHTTPMethod(GET);
    setCertificate("");
    setCertPath("");
    setCertVerification(true);
    setError("");
    tlsSetUp_ = useSsl;
    // TLS downloaders make sure the shared InitSSL instance exists before the first handshake.
    if (useSsl) zanto::utils::SingletonFactory<zanto::ssl::InitSSL>::getInstance();
}

// ---- last error ----

void NetDownloader::setError(const std::string& text)
{
    std::lock_guard<std::mutex> guard(lastErrorLock_);
    lastError_ = text;
}

void NetDownloader::appendError(const std::string& text)
{
    std::lock_guard<std::mutex> guard(lastErrorLock_);
    lastError_ += text;
}

std::string NetDownloader::getLastError() const
{
    std::lock_guard<std::mutex> guard(lastErrorLock_);
    return lastError_;
}

// Returns a bool so that setters can chain calls with &&, stopping at the first refused option;
// that option's text becomes lastError_.
bool NetDownloader::applied(int code)
{
    if (code == CURLE_OK) return true;
    setError(curl_->getLastError());
    return false;
}

void NetDownloader::debug(const std::string& text) const
{
    if (!verbose_) return;
    std::cerr << "zanto::update::NetDownloader: " << text << '\n';
    std::cerr.flush();
}

// ---- transfer ----

int NetDownloader::startDownload(UserSuitableStatus* status)
{
    // Results: 0 success, 1 missing parameters, 2 a failed transfer or local error, 3 an option
    // libcurl refused.
    if (status) *status = zanto::tiny::USS_OTHER;
    int result = tryDownload(status);
    if (result == 2) {
        std::string error = getLastError();
        // The server refused "Expect: 100-continue": ask once more without that header.
        if (error.size() >= 3 && error.compare(error.size() - 3, 3, "417") == 0) {
            if (status) *status = zanto::tiny::USS_OTHER;
            // The caller's list keeps the added "Expect:" line after the retry, so later transfers
            // also go without that header.
            if (extraHeaders_) {
                extraHeaders_->add_header("Expect:");
                result = tryDownload(status);
            } else {
                // Without a caller list, a local list is lent for the retry only.
                HttpHeaders onlyExpect;
                onlyExpect.add_header("Expect:");
                extraHeaders_ = &onlyExpect;
                result = tryDownload(status);
                extraHeaders_ = nullptr;
                // The handle must not keep pointing at the list that goes now.
                curl_->easySetOpt(CURLOPT_HTTPHEADER, noHeaderList);
            }
        }
    }
    // A refused option replaces libcurl's text with this generic one.
    if (result == 3) setError("Cannot set at least one cURL parameter.");
    return result;
}

int NetDownloader::tryDownload(UserSuitableStatus* status)
{
    // A downloader whose handle could not be created fails without touching lastError_, which
    // still holds the reason set by initialize.
    if (!initialized_) return 2;
    // File mode needs a file name and stream mode needs a stream; for example mode 0 with out_
    // null returns 1.
    if (url_.empty() || (outputMode_ == 1 && file_.empty()) || (outputMode_ == 0 && !out_)) {
        setError("there are no parameters!");
        debug("there are no parameters!");
        return 1;
    }
    debug("download started");
    // str("") drops the previous attempt's header text, and clear() resets the stream's state
    // flags.
    headerBuffer_.str("");
    headerBuffer_.clear();
    setError("");

    // Returns 0 at once when the handle exists, so this only matters when the handle is missing.
    if (curl_->easyInitialize() != CURLE_OK) {
        setError(curl_->getLastError());
        return 2;
    }

    // This attempt's receivers; they unregister themselves when they go.
    std::unique_ptr<ReplacingFile> outputFile;
    std::ostream* body = out_;
    if (outputMode_ == 1) {
        // The body is written through ReplacingFile's stream, and the target is replaced only by
        // commit after a successful transfer.
        outputFile = std::make_unique<ReplacingFile>(file_);
        if (!outputFile->open()) {
            setError(outputFile->errorText());
            debug(outputFile->errorText());
            debug("download failed");
            if (status) *status = zanto::tiny::USS_LOCAL_WRITE_ERROR;
            return 2;
        }
        body = &outputFile->stream();
    }
    DebugTrait debugReceiver(&std::cerr, logger_);
    HeadersTrait headerReceiver(&headerBuffer_, logger_, headerFilter_);
    Ostream_trait bodyReceiver(body);

    // Every option below stops the sequence at the first one libcurl refuses.
    CURLcode code = CURLE_OK;
    // The generic lambda keeps each value's type, so bool values take the bool specialisation and
    // are widened to long; code holds the first failure, and every later call is skipped.
    auto set = [&](CURLoption option, auto value) {
        if (code == CURLE_OK) code = curl_->easySetOpt(option, value);
    };
    auto assign = [&](Trait* receiver) {
        if (code == CURLE_OK) code = curl_->assignTrait(receiver);
    };

    // Other methods rely on the post options the setters already put on the handle, adding only
    // the form when there is one.
    if (method_ == GET)
        set(CURLOPT_HTTPGET, 1L);
    else if (method_ == HEAD)
        set(CURLOPT_NOBODY, 1L); // posting options set since then turn it off
    else if (form_)
        set(CURLOPT_HTTPPOST, form_->getPostData());
    set(CURLOPT_USERAGENT, userAgent_.c_str());

    // With a CA file set, the directory is passed as null. For example, an empty caFile_ and a set
    // caDirectory_ give CAPATH the directory and CAINFO null, while both empty leave both null for
    // the system store.
    if (verification_) {
        // Without a CA file or directory the context callback loads the system store.
        set(CURLOPT_CAPATH, caFile_.empty() ? orNull(caDirectory_) : noCurlString);
        set(CURLOPT_CAINFO, orNull(caFile_));
        set(CURLOPT_SSL_VERIFYPEER, 1L);
        set(CURLOPT_SSL_VERIFYHOST, 2L);
    } else {
        // A peer function can refuse the handshake only while OpenSSL's verify mode is on.
        set(CURLOPT_SSL_VERIFYPEER, peerVerification_ ? 1L : 0L);
        set(CURLOPT_SSL_VERIFYHOST, peerVerification_ ? 2L : 0L);
    }
    set(CURLOPT_FOLLOWLOCATION, 0L);

    // The stored proxy settings are applied again on every transfer, so setters called between
    // transfers take effect.
    if (proxyType_ == NO_PROXY) {
        set(CURLOPT_PROXY, noCurlString);
    } else {
        set(CURLOPT_PROXY, proxyAddress_.c_str());
        set(CURLOPT_PROXYPORT, proxyPort_);
        set(CURLOPT_PROXYTYPE, proxyType_ == SOCKS5_PROXY ? long(CURLPROXY_SOCKS5) : long(CURLPROXY_HTTP));
        // Rebuilt from the user and password: "u" and "p" give "u:p", and an empty user gives no
        // credentials.
        rebuildProxyCredentials();
        set(CURLOPT_PROXYUSERPWD, orNull(proxyCredentials_));
        set(CURLOPT_PROXYAUTH, proxyAuthMethods);
    }

    set(CURLOPT_USERPWD, orNull(siteCredentials_));
    set(CURLOPT_LOW_SPEED_TIME, lowSpeedTime_);
    set(CURLOPT_LOW_SPEED_LIMIT, lowSpeedLimit_);
    set(CURLOPT_URL, url_.c_str());
    set(CURLOPT_FAILONERROR, failOnHttpError_);
    set(CURLOPT_VERBOSE, verbose_);

    // The receivers live on this stack frame and unregister themselves on return, so each attempt
    // registers them again.
    assign(&headerReceiver);
    assign(&bodyReceiver);
    if (verbose_) assign(&debugReceiver);

    // The progress wrapper stays registered across transfers and is registered anew only after the
    // receiver changed or a failed transfer unregistered it.
    if (progress_->receiver()) {
        progress_->receiver()->verbose = verbose_;
        if (progressChanged_ && code == CURLE_OK) {
            if (progress_->isRegistered()) progress_->unregisterCallbackFunction();
            assign(progress_);
            // progressChanged_ stays set when registration failed, so the next attempt tries
            // again.
            if (code == CURLE_OK) progressChanged_ = false;
        }
        set(CURLOPT_NOPROGRESS, 0L);
    } else {
        set(CURLOPT_NOPROGRESS, 1L);
    }

    set(CURLOPT_HEADER, 0L);
    set(CURLOPT_DNS_USE_GLOBAL_CACHE, 0L);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_IPRESOLVE, long(CURL_IPRESOLVE_V4));
    set(CURLOPT_FORBID_REUSE, 0L);
    set(CURLOPT_FRESH_CONNECT, 0L);
    set(CURLOPT_HTTPHEADER, extraHeaders_ ? extraHeaders_->get_headers() : noHeaderList);

    // The library's own SSL version and cipher list apply only when no context function takes over
    // the TLS settings.
    if (tlsSetUp_ && !tlsContextFunction_) {
        set(CURLOPT_SSLVERSION, long(CURL_SSLVERSION_DEFAULT));
        set(CURLOPT_SSL_CIPHER_LIST, zanto::ssl::defaultSslCipherList);
    }
    set(CURLOPT_SSL_CTX_FUNCTION, static_cast<CurlSslCtxFunction>(&DownloaderTls::contextCallback));
    set(CURLOPT_SSL_CTX_DATA, this);

    // A refused option ends the attempt before any transfer, with libcurl's text, which
    // startDownload then replaces.
    if (code != CURLE_OK) {
        setError(curl_->getLastError());
        return 3;
    }

    int result;
    // Blocking mode runs the transfer here. Non-blocking mode binds the handle for this transfer
    // only and unbinds it afterwards, which lets stopDownload end the transfer through the multi
    // wrapper.
    if (!multi_) {
        result = curl_->easyPerform();
    } else {
        if (!curl_->bindEasyToMulti(multi_)) {
            // appendError keeps the text gathered so far; the wrapper's text is then cleared so
            // that it is not appended a second time.
            appendError(curl_->getLastError());
            curl_->clearLastError();
            return 2;
        }
        result = continueDownload();
        curl_->unbindEasyFromMulti();
    }

    // A successful transfer still fails when the finished file cannot replace the target.
    if (result == CURLE_OK && outputFile && !outputFile->commit()) {
        setError(outputFile->errorText());
        debug(outputFile->errorText());
        debug("download failed");
        if (status) *status = zanto::tiny::USS_LOCAL_WRITE_ERROR;
        return 2;
    }
    if (result == CURLE_OK) {
        setError("");
        return 0;
    }

    // The wrapper's text follows whatever the multi wrapper already appended.
    if (!curl_->getLastError().empty()) appendError(curl_->getLastError());
    if (verbose_) {
        debug(getLastError());
        debug("download failed");
    }
    // A failed transfer unregisters the progress callback, and the flag makes the next transfer
    // register it again.
    if (progress_->receiver() && progress_->isRegistered()) {
        progress_->unregisterCallbackFunction();
        progressChanged_ = true; // registered again by the next transfer
    }
    // The old target stays as it was; the partial download goes with outputFile.
    if (status) *status = zanto::tiny::curl2UserSuitableStatus(result);
    return 2;
}

int NetDownloader::continueDownload()
{
    // A budget below 1 ms fails at once with a time-out, without driving the transfer.
    if (waitBudgetMs_ < 1) {
        appendError("Timeout elapsed. ");
        return CURLE_OPERATION_TIMEDOUT;
    }
    // From the reading rounded up, so that the budget is not a fraction of a millisecond short.
    const uint64_t deadline = zanto::tiny::getMs64RoundedUp() + static_cast<uint64_t>(waitBudgetMs_);
    uint64_t now = zanto::tiny::getMs64();
    bool ok = false;
    bool stopped = false;
    bool running = multi_->perform(ok);
    while (running) {
        // Milliseconds left until the deadline, never below 0. For example, a 300000 ms budget
        // after 1200 ms leaves 298800; past the deadline, wait(0) times out and the loop ends.
        long left = deadline > now ? static_cast<long>(deadline - now) : 0;
        // A failed wait, a time-out or a stop signal ends the loop while the transfer may still be
        // running.
        if (!multi_->wait(left, stopped)) break;
        now = zanto::tiny::getMs64();
        // Text that the wait or perform recorded is moved into lastError_ on every round.
        appendError(multi_->getErrorMsg());
        running = multi_->perform(ok);
    }
    if (!running && ok) {
        // Take this transfer's result out of the records, or it would stand in for the next one's.
        curl_->getCodeFromMulti();
        return CURLE_OK;
    }
    appendError(multi_->getErrorMsg());
    // After a failure the recorded code is taken out; after a time-out or stop nothing finished,
    // so this returns 2.
    CURLcode code = curl_->getCodeFromMulti();
    curl_->updateLastError(code);
    // A stop signal is reported as an abort, whatever code was recorded.
    return stopped ? CURLE_ABORTED_BY_CALLBACK : code;
}

void NetDownloader::stopDownload()
{
    // Only the multi wrapper can be woken from another thread; a blocking transfer cannot be
    // stopped and only gets an error text.
    if (multi_) {
        multi_->stop();
        return;
    }
    std::string text;
    zanto::utils::sprintfadd(text, "%s. ", "Can't stop download, when blocking I/O used");
    appendError(text);
}

bool NetDownloader::setNonBlocking()
{
    if (!curl_ || multi_) {
        appendError("Missing easy handle or already bound to multi handle. ");
        return false;
    }
    // Only the multi wrapper is created here; tryDownload binds the easy handle to it for each
    // transfer.
    multi_ = new CurlMultiWrapper();
    return true;
}

void NetDownloader::setBlocking()
{
    if (!multi_ || !curl_) {
        appendError("Not bound to multi handle or no easy handle found. ");
        return;
    }
    // The easy handle must leave the multi handle before that is deleted, and the multi wrapper's
    // pending text is kept in lastError_.
    if (curl_->isBound()) curl_->unbindEasyFromMulti();
    appendError(multi_->getErrorMsg());
    delete multi_;
    multi_ = nullptr;
}

bool NetDownloader::detectRedirect(const std::string& headers, std::string& location)
{
    // The patterns are compiled once; statusLine captures the first digit of the status code.
    static const boost::regex statusLine(R"(^HTTP/\d\.\d (\d)\d\d .*)", boost::regex::icase);
    static const boost::regex locationLine(R"(^Location: ([^ ]*))", boost::regex::icase);
    bool redirect = false;
    bool found = false;
    std::string foundLocation;
    size_t start = 0;
    while (start < headers.size() && !(redirect && found)) {
        size_t end = headers.find('\n', start);
        if (end == std::string::npos) end = headers.size();
        std::string line = headers.substr(start, end - start);
        // A last line without a newline ends the scan, because end is then the text's size.
        start = end + 1;
        // The line's own CR ending is not part of either pattern.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        boost::smatch match;
        if (boost::regex_match(line, match, statusLine)) {
            if (match[1] == "3") redirect = true;
        } else if (boost::regex_match(line, match, locationLine)) {
            foundLocation = zanto::utils::trim(match[1].str());
            found = true;
        }
    }
    // location is written only when both parts were found.
    if (!redirect || !found) return false;
    location = foundLocation;
    return true;
}

// ---- settings ----

void NetDownloader::setUrl(const std::string& url)
{
    // Nothing is stored while uninitialised; otherwise the field and the handle are updated
    // together.
    if (!initialized_) return;
    url_ = url;
    applied(curl_->easySetOpt(CURLOPT_URL, url_.c_str()));
}

void NetDownloader::setVerboseMode(bool verbose)
{
    if (!initialized_) return;
    verbose_ = verbose;
    applied(curl_->easySetOpt(CURLOPT_VERBOSE, verbose));
}

void NetDownloader::setHTTPUserAgent(const std::string& agent)
{
    if (!initialized_) return;
    userAgent_ = agent;
    applied(curl_->easySetOpt(CURLOPT_USERAGENT, userAgent_.c_str()));
}

void NetDownloader::setLowSpeedTime(long seconds)
{
    if (!initialized_) return;
    lowSpeedTime_ = seconds;
    applied(curl_->easySetOpt(CURLOPT_LOW_SPEED_TIME, seconds));
}

void NetDownloader::setLowSpeedLimit(long bytesPerSecond)
{
    if (!initialized_) return;
    lowSpeedLimit_ = bytesPerSecond;
    applied(curl_->easySetOpt(CURLOPT_LOW_SPEED_LIMIT, bytesPerSecond));
}

void NetDownloader::setUserPwd(const std::string& credentials)
{
    if (!initialized_) return;
    siteCredentials_ = credentials;
    applied(curl_->easySetOpt(CURLOPT_USERPWD, orNull(siteCredentials_)));
}

void NetDownloader::setProxyAddr(const std::string& address)
{
    if (!initialized_) return;
    proxyAddress_ = address;
    applied(curl_->easySetOpt(CURLOPT_PROXY, proxyAddress_.c_str()));
}

void NetDownloader::setProxyPort(long port)
{
    if (!initialized_) return;
    proxyPort_ = port;
    applied(curl_->easySetOpt(CURLOPT_PROXYPORT, port));
}

void NetDownloader::rebuildProxyCredentials()
{
    // An empty user means no credentials even when a password is set: "" and "p" give "", while
    // "u" and "" give "u:".
    proxyCredentials_ = proxyUser_.empty() ? std::string() : proxyUser_ + ":" + proxyPassword_;
}

void NetDownloader::setProxyUsername(const std::string& user)
{
    if (!initialized_) return;
    proxyUser_ = user;
    rebuildProxyCredentials();
    applied(curl_->easySetOpt(CURLOPT_PROXYUSERPWD, orNull(proxyCredentials_)));
}

void NetDownloader::setProxyPassword(const std::string& password)
{
    if (!initialized_) return;
    proxyPassword_ = password;
    rebuildProxyCredentials();
    applied(curl_->easySetOpt(CURLOPT_PROXYUSERPWD, orNull(proxyCredentials_)));
}

void NetDownloader::setProxyType(ProxyType type)
{
    if (!initialized_) return;
    // NO_PROXY is only recorded here; tryDownload clears CURLOPT_PROXY when it sees it.
    proxyType_ = type;
    if (type == HTTP_PROXY)
        applied(curl_->easySetOpt(CURLOPT_PROXYTYPE, long(CURLPROXY_HTTP)));
    else if (type == SOCKS5_PROXY)
        applied(curl_->easySetOpt(CURLOPT_PROXYTYPE, long(CURLPROXY_SOCKS5)));
}

void NetDownloader::setProxyAuth(ProxyAuth auth)
{
    if (!initialized_) return;
    static const unsigned long methods[] = {CURLAUTH_NONE,      CURLAUTH_BASIC, CURLAUTH_DIGEST,
                                            CURLAUTH_NEGOTIATE, CURLAUTH_NTLM,  CURLAUTH_ANY,
                                            CURLAUTH_ANYSAFE};
    // The table is indexed by auth, so the range check keeps the index inside its seven entries.
    if (auth < AUTH_NONE || auth > AUTH_ANYSAFE) return;
    applied(curl_->easySetOpt(CURLOPT_PROXYAUTH, methods[auth]));
}

void NetDownloader::setHttpProxy(const ProxyCfg& cfg)
{
    // An empty host or port 0 turns the proxy off.
    if (cfg.host.empty() || cfg.port == 0) {
        if (initialized_) setProxyType(NO_PROXY);
        return;
    }
    if (initialized_) {
        setProxyType(HTTP_PROXY);
        setProxyAddr(cfg.host);
        // cfg.port is in network byte order; ntohs gives the host value, so the bytes 0x1F 0x90
        // give 8080.
        setProxyPort(ntohs(cfg.port));
    }
    // Without authentication both values are cleared, so earlier credentials are dropped.
    setProxyUsername(cfg.useAuthentication ? cfg.user : std::string());
    setProxyPassword(cfg.useAuthentication ? cfg.password : std::string());
}

bool NetDownloader::setCookies(const std::string& text, bool fromFile)
{
    if (!initialized_) {
        setError("cURL not initialized");
        return false;
    }
    // fromFile reads cookies from that file; otherwise text goes to the cookie store as a cookie
    // line. Either way the cookie engine runs, which cookiesEnabled_ records.
    bool ok = applied(curl_->easySetOpt(fromFile ? CURLOPT_COOKIEFILE : CURLOPT_COOKIELIST, text.c_str()));
    if (ok) cookiesEnabled_ = true;
    return ok;
}

std::list<std::string> NetDownloader::getCookies() const
{
    std::list<std::string> cookies;
    if (!curl_ || !curl_->handle()) return cookies;
    curl_slist* list = nullptr;
    // libcurl hands back a new list of the known cookies, which is copied line by line and freed
    // here.
    if (curl_->easyGetInfo(CURLINFO_COOKIELIST, &list) != CURLE_OK) return cookies;
    for (curl_slist* node = list; node; node = node->next)
        cookies.emplace_back(node->data);
    curl_slist_free_all(list);
    return cookies;
}

void NetDownloader::setHTTPMethod(HTTPMethod method)
{
    method_ = method;
    if (!initialized_) return;
    if (method == HEAD) {
        // NOBODY makes libcurl send HEAD and expect no body after the headers.
        applied(curl_->easySetOpt(CURLOPT_CUSTOMREQUEST, noCurlString)) &&
            applied(curl_->easySetOpt(CURLOPT_NOBODY, 1L));
    } else if (method == GET) {
        // Each branch first clears any custom request string, so that the standard method is sent.
        applied(curl_->easySetOpt(CURLOPT_CUSTOMREQUEST, noCurlString)) &&
            applied(curl_->easySetOpt(CURLOPT_HTTPGET, 1L));
    } else {
        // Other methods send the form when there is one; raw post bodies were already applied by
        // their own setters.
        if (applied(curl_->easySetOpt(CURLOPT_CUSTOMREQUEST, noCurlString)) && form_)
            applied(curl_->easySetOpt(CURLOPT_HTTPPOST, form_->getPostData()));
    }
}

void NetDownloader::setCertificate(const std::string& file)
{
    if (!initialized_) return;
    caFile_ = file;
    applied(curl_->easySetOpt(CURLOPT_CAINFO, orNull(caFile_)));
}

void NetDownloader::setCertPath(const std::string& dir)
{
    if (!initialized_) return;
    caDirectory_ = dir;
    applied(curl_->easySetOpt(CURLOPT_CAPATH, orNull(caDirectory_)));
}

void NetDownloader::setCertVerification(bool verify)
{
    if (!initialized_) return;
    verification_ = verify;
    // VERIFYHOST 2 checks that the certificate matches the host name, and 0 skips that check.
    applied(curl_->easySetOpt(CURLOPT_SSL_VERIFYPEER, verify)) &&
        applied(curl_->easySetOpt(CURLOPT_SSL_VERIFYHOST, verify ? 2L : 0L));
}

void NetDownloader::setReturnDataOnFailure(bool returnData)
{
    if (!initialized_) return;
    // Returning data on failure means libcurl must not fail on HTTP errors, so the error page is
    // written as the body.
    failOnHttpError_ = !returnData;
    applied(curl_->easySetOpt(CURLOPT_FAILONERROR, failOnHttpError_));
}

void NetDownloader::setFileSizeLimit(long bytes)
{
    if (!initialized_) return;
    fileSizeLimit_ = bytes;
    applied(curl_->easySetOpt(CURLOPT_MAXFILESIZE, bytes));
}

void NetDownloader::setGlobalTimeout(long seconds)
{
    if (!initialized_) return;
    applied(curl_->easySetOpt(CURLOPT_TIMEOUT, seconds));
}

void NetDownloader::setConnectTimeout(long seconds)
{
    if (!initialized_) return;
    applied(curl_->easySetOpt(CURLOPT_CONNECTTIMEOUT, seconds));
}

void NetDownloader::setWaitTimeout(long ms)
{
    // Not a libcurl option: continueDownload reads it as the wait budget of each non-blocking
    // transfer.
    waitBudgetMs_ = ms;
}

void NetDownloader::setProgressTrait(NetProgressTrait* progress)
{
    if (!progress_) progress_ = new WrapperProgressTrait();
    // Setting the same receiver again keeps the current registration.
    if (progress_->receiver() == progress) return;
    progress_->setReceiver(progress);
    progressChanged_ = true;
}

NetProgressTrait* NetDownloader::getProgressTrait() const
{
    return progress_ ? progress_->receiver() : nullptr;
}

// ---- request body ----

bool NetDownloader::prepareFormPost()
{
    // The form is created once and its parts accumulate until freePostData; it reaches the handle
    // through setHTTPMethod or tryDownload.
    if (initialized_ && !applied(curl_->easySetOpt(CURLOPT_POST, 0L))) return false;
    if (!form_) form_ = new HttpPostData();
    return true;
}

void NetDownloader::addPostData(const std::string& name, const std::string& value, HttpHeaders* headers)
{
    if (prepareFormPost()) form_->addData(name, value, headers);
}

void NetDownloader::addPostFile(const std::string& file, HttpHeaders* headers)
{
    // The file name also serves as the part name.
    if (prepareFormPost()) form_->addFile(file, file, headers);
}

void NetDownloader::addPostFileUpload(const std::string& name, const std::string& file,
                                      const std::string& fileName)
{
    if (prepareFormPost()) form_->addFileUploadPart(name, file, fileName);
}

void NetDownloader::setPostData(const char* text)
{
    // A null text posts an empty body of length 0.
    setPostBinary(text ? text : "", text ? std::strlen(text) : 0);
}

void NetDownloader::setPostBinary(const char* data, size_t length)
{
    freePostData();
    if (!initialized_) return;
    // libcurl keeps the POSTFIELDS pointer without copying the data, so data must stay valid until
    // the transfer ends.
    applied(curl_->easySetOpt(CURLOPT_POST, 1L)) && applied(curl_->easySetOpt(CURLOPT_POSTFIELDS, data)) &&
        applied(curl_->easySetOpt(CURLOPT_POSTFIELDSIZE, static_cast<long>(length)));
}

void NetDownloader::setPostFile(const FILE* file)
{
    if (!initialized_) return;
    applied(curl_->easySetOpt(CURLOPT_POST, 1L)) && applied(curl_->easySetOpt(CURLOPT_READDATA, file)) &&
        applied(curl_->easySetOpt(CURLOPT_UPLOAD, 1L));
}

void NetDownloader::setPostFromFile(const FILE* file, long size)
{
    freePostData();
    if (!initialized_) return;
    // A null POSTFIELDS makes libcurl read a body of the given size through READDATA instead of
    // from a memory buffer.
    applied(curl_->easySetOpt(CURLOPT_POST, 1L)) &&
        applied(curl_->easySetOpt(CURLOPT_POSTFIELDS, noCurlString)) &&
        applied(curl_->easySetOpt(CURLOPT_POSTFIELDSIZE, size)) &&
        applied(curl_->easySetOpt(CURLOPT_READDATA, file));
}

void NetDownloader::setReadCallback(ReadFunction function, void* data)
{
    if (!initialized_) return;
    // The caller's function supplies the body and receives data as its argument.
    applied(curl_->easySetOpt(CURLOPT_POST, 1L)) &&
        applied(curl_->easySetOpt(CURLOPT_POSTFIELDS, noCurlString)) &&
        applied(curl_->easySetOpt(CURLOPT_READFUNCTION, function)) &&
        applied(curl_->easySetOpt(CURLOPT_READDATA, data));
}

void NetDownloader::freePostData()
{
    if (!form_) return;
    if (initialized_) {
        // The handle must not keep the form that goes now; clearing it resets the method too.
        curl_->easySetOpt(CURLOPT_HTTPPOST, static_cast<curl_httppost*>(nullptr));
        // Applying the method again restores the request type after the form was cleared from the
        // handle.
        setHTTPMethod(method_);
    }
    delete form_;
    form_ = nullptr;
}

} // namespace zanto::znetio
