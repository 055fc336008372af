// NetDownloader fetches one resource named by a URL over one libcurl easy handle and writes the
// body into a file (through a temporary file renamed on success) or into a caller's stream.
// Settings are kept as members and applied to the handle at once; each transfer re-applies a
// fixed set of them. A transfer runs on the caller's thread, blocking inside libcurl or, in
// non-blocking mode, through a multi handle whose wait stopDownload() may end from another
// thread. Results are small codes plus a last-error text; libcurl failures never throw here.
// Server certificates are verified by default (against the system store when no CA file or
// directory is given); only setCertVerification(false) turns that off.
#pragma once

#include "ssl/http/user_suitable_status.h"

#include <openssl/types.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

namespace zanto::utils {
class CallbackLogging;
}
namespace zanto::crypto {
class Certificate;
}

namespace zanto::znetio {

class CurlWrapper;
class CurlMultiWrapper;
class HttpHeaders;
class HttpPostData;
class NetProgressTrait;
class WrapperProgressTrait;

// An HTTP proxy as configured elsewhere; the port is in network byte order.
struct ProxyCfg {
    std::string host;
    uint16_t port = 0;
    bool useAuthentication = false;
    std::string user;
    std::string password;
};

class NetDownloader {
public:
    enum HTTPMethod { POST = 0, GET = 1, HEAD = 2 };
    enum ProxyType { NO_PROXY = 0, HTTP_PROXY = 1, SOCKS5_PROXY = 2 };
    enum ProxyAuth {
        AUTH_NONE = 0,
        AUTH_BASIC = 1,
        AUTH_DIGEST = 2,
        AUTH_GSSNEGOTIATE = 3,
        AUTH_NTLM = 4,
        AUTH_ANY = 5,
        AUTH_ANYSAFE = 6
    };

    // false from the filter aborts the transfer.
    using HeaderFilter = std::function<bool(const std::string& header)>;
    // An extra check of the server certificate, on top of the chain check when verification is on.
    using PeerVerificationFunction = bool (*)(zanto::crypto::Certificate* certificate);
    using TlsContextFunction = std::function<void(SSL_CTX* context)>;
    // Called with the URL's host before the TLS-context function.
    using HostFunction = std::function<void(const std::string& host)>;
    using ReadFunction = size_t (*)(char* buffer, size_t size, size_t count, void* data);

    // Output into a file whose name is still to be set.
    NetDownloader(bool useSsl, bool enableCookies);
    NetDownloader(const std::string& url, const std::string& file, NetProgressTrait* progress, bool useSsl);
    NetDownloader(const std::string& url, std::ostream* out, NetProgressTrait* progress, bool useSsl);
    virtual ~NetDownloader();
    NetDownloader(const NetDownloader&) = delete;
    NetDownloader& operator=(const NetDownloader&) = delete;

    // ---- transfer ----
    // 0 success, 1 missing parameters, 2 the transfer failed, 3 an option was refused.
    // status is set to 0 first and to the class of a failed transfer.
    virtual int startDownload(zanto::tiny::UserSuitableStatus* status);
    // Ends a non-blocking transfer from any thread; in blocking mode only notes that it cannot.
    void stopDownload();
    bool setNonBlocking();
    void setBlocking();
    // Finds a redirect status and its Location in response header lines.
    static bool detectRedirect(const std::string& headers, std::string& location);

    // ---- settings applied to the handle at once ----
    void setUrl(const std::string& url);
    void setVerboseMode(bool verbose);
    void setHTTPUserAgent(const std::string& agent);
    void setLowSpeedTime(long seconds);
    void setLowSpeedLimit(long bytesPerSecond);
    void setUserPwd(const std::string& credentials);
    void setProxyAddr(const std::string& address);
    void setProxyPort(long port);
    void setProxyUsername(const std::string& user);
    void setProxyPassword(const std::string& password);
    void setProxyType(ProxyType type);
    void setProxyAuth(ProxyAuth auth);
    void setHttpProxy(const ProxyCfg& cfg);
    bool setCookies(const std::string& text, bool fromFile);
    std::list<std::string> getCookies() const;
    void setHTTPMethod(HTTPMethod method);
    void setCertificate(const std::string& file);
    void setCertPath(const std::string& dir);
    void setCertVerification(bool verify);
    void setReturnDataOnFailure(bool returnData);
    void setFileSizeLimit(long bytes);
    void setGlobalTimeout(long seconds);
    void setConnectTimeout(long seconds);
    void setWaitTimeout(long ms);
    void setProgressTrait(NetProgressTrait* progress);
    NetProgressTrait* getProgressTrait() const;

    // ---- request body ----
    void addPostData(const std::string& name, const std::string& value, HttpHeaders* headers);
    void addPostFile(const std::string& file, HttpHeaders* headers);
    void addPostFileUpload(const std::string& name, const std::string& file, const std::string& fileName);
    void setPostData(const char* text);
    // data is not copied: the caller keeps it alive until the transfer ends.
    void setPostBinary(const char* data, size_t length);
    void setPostFile(const FILE* file);
    void setPostFromFile(const FILE* file, long size);
    void setReadCallback(ReadFunction function, void* data);
    void freePostData();

    // ---- optional collaborators, all empty after construction ----
    void setLoggingReceiver(std::shared_ptr<zanto::utils::CallbackLogging> logger)
    {
        logger_ = std::move(logger);
    }
    void setHeaderFilter(HeaderFilter filter) { headerFilter_ = std::move(filter); }
    // Not owned; the list must outlive its use by this downloader.
    void setExtraHeaders(HttpHeaders* headers) { extraHeaders_ = headers; }
    void setPeerVerificationFunction(PeerVerificationFunction function) { peerVerification_ = function; }
    void setTlsContextFunction(TlsContextFunction function) { tlsContextFunction_ = std::move(function); }
    void setHostFunction(HostFunction function) { hostFunction_ = std::move(function); }

    // ---- state ----
    std::string getLastError() const;
    // The response header lines of the latest transfer.
    std::string getReceivedHeaders() const { return headerBuffer_.str(); }
    bool isInitialized() const { return initialized_; }
    bool isNonBlocking() const { return multi_ != nullptr; }
    const std::string& getUrl() const { return url_; }

private:
    friend struct DownloaderTls;

    void initialize(bool useSsl, bool enableCookies);
    int tryDownload(zanto::tiny::UserSuitableStatus* status);
    int continueDownload();
    void debug(const std::string& text) const;
    // Records the easy wrapper's text when libcurl refused an option.
    bool applied(int code);
    void rebuildProxyCredentials();
    bool prepareFormPost();

    void setError(const std::string& text);
    void appendError(const std::string& text);

    bool verbose_ = false;
    std::shared_ptr<zanto::utils::CallbackLogging> logger_;
    HeaderFilter headerFilter_;
    int outputMode_ = 1; // 1: the named file, 0: the output stream
    std::string url_;
    std::string file_;
    std::string userAgent_;
    std::ostream* out_ = nullptr;
    std::string proxyUser_;
    std::string proxyPassword_;
    std::string proxyCredentials_;
    std::string proxyAddress_;
    std::string siteCredentials_;
    long proxyPort_ = 0;
    ProxyType proxyType_ = NO_PROXY;
    bool cookiesEnabled_ = false;
    bool progressChanged_ = true;
    long lowSpeedTime_ = 0;
    long lowSpeedLimit_ = 0;
    long fileSizeLimit_ = 0;
    std::ostringstream headerBuffer_;
    HttpPostData* form_ = nullptr;
    HttpHeaders* extraHeaders_ = nullptr;
    HTTPMethod method_ = GET;
    CurlWrapper* curl_ = nullptr;
    CurlMultiWrapper* multi_ = nullptr;
    bool verification_ = true;
    std::string caFile_;
    std::string caDirectory_;
    std::string lastError_;
    mutable std::mutex lastErrorLock_; // stopDownload may append from another thread
    bool initialized_ = false;
    bool tlsSetUp_ = false;
    WrapperProgressTrait* progress_ = nullptr;
    PeerVerificationFunction peerVerification_ = nullptr;
    TlsContextFunction tlsContextFunction_;
    HostFunction hostFunction_;
    bool failOnHttpError_ = true;
    long waitBudgetMs_ = 300000;
};

} // namespace zanto::znetio
