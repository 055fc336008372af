// The process-wide log manager: registers named logs, makes their streams by URL scheme,
// decides when buffered messages may be written (its configured state), keeps the settings
// streams share (relative-paths root, mail host and sender, application name), mirrors
// changes into an optional settings store, runs housekeeping when the host calls timer(),
// and runs text searches in background threads (log_search.cpp).
//
// Logs are borrowed: their creators own them and delete them before the manager.
// Lock order: logsLock, then a log's lock, then a stream's locks. pathsLock is taken alone;
// searchLock is never held together with logsLock.
#pragma once

#include "log/filter_rule.h"
#include "log/log_cfg_store.h"
#include "log/log_params.h"
#include "log/stream_owner.h"
#include "utils/net/url.h"
#include "utils/thread/zmutex.h"

#include <boost/shared_ptr.hpp>
#include <pthread.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace zanto::log {

class Log;
class LogStream;

struct LogManParams {
    LogManParams() = default;
    explicit LogManParams(const std::string& root) : relativePathsRoot(root) {}

    std::string relativePathsRoot;
    std::shared_ptr<LogCfgStore> store;
    std::string appName;
};

class LogMan : public StreamHooks {
public:
    using StreamPtr = boost::shared_ptr<LogStream>;

    class ProtocolFactoryBase {
    public:
        virtual StreamPtr create(Log* log, const StreamParam& param) = 0;
        virtual ~ProtocolFactoryBase() = default;
    };

    template <class T> class ProtocolFactory : public ProtocolFactoryBase {
    public:
        StreamPtr create(Log* log, const StreamParam& param) override
        {
            return StreamPtr(new T(log, param));
        }
    };

    // One asynchronous search; guarded by searchLock.
    struct AsyncSearchStatus {
        unsigned long long id = 0;
        bool done = false;
        pthread_t thread{};
        bool joinable = true; // nobody has claimed the thread for joining yet
        unsigned long long line = 0;
        LogMan* manager = nullptr;
        std::string status;
        std::string logName;
        SearchDirection direction{};
        unsigned long long startLine = 0;
        unsigned long long limit = ~0ULL;
        std::string text;
    };

    struct AsyncSearchReport {
        std::string status;
        unsigned long long line = 0;
        unsigned long long id = 0;
        std::string logName;
        unsigned long long span = 0; // limit - startLine, modulo 2^64
        unsigned long long startLine = 0;
    };

    explicit LogMan(LogManParams params);
    virtual ~LogMan();
    LogMan(const LogMan&) = delete;
    LogMan& operator=(const LogMan&) = delete;

    // Life and configuration.
    // 0 without a store; else 0 when the store loads, -1 when it does not.
    virtual int init();
    // Writes what the logs still buffer, when configured.
    virtual void close();
    virtual void initLogs();
    void setDefaultConfig();
    void commitUnlogged();
    bool loadConfig();
    void reloadConfigFromStore();
    bool loadGlobalOptions();
    bool loadLogStreams();
    bool loadEvents();
    bool isConfigured() const { return configured.load(std::memory_order_acquire); }

    // Logs.
    virtual Log* getLog(const std::string& name);
    virtual unsigned addLog(Log* log);
    // Removes the entry of the log's name and joins the searches on that name. Called by the
    // log's destructor without the log's lock held.
    virtual void delLog(Log* log);
    void clearLog(const std::string& name);
    void clearLog(const std::string& name, const zanto::utils::Url& url);
    void getIpConfig(std::vector<IpConfig>& out);
    void registerIpConfigCallback(IpConfigCallback* callback);
    virtual void notifyServerAboutChanges(const std::vector<IpConfig>& oldList,
                                          const std::vector<IpConfig>& newList);

    // Streams. An empty pointer for an unknown scheme (compared exactly).
    StreamPtr createLogStream(Log* log, const StreamParam& param);
    template <class T> bool registerProtocol(const std::string& scheme, T* /*tag*/)
    {
        zanto::tiny::ZCommonGuard<zanto::tiny::ZMutex> guard(logsLock);
        protocols[scheme] = std::make_shared<ProtocolFactory<T>>();
        return true;
    }
    std::vector<std::string> getProtocols();

    // Shared settings.
    virtual void setRelativePathsRoot(const std::string& root);
    std::string getRelativePathsRoot() const;
    virtual void setSmtpFrom(const std::string& from);
    std::string getSmtpFrom();
    virtual void setSmtpHost(const zanto::utils::Url& host);
    zanto::utils::Url getSmtpHost();
    const std::string& getAppName() const { return appName; }
    zanto::tiny::ZMutex& getMutex() { return logsLock; }

    // Housekeeping: flush old repetitions, send updates, rotate by time.
    virtual void timer();
    // Writes "dump.log" in the current directory: the schemes, then the logs.
    virtual void dump();

    // Asynchronous searches (log_search.cpp).
    bool asyncSearch(AsyncSearchReport& report, const std::string& logName, const std::string& text,
                     unsigned long long startLine, unsigned long long limit,
                     SearchDirection direction);
    bool getSearchReport(AsyncSearchReport& report, unsigned long long id);
    // Stops the search and joins its thread. Always true.
    bool cancelSearch(unsigned long long id);
    void cleanupSearch(pthread_t thread, unsigned long long id);

    // Notification hooks. The base versions mirror changes into the store.
    virtual void onAddStream(const StreamPtr& stream);
    virtual void onDelStream(const StreamPtr& stream);
    void onStreamUrlChange(const StreamPtr& stream, const zanto::utils::Url& url) override;
    virtual void onDelLog(const std::string& name);
    virtual void onRegisterEvent(Log* log, const EventParam& event);
    void onStreamSetFlags(const StreamPtr& stream, unsigned flags) override;
    void onStreamSetRFlags(const StreamPtr& stream, Rotation rotation, unsigned minute,
                                   unsigned hour, unsigned day) override;
    void onStreamSetNextRotate(const StreamPtr& stream, unsigned nextRotate) override;
    void onStreamSetMaxSize(const StreamPtr& stream, unsigned long long maxSize) override;
    void onStreamSetRotateCount(const StreamPtr& stream, unsigned count) override;
    virtual void onLogSetEvent(Log* log, const std::string& eventName, bool enabled);
    virtual void onLogSendUpdate(Log* log, bool force);

private:
    static void asyncSearchThread(void* record);
    static bool searchCallBack(unsigned long long line, void* record);
    void logSearch(bool (*callback)(unsigned long long, void*), AsyncSearchStatus* record);
    // Marks the searches on logName (every search with all) done and joins their threads.
    void stopSearchesOn(const std::string& logName, bool all);
    // The log name and URL text of a stream for the store; false for an empty pointer.
    static bool streamKey(const StreamPtr& stream, std::string& logName, std::string& url);

    std::map<unsigned long long, AsyncSearchStatus> searches;
    zanto::tiny::ZMutex searchLock;
    std::map<std::string, std::shared_ptr<ProtocolFactoryBase>> protocols;
    std::map<std::string, Log*> logs;
    zanto::tiny::ZMutex logsLock;
    mutable zanto::tiny::ZMutex pathsLock;
    std::vector<IpConfigCallback*> ipConfigCallbacks;
    unsigned logSerial = 0;
    std::string relativePathsRoot;
    zanto::utils::Url smtpHost;
    std::string smtpFrom;
    // Read by every log on its write path, which must not take logsLock.
    std::atomic<bool> configured{false};
    std::shared_ptr<LogCfgStore> store;
    std::string appName;
};

} // namespace zanto::log
