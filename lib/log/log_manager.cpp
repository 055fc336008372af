/*
 * Keeps a registry of logs by name together with the stream scheme factories and the shared
 * settings: relative-paths root, SMTP sender and host. It reports stream and event changes to an
 * optional LogCfgStore. logsLock guards the registry, the factories, the IP-config callbacks and
 * the SMTP fields. pathsLock guards only the root. Configuration runs in this order: init loads
 * the store, then loadConfig applies global options, stored streams and events, and last opens the
 * constructor streams of every log still unconfigured. timer drives each log's periodic flushing,
 * updates and rotation.
 */
#include "log/log_manager.h"

#include "log/log.h"
#include "log/log_stream.h"
#include "log/stream_schemes.h"
#include "utils/thread/zclock.h"

#include <fcntl.h>
#include <unistd.h>

namespace zanto::log {

using zanto::utils::Url;
using Guard = zanto::tiny::ZCommonGuard<zanto::tiny::ZMutex>;

LogMan::LogMan(LogManParams params)
    : relativePathsRoot(std::move(params.relativePathsRoot)), store(std::move(params.store)),
      appName(std::move(params.appName))
{
    // Stream schemes are registered once, at construction.
    registerStreamSchemes(*this);
}

LogMan::~LogMan()
{
    {
        // Only the registry is emptied: the logs themselves belong to their creators and are not
        // touched.
        Guard guard(logsLock);
        protocols.clear();
        logs.clear();
        logSerial = 0;
    }
    // A search thread still running would outlive its manager: stop and join every one.
    stopSearchesOn(std::string(), true);
    store.reset();
}

// ---- Life and configuration ----

int LogMan::init()
{
    // Without a store there is nothing to load, so init succeeds; a failed load gives -1.
    if (!store)
        return 0;
    return store->load() ? 0 : -1;
}

void LogMan::setDefaultConfig()
{
    Guard guard(logsLock);
    // Logs that loadLogStreams already marked configured are skipped, so their pending constructor
    // streams are never opened and the stored streams stand alone.
    for (const auto& [name, log] : logs)
        if (!log->isConfigured())
            log->loadDefaultParams();
    configured = true;
}

void LogMan::initLogs()
{
    setDefaultConfig();
}

void LogMan::close()
{
    // Before configuration messages stay buffered in each log instead of being committed.
    if (isConfigured())
        commitUnlogged();
}

void LogMan::commitUnlogged()
{
    Guard guard(logsLock);
    for (const auto& [name, log] : logs)
        log->commitUnlogged();
}

bool LogMan::loadConfig()
{
    if (!store)
        return false;
    Guard guard(logsLock);
    // Short-circuits: a failed global-options load skips streams and events and leaves configured
    // unchanged.
    if (!loadGlobalOptions() || !loadLogStreams() || !loadEvents())
        return false;
    setDefaultConfig();
    configured = true;
    return true;
}

void LogMan::reloadConfigFromStore()
{
    Guard guard(logsLock);
    configured = false;
    loadGlobalOptions();
    loadLogStreams();
    loadEvents();
    configured = true;
}

bool LogMan::loadGlobalOptions()
{
    LogCfgGlobal global;
    if (!store || !store->getGlobalOptions(global))
        return false;
    setRelativePathsRoot(global.relativePathsRoot);
    setSmtpFrom(global.smtpFrom);
    setSmtpHost(Url(global.smtpHost));
    return true;
}

bool LogMan::loadLogStreams()
{
    std::vector<LogCfgStream> records;
    if (!store || !store->getStreams(records))
        return false;
    // Each stored stream replaces any stream with the same URL (delStream, then addStream), so a
    // reload does not fail with result 6.
    for (const LogCfgStream& record : records) {
        Log* log = getLog(record.logName);
        if (!log) {
            // Lets the store drop the stale entry.
            onDelLog(record.logName);
            continue;
        }
        log->configureDone();
        const Url url(record.url);
        log->delStream(url);
        log->addStream(StreamParam(url, record.flags, record.rotateCount, record.rotation,
                                   record.maxSize, record.nextRotate, record.rotateMin,
                                   record.rotateHour, record.rotateDay));
    }
    return true;
}

bool LogMan::loadEvents()
{
    std::vector<LogCfgEvent> records;
    if (!store || !store->getEvents(records))
        return false;
    // Records for unregistered logs are skipped; notify is false so the change is not echoed back
    // to the store.
    for (const LogCfgEvent& record : records)
        if (Log* log = getLog(record.logName))
            log->setEvent(record.eventName, record.enabled, false);
    return true;
}

// ---- Logs ----

unsigned LogMan::addLog(Log* log)
{
    Guard guard(logsLock);
    // A second log with the same name takes the place of the first in the map; the serial counts
    // every registration from 0.
    logs[log->getName()] = log;
    return logSerial++;
}

void LogMan::delLog(Log* log)
{
    bool removed = false;
    {
        Guard guard(logsLock);
        removed = logs.erase(log->getName()) > 0;
    }
    // searchLock is taken only after logsLock is released.
    if (removed)
        stopSearchesOn(log->getName(), false);
}

Log* LogMan::getLog(const std::string& name)
{
    Guard guard(logsLock);
    auto it = logs.find(name);
    return it == logs.end() ? nullptr : it->second;
}

void LogMan::clearLog(const std::string& name)
{
    Guard guard(logsLock);
    // getLog takes logsLock again while this call already holds it.
    if (Log* log = getLog(name))
        log->clear();
}

void LogMan::clearLog(const std::string& name, const Url& url)
{
    Guard guard(logsLock);
    // An unknown log or URL does nothing; only the matching stream is cleared.
    if (Log* log = getLog(name))
        if (StreamPtr stream = log->findStream(url))
            stream->clear();
}

void LogMan::getIpConfig(std::vector<IpConfig>& out)
{
    Guard guard(logsLock);
    for (const auto& [name, log] : logs)
        log->getIpConfig(out);
}

void LogMan::registerIpConfigCallback(IpConfigCallback* callback)
{
    Guard guard(logsLock);
    ipConfigCallbacks.push_back(callback);
}

void LogMan::notifyServerAboutChanges(const std::vector<IpConfig>& oldList,
                                      const std::vector<IpConfig>& newList)
{
    Guard guard(logsLock);
    for (IpConfigCallback* callback : ipConfigCallbacks)
        callback->ipConfigChanged(oldList, newList);
}

// ---- Streams ----

LogMan::StreamPtr LogMan::createLogStream(Log* log, const StreamParam& param)
{
    // The scheme is taken before locking; an unknown scheme yields an empty pointer.
    const std::string scheme = Url(param.url).getProtocol();
    Guard guard(logsLock);
    auto factory = protocols.find(scheme);
    if (factory == protocols.end())
        return {};
    return factory->second->create(log, param);
}

std::vector<std::string> LogMan::getProtocols()
{
    Guard guard(logsLock);
    std::vector<std::string> schemes;
    for (const auto& [scheme, factory] : protocols)
        schemes.push_back(scheme);
    return schemes;
}

// ---- Shared settings ----

void LogMan::setRelativePathsRoot(const std::string& root)
{
    {
        // pathsLock is released before logsLock is taken, so the two locks are never held together
        // here.
        Guard guard(pathsLock);
        relativePathsRoot = root;
    }
    Guard guard(logsLock);
    // Every stream of every log is reopened so that relative paths resolve against the new root.
    for (const auto& [name, log] : logs)
        log->reopen();
}

std::string LogMan::getRelativePathsRoot() const
{
    Guard guard(pathsLock);
    return relativePathsRoot;
}

void LogMan::setSmtpFrom(const std::string& from)
{
    Guard guard(logsLock);
    smtpFrom = from;
}

std::string LogMan::getSmtpFrom()
{
    Guard guard(logsLock);
    return smtpFrom;
}

void LogMan::setSmtpHost(const Url& host)
{
    Guard guard(logsLock);
    smtpHost = host;
}

Url LogMan::getSmtpHost()
{
    Guard guard(logsLock);
    return smtpHost;
}

// ---- Housekeeping ----

void LogMan::timer()
{
    // now is read once for the whole pass. A log without streams reports 0xFFFFFFFF, which no
    // 32-bit now exceeds, so it never rotates. A stream due at 1000 rotates on a tick at 1001 but
    // not at 1000.
    const unsigned now = static_cast<unsigned>(zanto::tiny::clockSource().wallClock().tv_sec);
    Guard guard(logsLock);
    for (const auto& [name, log] : logs) {
        log->dumpOldRepeated();
        log->sendUpdate(false);
        if (now > log->getNextRotate())
            log->rotate(0);
    }
}

void LogMan::dump()
{
    Guard guard(logsLock);
    std::string text;
    for (const auto& [scheme, factory] : protocols)
        text += scheme + "\n";
    // Keys are the names logs registered under, so a line normally reads like "debug: debug".
    for (const auto& [key, log] : logs)
        text += key + ": " + log->getName() + "\n";
    // Never follows a link planted under the name; private to the user.
    const int fd = ::open("dump.log", O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    size_t done = 0;
    // Loops over partial writes; an error or a zero-byte write ends the dump with what was written
    // so far.
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    ::close(fd);
}

// ---- Notification hooks ----

bool LogMan::streamKey(const StreamPtr& stream, std::string& logName, std::string& url)
{
    if (!stream)
        return false;
    StreamOwner* owner = stream->getLog();
    // A stream without an owner is still reported, under an empty log name.
    logName = owner ? owner->getName() : std::string();
    url = stream->getUrl().getText();
    return true;
}

void LogMan::onAddStream(const StreamPtr& stream)
{
    std::string logName, url;
    if (!store || !streamKey(stream, logName, url))
        return;
    store->addStream(logName, url, stream->getFlags(), stream->getMaxSize(),
                     stream->getRotateFlags(), stream->getRotateCount(), stream->getRotateMin(),
                     stream->getRotateHour(), stream->getRotateDay());
}

void LogMan::onDelStream(const StreamPtr& stream)
{
    std::string logName, url;
    if (!store || !streamKey(stream, logName, url))
        return;
    store->delStream(logName, url);
}

// URL changes are not passed to the store.
void LogMan::onStreamUrlChange(const StreamPtr&, const Url&) {}

void LogMan::onDelLog(const std::string& name)
{
    if (store)
        store->delLog(name);
}

void LogMan::onRegisterEvent(Log* log, const EventParam& event)
{
    // A newly registered event is always stored disabled, whatever the EventParam holds.
    if (store && log)
        store->addEvent(LogCfgEvent{log->getName(), event.name, false});
}

void LogMan::onStreamSetFlags(const StreamPtr& stream, unsigned flags)
{
    std::string logName, url;
    if (store && streamKey(stream, logName, url))
        store->setFlags(logName, url, flags);
}

void LogMan::onStreamSetRFlags(const StreamPtr& stream, Rotation rotation, unsigned minute,
                               unsigned hour, unsigned day)
{
    std::string logName, url;
    if (store && streamKey(stream, logName, url))
        store->setRotation(logName, url, rotation, minute, hour, day);
}

// Next-rotation instants are not stored.
void LogMan::onStreamSetNextRotate(const StreamPtr&, unsigned) {}

void LogMan::onStreamSetMaxSize(const StreamPtr& stream, unsigned long long maxSize)
{
    std::string logName, url;
    if (store && streamKey(stream, logName, url))
        store->setMaxSize(logName, url, maxSize);
}

void LogMan::onStreamSetRotateCount(const StreamPtr& stream, unsigned count)
{
    std::string logName, url;
    if (store && streamKey(stream, logName, url))
        store->setRotateCount(logName, url, count);
}

void LogMan::onLogSetEvent(Log* log, const std::string& eventName, bool enabled)
{
    if (store && log)
        store->setEvent(LogCfgEvent{log->getName(), eventName, enabled});
}

// Update notifications end here.
void LogMan::onLogSendUpdate(Log*, bool) {}

} // namespace zanto::log
