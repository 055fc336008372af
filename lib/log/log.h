// A named log channel ("debug", "error", ...). Messages are filtered by event, immediate
// repetitions are folded into one summary line, the event's name is put in front, and the
// text goes to every output stream of the log. Until the manager is configured messages are
// kept in memory (without bound); a log that is never configured prints them to standard
// error when it is destroyed. The log is owned by the code that creates it; it registers
// itself with its manager, which must outlive it.
//
// Lock order: the manager's logs lock, then the log's lock, then a stream's locks. The log
// never waits for the manager's logs lock while it holds its own.
#pragma once

#include "log/filter_rule.h"
#include "log/log_params.h"
#include "log/log_value.h"
#include "log/stream_owner.h"
#include "utils/net/url.h"
#include "utils/stream/date_time.h"
#include "utils/thread/zmutex.h"

#include <boost/core/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include <cstdarg>
#include <ctime>
#include <list>
#include <map>
#include <string>
#include <vector>

namespace zanto::log {

class LogMan;
class LogStream;

class Log : public StreamOwner, private boost::noncopyable {
public:
    // The line number that means "no line".
    static constexpr unsigned long long notFound = ~0ULL;
    // Event value of a message without event.
    static constexpr unsigned noEvent = 0xFFFFFFFFu;
    // Messages formatted by the printf-style entry points are cut to this many bytes.
    static constexpr size_t maxFormatted = 1023;

    // One message on its way to the streams.
    struct BufferItem {
        std::string text;
        bool checkRepeat = true; // takes part in repeat suppression
        bool repeated = false;   // repeats the previous message
        unsigned event = noEvent;
        long time = 0; // Unix time handed to the stream; 0 = now
    };

    // Each constructor keeps the stream parameters for later and registers with the manager.
    Log(LogMan* manager, const std::string& name, const LogParam& param, const StreamParam& stream);
    Log(LogMan* manager, const std::string& name, const LogParam& param,
        const std::vector<StreamParam>& streams);
    Log(LogMan* manager, const std::string& name, const LogParam& param, const StreamParam* streams,
        int count);
    Log(LogMan* manager, const std::string& name, const LogParam& param);

    // Writing. Every entry point returns true.
    virtual bool log(LogValue* value);
    virtual bool log(const std::string& text);
    virtual bool logf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    virtual bool log(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    virtual bool log(unsigned event, long time, const std::string& text);
    virtual bool log(unsigned event, const std::string& text);
    virtual bool logf(unsigned event, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    virtual bool log(unsigned event, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    virtual bool logf(const unsigned* events, int count, const char* fmt, ...)
        __attribute__((format(printf, 4, 5)));
    virtual bool log(const unsigned* events, int count, const char* fmt, ...)
        __attribute__((format(printf, 4, 5)));
    virtual bool vlog(const char* fmt, va_list args) __attribute__((format(printf, 2, 0)));
    virtual bool vlog(unsigned event, const char* fmt, va_list args)
        __attribute__((format(printf, 3, 0)));
    // Logs under events[0] only; nothing when count <= 0.
    virtual bool vlog(const unsigned* events, int count, const char* fmt, va_list args)
        __attribute__((format(printf, 4, 0)));
    virtual bool logRaw(const char* text);
    virtual bool logRaw(unsigned event, const char* text);

    // Reading back through the stream that url selects (see streamFor).
    // Hands lines, size and the two line figures to LogStream::read unchanged.
    virtual unsigned read(const zanto::utils::Url& url, char** lines, unsigned size,
                          unsigned long long from, unsigned long long count);
    virtual bool read(const zanto::utils::Url& url, std::string& line, unsigned long long lineNo);

    // Events.
    virtual bool setEvent(unsigned id, bool enabled, bool notify);
    virtual bool setEvent(const std::string& name, bool enabled, bool notify);
    virtual int delStream(const zanto::utils::Url& url);
    virtual bool registerEvent(const EventParam& event);

    // Unregisters from the manager (joining searches on this log), flushes repetitions and
    // writes or prints what is still buffered.
    virtual ~Log();
    virtual void dump() {}
    // Opens the pending streams and marks the log configured.
    virtual void loadDefaultParams();
    // Marks the log configured without opening anything.
    virtual void configureDone();

    // Streams. addStream results: 0 added, 1 invalid URL, 3 unknown scheme, 4 the stream
    // could not open its target, 5 no stream, 6 a stream with that URL exists.
    unsigned addStream(const StreamParam& param);
    unsigned addStream(const boost::shared_ptr<LogStream>& stream);
    // addStream as on a configured log.
    unsigned addStreamRaw(const StreamParam& param);
    bool changeStream(const zanto::utils::Url& oldUrl, const zanto::utils::Url& newUrl);
    boost::shared_ptr<LogStream> findStream(const zanto::utils::Url& url);
    boost::shared_ptr<LogStream> findReadableStream();
    std::list<boost::shared_ptr<LogStream>> getStreamList();
    // Drops every stream without telling the manager.
    void clearStreams();
    void getIpConfig(std::vector<IpConfig>& out);
    void reopen();
    // Smallest next rotation instant of the streams; 0xFFFFFFFF without streams.
    unsigned getNextRotate();
    void rotate(int force);
    bool clear();

    unsigned readableLines();
    unsigned long long countLines(const zanto::utils::Url& url);
    unsigned getStamp(const zanto::utils::Url& url);
    bool isModified(const zanto::utils::Url& url);

    // Stores an event record without telling anybody.
    bool addEvent(unsigned id, bool enabled);
    bool isEventEnabled(unsigned id);
    std::map<unsigned, EventDesc> getEvents();

    // Searches run on the selected stream without the log's lock (see log_search.cpp).
    unsigned long long search(const zanto::utils::Url& url, FilterRule& rule, unsigned long long from,
                              SearchDirection direction,
                              bool (*callback)(unsigned long long, void*), void* context,
                              unsigned long long limit);
    unsigned long long search(const zanto::utils::Url& url, const std::string& text,
                              unsigned long long from, SearchDirection direction,
                              bool (*callback)(unsigned long long, void*), void* context,
                              unsigned long long limit);
    unsigned long long search(const std::string& text, unsigned long long from,
                              SearchDirection direction,
                              bool (*callback)(unsigned long long, void*), void* context,
                              unsigned long long limit);
    unsigned long long searchDate(const zanto::utils::Url& url, zanto::utils::DateTime& when,
                                  unsigned long long from, SearchDirection direction);
    unsigned long long searchDate(const zanto::utils::Url& url, const std::string& when,
                                  unsigned long long from, SearchDirection direction);
    // A text search on the readable stream: the text is not read as a date.
    unsigned long long searchDate(const std::string& text, unsigned long long from,
                                  SearchDirection direction);
    unsigned long long goToDate(const zanto::utils::Url& url, zanto::utils::DateTime& when,
                                SearchDirection direction);
    unsigned long long searchRange(const zanto::utils::Url& url, FilterRule& rule,
                                   zanto::utils::DateTime& begin, zanto::utils::DateTime& end,
                                   SearchDirection direction);
    unsigned long long searchRange(const zanto::utils::Url& url, std::string& text,
                                   std::string& begin, std::string& end, SearchDirection direction);
    unsigned long long searchRange(const zanto::utils::Url& url, std::string& text,
                                   zanto::utils::DateTime& begin, zanto::utils::DateTime& end,
                                   SearchDirection direction);

    // Housekeeping driven by the manager.
    void commitUnlogged();
    void dumpRepeated();
    // dumpRepeated when the last flush is more than 5 seconds old.
    void dumpOldRepeated();
    void sendUpdate(bool force);

    // What the streams ask of their log.
    std::string getName() const override { return name; }
    LogMan* getLogMan() const override { return manager; }
    StreamHooks* getStreamHooks() const override;
    std::string getRelativePathsRoot() const override;

    unsigned getSerial() const { return serial; }
    bool isConfigured();

    // Syslog facility and severity that the log's syslog streams start from (user, informational).
    static constexpr unsigned defaultSyslogFacility = 1;
    static constexpr unsigned defaultSyslogSeverity = 6;
    unsigned getSyslogFacility() const { return syslogFacility; }
    unsigned getSyslogSeverity() const { return syslogSeverity; }

private:
    void construct(const LogParam& param);
    void doLogging(unsigned event, const std::string& text, bool checkRepeat, long time);
    void doLoggingFinal(BufferItem& item, bool checkRepeat);
    void logToAllStreams(const BufferItem& item);
    void doLogging(LogValue* value);
    void noteNewMessage();
    void dumpToScreen();
    bool eventEnabledLocked(unsigned id) const;
    void setEventBit(unsigned id, bool enabled);
    // The first stream matching a valid url, else (invalid or empty url) the readable stream.
    boost::shared_ptr<LogStream> streamFor(const zanto::utils::Url& url);
    boost::shared_ptr<LogStream> firstReadableLocked() const;
    boost::shared_ptr<LogStream> findStreamLocked(const zanto::utils::Url& url) const;

    std::vector<StreamParam> pendingStreams;
    bool configured = false;
    std::string lastMessage;
    unsigned long lastThread = 0;
    unsigned long long repeatCount = 0;
    unsigned lastEvent = noEvent;
    LogMan* manager;
    std::string name;
    mutable zanto::tiny::ZMutex lock;
    unsigned lastUpdateMs = 0;
    bool upToDate = true;
    unsigned serial = 0;
    time_t lastRepeatFlush = 0;
    std::list<boost::shared_ptr<LogStream>> streams;
    boost::shared_ptr<LogStream> readable;
    std::vector<BufferItem> unlogged;
    std::map<unsigned, EventDesc> events;
    std::vector<unsigned long long> eventBits;
    unsigned long long eventCount = 0;
    bool committing = false;
    unsigned syslogFacility = defaultSyslogFacility;
    unsigned syslogSeverity = defaultSyslogSeverity;
};

} // namespace zanto::log
