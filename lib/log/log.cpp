// A message travels: entry point (formatted outside the lock) -> doLogging (buffered while the
// manager is unconfigured) -> doLoggingFinal (event filter, repeat suppression, event prefix)
// -> logToAllStreams -> LogStream::log. Everything after the entry point runs under the
// log's lock.
#include "log/log.h"

#include "log/log_manager.h"
#include "log/log_stream.h"
#include "utils/base/str_format.h"
#include "utils/thread/zclock.h"
#include "utils/thread/zthread.h"

#include <algorithm>

namespace zanto::log {

using zanto::utils::Url;
using Guard = zanto::tiny::ZCommonGuard<zanto::tiny::ZMutex>;

namespace {

// Wall-clock seconds from the library's replaceable clock.
time_t nowSeconds()
{
    // Whole seconds, rounded down from milliseconds.
    return static_cast<time_t>(zanto::tiny::millisec64() / 1000);
}

// Least gap in milliseconds between two update notices sent to the manager by noteNewMessage and
// sendUpdate.
constexpr unsigned UPDATE_INTERVAL_MS = 1001;
// Age in seconds after which dumpOldRepeated writes out a pending repeat summary.
constexpr time_t REPEAT_FLUSH_AGE = 5;
// Highest event id that registerEvent, setEvent and addEvent accept.
constexpr unsigned MAX_EVENT_ID = 255;

} // namespace

// ---- Construction and destruction ----

Log::Log(LogMan* manager, const std::string& name, const LogParam& param, const StreamParam& stream)
    : manager(manager), name(name)
{
    // Streams given at construction are only queued here; loadDefaultParams opens them.
    pendingStreams.push_back(stream);
    construct(param);
}

Log::Log(LogMan* manager, const std::string& name, const LogParam& param,
         const std::vector<StreamParam>& streams)
    : pendingStreams(streams), manager(manager), name(name)
{
    construct(param);
}

Log::Log(LogMan* manager, const std::string& name, const LogParam& param, const StreamParam* params,
         int count)
    : manager(manager), name(name)
{
    // A null array or a count of 0 or less queues no streams.
    for (int i = 0; params && i < count; ++i)
        pendingStreams.push_back(params[i]);
    construct(param);
}

Log::Log(LogMan* manager, const std::string& name, const LogParam& param)
    : manager(manager), name(name)
{
    construct(param);
}

void Log::construct(const LogParam& param)
{
    eventCount = param.eventCount;
    // One 64-bit word per 64 event ids, rounded up: eventCount 65 gives 2 words. Every event
    // starts disabled.
    eventBits.assign((eventCount + 63) / 64, 0);
    // Starting the flush clock now keeps dumpOldRepeated from flushing at once.
    lastRepeatFlush = nowSeconds();
    if (manager)
        serial = manager->addLog(this);
}

Log::~Log()
{
    // Unregistering joins the searches on this log; they may need the log's lock, so it must
    // not be held here.
    if (manager)
        manager->delLog(this);
    // Writes any pending repeat summary while the streams are still attached.
    dumpRepeated();
    // Neither step may run under the log's lock: both may need the manager's logs lock.
    if (!isConfigured())
        dumpToScreen();
    else if (manager && manager->isConfigured())
        commitUnlogged();
    Guard guard(lock);
    readable.reset();
    streams.clear();
}

StreamHooks* Log::getStreamHooks() const
{
    return manager;
}

std::string Log::getRelativePathsRoot() const
{
    return manager ? manager->getRelativePathsRoot() : std::string();
}

bool Log::isConfigured()
{
    Guard guard(lock);
    return configured;
}

// ---- Entry points ----

bool Log::log(LogValue* value)
{
    // The event check runs before the lock is taken; a disabled event is dropped yet still
    // reported as success.
    if (value && value->eventId != noEvent && !isEventEnabled(value->eventId))
        return true;
    Guard guard(lock);
    doLogging(value);
    return true;
}

bool Log::log(const std::string& text)
{
    Guard guard(lock);
    // Plain text has no event, goes through the repeat check and carries time 0.
    doLogging(noEvent, text, true, 0);
    return true;
}

bool Log::logf(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    vlog(fmt, args);
    va_end(args);
    return true;
}

bool Log::log(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    vlog(fmt, args);
    va_end(args);
    return true;
}

bool Log::log(unsigned event, long time, const std::string& text)
{
    Guard guard(lock);
    doLogging(event, text, true, time);
    return true;
}

bool Log::log(unsigned event, const std::string& text)
{
    return log(event, 0L, text);
}

bool Log::logf(unsigned event, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    vlog(event, fmt, args);
    va_end(args);
    return true;
}

bool Log::log(unsigned event, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    vlog(event, fmt, args);
    va_end(args);
    return true;
}

bool Log::logf(const unsigned* events, int count, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    vlog(events, count, fmt, args);
    va_end(args);
    return true;
}

bool Log::log(const unsigned* events, int count, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    vlog(events, count, fmt, args);
    va_end(args);
    return true;
}

bool Log::vlog(const char* fmt, va_list args)
{
    return vlog(noEvent, fmt, args);
}

bool Log::vlog(unsigned event, const char* fmt, va_list args)
{
    // The message is formatted before the lock is taken, into a buffer of maxFormatted + 1 bytes,
    // so formatting never runs under the lock.
    char buffer[maxFormatted + 1];
    zanto::utils::vsnprintfx(buffer, sizeof buffer, fmt, args);
    Guard guard(lock);
    doLogging(event, buffer, true, 0);
    return true;
}

bool Log::vlog(const unsigned* events, int count, const char* fmt, va_list args)
{
    // Only the first event of the list is used; a null or empty list logs nothing.
    if (!events || count <= 0)
        return true;
    return vlog(events[0], fmt, args);
}

bool Log::logRaw(const char* text)
{
    return logRaw(noEvent, text);
}

bool Log::logRaw(unsigned event, const char* text)
{
    Guard guard(lock);
    // A null text is logged as an empty one.
    doLogging(event, text ? text : "", true, 0);
    return true;
}

// ---- The write path (lock held) ----

void Log::doLogging(unsigned event, const std::string& text, bool checkRepeat, long time)
{
    // Until the manager is configured, messages wait in unlogged with their event, time and repeat
    // flag.
    if (!manager || !manager->isConfigured()) {
        unlogged.push_back(BufferItem{text, checkRepeat, false, event, time});
        return;
    }
    // Buffered messages are written first, so output keeps the order in which messages arrived.
    commitUnlogged();
    BufferItem item{text, checkRepeat, false, event, time};
    doLoggingFinal(item, checkRepeat);
}

void Log::doLoggingFinal(BufferItem& item, bool checkRepeat)
{
    // Buffered items replayed by commitUnlogged pass this filter too, so an event disabled in the
    // meantime is dropped.
    if (item.event != noEvent && !eventEnabledLocked(item.event))
        return;

    bool repeated = false;
    if (checkRepeat) {
        const unsigned long tid = zanto::tiny::threadID();
        // A repeat must match the last text, event and thread; an empty last message never counts.
        // For "a", "a", "a", "b", the count reaches 3, and at "b" dumpRepeated writes "Last
        // message repeated 3 times" before "b" becomes the last message.
        if (!lastMessage.empty() && item.text == lastMessage && item.event == lastEvent &&
            tid == lastThread) {
            ++repeatCount;
            repeated = true;
        } else {
            if (!lastMessage.empty())
                dumpRepeated();
            lastMessage = item.text;
            repeatCount = 1;
            lastEvent = item.event;
            lastThread = tid;
        }
    }

    // The "{name} " prefix is added after the repeat check, so repeats are compared on the raw
    // text; an event named "net" turns "up" into "{net} up".
    auto event = events.find(item.event);
    if (event != events.end())
        item.text = "{" + event->second.name + "} " + item.text;
    item.repeated = repeated;

    logToAllStreams(item);
    // Repeats send no update notice.
    if (!repeated)
        noteNewMessage();
}

void Log::logToAllStreams(const BufferItem& item)
{
    for (const auto& stream : streams) {
        const unsigned flags = stream->getFlags();
        if (flags & FLAG_DISABLED)
            continue;
        // A stream that sees repeats gets every occurrence but none of the summary lines.
        const bool wanted = (flags & FLAG_SEE_REPEATS) ? item.checkRepeat : !item.repeated;
        if (wanted)
            stream->log(item.text, item.time);
    }
}

void Log::doLogging(LogValue* value)
{
    // Structured values go to every stream, with no disabled flag, event prefix or repeat check.
    for (const auto& stream : streams)
        stream->log(value);
    noteNewMessage();
}

void Log::noteNewMessage()
{
    upToDate = false;
    const unsigned now = zanto::tiny::millisec();
    // Unsigned subtraction keeps the gap right when the millisecond counter wraps. Inside the gap
    // upToDate stays false, so a later sendUpdate can send the notice.
    if (now - lastUpdateMs >= UPDATE_INTERVAL_MS) {
        lastUpdateMs = now;
        upToDate = true;
        manager->onLogSendUpdate(this, false);
    }
}

void Log::commitUnlogged()
{
    Guard guard(lock);
    // committing stops a nested call, reached through dumpRepeated and doLogging while the buffer
    // is replayed, from starting a second replay.
    if (!manager || !manager->isConfigured() || committing)
        return;
    // Written items leave the buffer and committing is cleared even when a stream throws.
    struct Commit {
        Log& log;
        size_t written = 0;
        ~Commit()
        {
            log.unlogged.erase(log.unlogged.begin(),
                               log.unlogged.begin() + static_cast<std::ptrdiff_t>(written));
            log.committing = false;
        }
    } commit{*this};
    committing = true;
    while (commit.written < unlogged.size()) {
        // The index moves on before the item is written, so an item whose write throws still
        // counts as written and is not replayed.
        BufferItem item = unlogged[commit.written++];
        doLoggingFinal(item, true);
    }
}

void Log::dumpRepeated()
{
    Guard guard(lock);
    // The flush time resets even when nothing is pending, which restarts dumpOldRepeated's wait.
    lastRepeatFlush = nowSeconds();
    if (lastMessage.empty())
        return;
    // Cleared before writing, so that a nested flush (a buffered message written on the way)
    // cannot write the same summary twice.
    const std::string message = std::move(lastMessage);
    const unsigned long long count = repeatCount;
    lastMessage.clear();
    repeatCount = 0;
    // Two occurrences write the message once more instead of a summary; a single one writes
    // nothing.
    if (count == 2) {
        doLogging(lastEvent, message, false, 0);
    } else if (count > 2) {
        char summary[64];
        zanto::utils::snprintfx(summary, sizeof summary, "Last message repeated %llu times", count);
        doLogging(lastEvent, summary, false, 0);
    }
}

void Log::dumpOldRepeated()
{
    Guard guard(lock);
    // With lastRepeatFlush 100, the flush happens at now 106 (100 < 101) but not at 105 (100 < 100
    // is false).
    if (lastRepeatFlush < nowSeconds() - REPEAT_FLUSH_AGE)
        dumpRepeated();
}

void Log::sendUpdate(bool force)
{
    Guard guard(lock);
    const unsigned now = zanto::tiny::millisec();
    // force skips both the throttle and the upToDate check.
    if (force || (!upToDate && now - lastUpdateMs >= UPDATE_INTERVAL_MS)) {
        lastUpdateMs = now;
        upToDate = true;
        if (manager)
            manager->onLogSendUpdate(this, force);
    }
}

void Log::dumpToScreen()
{
    Guard guard(lock);
    if (configured || !manager)
        return;
    // The lock is released while the manager creates the stderr stream and taken again to attach
    // it.
    guard.unlock();
    const StreamParam param(Url("stderr:///"), FLAG_NEWLINE, 0, RotateNone, 0, NEVER_ROTATE, 0, 0,
                            1);
    boost::shared_ptr<LogStream> stream = manager->createLogStream(this, param);
    Guard again(lock);
    if (stream)
        streams.push_back(stream);
    std::vector<BufferItem> items;
    items.swap(unlogged);
    // Buffered items go straight to the streams, skipping the event filter and repeat check of
    // doLoggingFinal.
    for (const BufferItem& item : items)
        logToAllStreams(item);
}

// ---- Streams ----

unsigned Log::addStream(const StreamParam& param)
{
    // Result codes: 0 added or queued, 1 invalid URL, 3 no manager or no stream created, 4 stream
    // not ok, 5 null stream, 6 a stream with a matching URL is already present.
    if (!Url(param.url).isValid())
        return 1;
    {
        Guard guard(lock);
        if (!configured) {
            pendingStreams.push_back(param);
            return 0;
        }
    }
    return addStreamRaw(param);
}

unsigned Log::addStreamRaw(const StreamParam& param)
{
    if (!Url(param.url).isValid())
        return 1;
    if (!manager)
        return 3;
    boost::shared_ptr<LogStream> stream = manager->createLogStream(this, param);
    if (!stream)
        return 3;
    if (!stream->isOk())
        return 4;
    return addStream(stream);
}

unsigned Log::addStream(const boost::shared_ptr<LogStream>& stream)
{
    if (!stream)
        return 5;
    {
        Guard guard(lock);
        const Url url = stream->getUrl();
        for (const auto& existing : streams)
            if (existing->urlMatches(url))
                return 6;
        streams.push_back(stream);
        // The first stream with readable lines becomes the default for reading back.
        if (!readable && stream->readableLines() != 0)
            readable = stream;
    }
    if (manager)
        manager->onAddStream(stream);
    return 0;
}

int Log::delStream(const Url& url)
{
    Guard guard(lock);
    auto it = std::find_if(streams.begin(), streams.end(),
                           [&](const auto& stream) { return stream->urlMatches(url); });
    if (it == streams.end())
        return 0;
    boost::shared_ptr<LogStream> removed = *it;
    streams.erase(it);
    // When the default reader is removed, the next stream with readable lines takes its place, or
    // none.
    if (removed == readable)
        readable = firstReadableLocked();
    if (manager)
        manager->onDelStream(removed);
    // Returns 0 whether or not a stream matched.
    return 0;
}

bool Log::changeStream(const Url& oldUrl, const Url& newUrl)
{
    boost::shared_ptr<LogStream> stream;
    {
        Guard guard(lock);
        stream = findStreamLocked(oldUrl);
    }
    if (!stream)
        return false;
    // Under the same scheme the new stream keeps the old one's parameters; under another scheme it
    // starts from fixed parameters, and in both cases only the URL changes.
    const bool sameScheme = Url(oldUrl).getProtocol() == Url(newUrl).getProtocol();
    StreamParam param = sameScheme ? stream->getStreamParam()
                                   : StreamParam(newUrl, 0x4C040000, 0, RotateNone, 0,
                                                 NEVER_ROTATE, 0, 0, 1);
    param.url = newUrl;
    // The new stream is added before the old one is removed, so a failed add leaves the old stream
    // in place.
    if (addStream(param) != 0)
        return false;
    delStream(oldUrl);
    return true;
}

boost::shared_ptr<LogStream> Log::findStreamLocked(const Url& url) const
{
    for (const auto& stream : streams)
        if (stream->urlMatches(url))
            return stream;
    return {};
}

boost::shared_ptr<LogStream> Log::firstReadableLocked() const
{
    for (const auto& stream : streams)
        if (stream->readableLines() != 0)
            return stream;
    return {};
}

boost::shared_ptr<LogStream> Log::findStream(const Url& url)
{
    Guard guard(lock);
    return findStreamLocked(url);
}

boost::shared_ptr<LogStream> Log::findReadableStream()
{
    Guard guard(lock);
    return firstReadableLocked();
}

std::list<boost::shared_ptr<LogStream>> Log::getStreamList()
{
    Guard guard(lock);
    return streams;
}

void Log::clearStreams()
{
    Guard guard(lock);
    streams.clear();
    readable.reset();
}

void Log::getIpConfig(std::vector<IpConfig>& out)
{
    Guard guard(lock);
    for (const auto& stream : streams)
        stream->getIpConfig(out);
}

void Log::reopen()
{
    Guard guard(lock);
    for (const auto& stream : streams)
        stream->reopen();
}

unsigned Log::getNextRotate()
{
    Guard guard(lock);
    // The earliest rotation among the streams; NEVER_ROTATE when there are none.
    unsigned next = NEVER_ROTATE;
    for (const auto& stream : streams)
        next = std::min(next, stream->getNextRotate());
    return next;
}

void Log::rotate(int force)
{
    Guard guard(lock);
    for (const auto& stream : streams) {
        if (stream->getFlags() & FLAG_NO_AUTO_ROTATE)
            continue;
        // Any pending repeat summary is written out before each stream rotates.
        dumpRepeated();
        // Only a rotation of the default reader sends a forced update.
        if (stream->rotate(force) && stream == readable) {
            upToDate = true;
            lastUpdateMs = zanto::tiny::millisec();
            if (manager)
                manager->onLogSendUpdate(this, true);
        }
    }
}

bool Log::clear()
{
    Guard guard(lock);
    dumpRepeated();
    bool cleared = true;
    for (const auto& stream : streams) {
        // The clear runs before the &&, so every stream is cleared even after one fails; the
        // result is false if any failed.
        cleared = stream->clear() && cleared;
        if (stream == readable) {
            upToDate = true;
            lastUpdateMs = zanto::tiny::millisec();
            if (manager)
                manager->onLogSendUpdate(this, true);
        }
    }
    return cleared;
}

// ---- Reading back ----

boost::shared_ptr<LogStream> Log::streamFor(const Url& url)
{
    // An invalid or empty URL picks the default reader. Only the lookup runs under the lock; the
    // returned pointer keeps the stream alive for the call that follows.
    const bool byUrl = Url(url).isValid();
    Guard guard(lock);
    return byUrl ? findStreamLocked(url) : readable;
}

unsigned Log::readableLines()
{
    boost::shared_ptr<LogStream> stream = streamFor(Url());
    return stream ? stream->readableLines() : 0;
}

unsigned long long Log::countLines(const Url& url)
{
    boost::shared_ptr<LogStream> stream = streamFor(url);
    return stream ? stream->countLines() : 0;
}

unsigned Log::getStamp(const Url& url)
{
    boost::shared_ptr<LogStream> stream = streamFor(url);
    return stream ? stream->getStamp() : 0;
}

bool Log::isModified(const Url& url)
{
    boost::shared_ptr<LogStream> stream = streamFor(url);
    return stream ? stream->isModified() : false;
}

unsigned Log::read(const Url& url, char** lines, unsigned size, unsigned long long from,
                   unsigned long long count)
{
    boost::shared_ptr<LogStream> stream = streamFor(url);
    return stream ? stream->read(lines, size, from, count) : 0;
}

bool Log::read(const Url& url, std::string& line, unsigned long long lineNo)
{
    boost::shared_ptr<LogStream> stream = streamFor(url);
    return stream ? stream->read(line, lineNo) : false;
}

// ---- Events ----

bool Log::eventEnabledLocked(unsigned id) const
{
    // Ids at or above eventCount count as disabled; id 70 is bit 6 of word 1.
    if (id >= eventCount)
        return false;
    return (eventBits[id / 64] >> (id % 64)) & 1;
}

void Log::setEventBit(unsigned id, bool enabled)
{
    const unsigned long long bit = 1ULL << (id % 64);
    if (enabled)
        eventBits[id / 64] |= bit;
    else
        eventBits[id / 64] &= ~bit;
}

bool Log::isEventEnabled(unsigned id)
{
    Guard guard(lock);
    return eventEnabledLocked(id);
}

std::map<unsigned, EventDesc> Log::getEvents()
{
    Guard guard(lock);
    return events;
}

bool Log::registerEvent(const EventParam& event)
{
    // Id 0 is refused here but accepted by setEvent and addEvent.
    if (event.id == 0 || event.id > MAX_EVENT_ID || event.id >= eventCount)
        return false;
    Guard guard(lock);
    bool enabled = false;
    auto known = events.find(event.id);
    // Registering again keeps the event's enabled state; a new event starts disabled and is
    // reported to the manager once.
    if (known != events.end()) {
        enabled = known->second.enabled;
    } else {
        setEventBit(event.id, false);
        if (manager)
            manager->onRegisterEvent(this, event);
    }
    events[event.id] = EventDesc{event.name, event.description, event.id, event.parent, enabled};
    return true;
}

bool Log::setEvent(unsigned id, bool enabled, bool notify)
{
    if (id > MAX_EVENT_ID || id >= eventCount)
        return false;
    Guard guard(lock);
    auto known = events.find(id);
    if (known == events.end())
        return false;
    known->second.enabled = enabled;
    setEventBit(id, enabled);
    if (notify && manager)
        manager->onLogSetEvent(this, known->second.name, enabled);
    return true;
}

bool Log::setEvent(const std::string& eventName, bool enabled, bool notify)
{
    Guard guard(lock);
    // The first event with that name wins.
    for (const auto& [id, desc] : events)
        if (desc.name == eventName)
            return setEvent(id, enabled, notify);
    return false;
}

bool Log::addEvent(unsigned id, bool enabled)
{
    if (id > MAX_EVENT_ID || id >= eventCount)
        return false;
    Guard guard(lock);
    // Overwrites any known event with an empty name and description, and tells the manager
    // nothing.
    events[id] = EventDesc{"", "", id, 0, enabled};
    setEventBit(id, enabled);
    return true;
}

// ---- Configuration ----

void Log::loadDefaultParams()
{
    if (!manager)
        return;
    // The manager's mutex is taken before the log's lock.
    Guard managerGuard(manager->getMutex());
    Guard guard(lock);
    // Each pending stream is opened through addStreamRaw; its result is not checked, and
    // configured is set even when one fails.
    for (const StreamParam& param : pendingStreams)
        addStreamRaw(param);
    configured = true;
}

void Log::configureDone()
{
    Guard guard(lock);
    configured = true;
}

} // namespace zanto::log
