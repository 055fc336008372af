// Log searches: the log's synchronous searches, which pick a stream under the log's lock and
// run on it without that lock, and the manager's asynchronous text searches.
//
// An asynchronous search is one record in LogMan::searches and one joinable thread. The
// thread takes searchLock only to publish its line and result, never while reading the log.
// Whoever first marks a record not joinable (a report of a finished search, cancelSearch,
// delLog) joins its thread and then removes the record, so every thread is joined once.
#include "log/log.h"
#include "log/log_manager.h"
#include "log/log_stream.h"
#include "utils/thread/zthread.h"

#include <utility>

namespace zanto::log {

using zanto::utils::DateTime;
using zanto::utils::Url;
using Guard = zanto::tiny::ZCommonGuard<zanto::tiny::ZMutex>;

namespace {

// Priority given to each asynchronous search thread as it starts.
constexpr zanto::tiny::ThreadPriority SEARCH_PRIORITY = 10;

} // namespace

// ---- Synchronous searches of a log ----

unsigned long long Log::search(const Url& url, FilterRule& rule, unsigned long long from,
                               SearchDirection direction,
                               bool (*callback)(unsigned long long, void*), void* context,
                               unsigned long long limit)
{
    // The shared pointer keeps the chosen stream alive for the whole search, even after the log's
    // lock is released; without a stream the result is notFound.
    boost::shared_ptr<LogStream> stream = streamFor(url);
    return stream ? stream->search(rule, from, direction, callback, context, limit) : notFound;
}

unsigned long long Log::search(const Url& url, const std::string& text, unsigned long long from,
                               SearchDirection direction,
                               bool (*callback)(unsigned long long, void*), void* context,
                               unsigned long long limit)
{
    // Plain text is always searched without regard to case.
    InsensitiveCompareFilterRule rule(text);
    return search(url, rule, from, direction, callback, context, limit);
}

unsigned long long Log::search(const std::string& text, unsigned long long from,
                               SearchDirection direction,
                               bool (*callback)(unsigned long long, void*), void* context,
                               unsigned long long limit)
{
    return search(Url(), text, from, direction, callback, context, limit);
}

unsigned long long Log::searchDate(const Url& url, DateTime& when, unsigned long long from,
                                   SearchDirection direction)
{
    boost::shared_ptr<LogStream> stream = streamFor(url);
    return stream ? stream->searchDate(when, from, direction) : notFound;
}

unsigned long long Log::searchDate(const Url& url, const std::string& when, unsigned long long from,
                                   SearchDirection direction)
{
    // The text is parsed in any format that DateTime accepts.
    DateTime date(when.c_str(), DateTime::FormatAny);
    return searchDate(url, date, from, direction);
}

unsigned long long Log::searchDate(const std::string& text, unsigned long long from,
                                   SearchDirection direction)
{
    return search(Url(), text, from, direction, nullptr, nullptr, notFound);
}

unsigned long long Log::goToDate(const Url& url, DateTime& when, SearchDirection direction)
{
    boost::shared_ptr<LogStream> stream = streamFor(url);
    return stream ? stream->goToDate(when, direction) : notFound;
}

unsigned long long Log::searchRange(const Url& url, FilterRule& rule, DateTime& begin,
                                    DateTime& end, SearchDirection direction)
{
    boost::shared_ptr<LogStream> stream = streamFor(url);
    return stream ? stream->searchRange(rule, begin, end, direction) : notFound;
}

unsigned long long Log::searchRange(const Url& url, std::string& text, std::string& begin,
                                    std::string& end, SearchDirection direction)
{
    DateTime from(begin.c_str(), DateTime::FormatAny);
    DateTime to(end.c_str(), DateTime::FormatAny);
    return searchRange(url, text, from, to, direction);
}

unsigned long long Log::searchRange(const Url& url, std::string& text, DateTime& begin,
                                    DateTime& end, SearchDirection direction)
{
    InsensitiveCompareFilterRule rule(text);
    return searchRange(url, rule, begin, end, direction);
}

// ---- Asynchronous searches of the manager ----

bool LogMan::asyncSearch(AsyncSearchReport& report, const std::string& logName,
                         const std::string& text, unsigned long long startLine,
                         unsigned long long limit, SearchDirection direction)
{
    Guard guard(searchLock);
    // Takes the lowest free id: with 1 and 3 in use, the new search gets 2, so ids are reused once
    // their records are removed.
    unsigned long long id = 1;
    while (searches.count(id))
        ++id;
    // std::map keeps an element's address while other entries come and go, and this record is
    // erased only after its thread is joined, so the pointer handed to the thread stays valid.
    AsyncSearchStatus& record = searches[id];
    record.id = id;
    record.manager = this;
    record.status = "ok";
    record.logName = logName;
    record.direction = direction;
    record.startLine = startLine;
    record.limit = limit;
    record.text = text;
    // The thread waits for searchLock before it publishes anything, so the handle is stored
    // before the record is read again.
    pthread_t thread{};
    if (!zanto::tiny::createThread(&LogMan::asyncSearchThread, &record, &thread))
        return false;
    record.thread = thread;
    // Only status, line and id are set here; the other report fields are left as the caller had
    // them.
    report.status = "ok";
    report.line = 0;
    report.id = id;
    return true;
}

void LogMan::asyncSearchThread(void* arg)
{
    auto* record = static_cast<AsyncSearchStatus*>(arg);
    zanto::tiny::setThreadPriority(SEARCH_PRIORITY);
    record->manager->logSearch(&LogMan::searchCallBack, record);
}

void LogMan::logSearch(bool (*callback)(unsigned long long, void*), AsyncSearchStatus* record)
{
    // Set before the thread started and never changed: read without the lock.
    Log* log = getLog(record->logName);
    // An unknown log ends the search at once with status "error".
    if (!log) {
        Guard guard(searchLock);
        record->status = "error";
        record->done = true;
        return;
    }
    // A start beyond the last line skips the search: with 10 lines, startLine 10 gives "notfound".
    const unsigned long long lines = log->countLines(Url());
    unsigned long long found = Log::notFound;
    if (record->startLine < lines)
        found = log->search(Url(), record->text, record->startLine, record->direction, callback,
                            record, record->limit);
    // The lock is taken only after the search, so reports and cancels are never blocked while the
    // log is read.
    Guard guard(searchLock);
    record->done = true;
    if (found == Log::notFound) {
        record->status = "notfound";
        record->line = 0;
    } else {
        record->status = "found";
        record->line = found;
    }
}

// Publishes each line as it is reached and returns false once the record is marked done by a
// cancel or stopSearchesOn.
bool LogMan::searchCallBack(unsigned long long line, void* arg)
{
    auto* record = static_cast<AsyncSearchStatus*>(arg);
    // Static, so it reaches searchLock through the record's manager.
    Guard guard(record->manager->searchLock);
    record->line = line;
    return !record->done;
}

bool LogMan::getSearchReport(AsyncSearchReport& report, unsigned long long id)
{
    pthread_t thread{};
    {
        Guard guard(searchLock);
        auto it = searches.find(id);
        if (it == searches.end())
            return false;
        AsyncSearchStatus& record = it->second;
        report.id = record.id;
        report.line = record.line;
        report.logName = record.logName;
        // Unsigned subtraction wraps: with the default limit ~0 and startLine 5, span is 2^64 - 6.
        report.span = record.limit - record.startLine;
        report.startLine = record.startLine;
        // A running search keeps its record; the report only says "searching".
        if (!record.done) {
            report.status = "searching";
            return true;
        }
        report.status = record.status;
        // Another caller has already claimed the thread and will remove the record.
        if (!record.joinable)
            return true;
        // Claimed under the lock and joined after it is released, because the thread needs
        // searchLock to publish its result and could not finish while the lock is held.
        record.joinable = false;
        thread = record.thread;
    }
    // After this first report of a finished search the record is gone, and later reports for this
    // id return false.
    cleanupSearch(thread, id);
    return true;
}

bool LogMan::cancelSearch(unsigned long long id)
{
    pthread_t thread{};
    {
        Guard guard(searchLock);
        auto it = searches.find(id);
        // An unknown id, or a search that someone else is already joining, is left alone and still
        // counts as success.
        if (it == searches.end() || !it->second.joinable)
            return true;
        // Setting done makes the next callback return false.
        it->second.done = true;
        it->second.joinable = false;
        thread = it->second.thread;
    }
    cleanupSearch(thread, id);
    return true;
}

void LogMan::cleanupSearch(pthread_t thread, unsigned long long id)
{
    // Joins first and erases afterwards, so the record outlives every access from its thread.
    zanto::tiny::waitForThreadClose(thread);
    Guard guard(searchLock);
    searches.erase(id);
}

void LogMan::stopSearchesOn(const std::string& logName, bool all)
{
    // Threads are collected under the lock and joined after it is released, for the same reason as
    // in getSearchReport.
    std::vector<std::pair<pthread_t, unsigned long long>> claimed;
    {
        Guard guard(searchLock);
        for (auto& [id, record] : searches) {
            // all ignores the name; already claimed records are skipped, so no thread is joined
            // twice.
            if (!record.joinable || (!all && record.logName != logName))
                continue;
            record.joinable = false;
            record.done = true;
            claimed.emplace_back(record.thread, id);
        }
    }
    for (const auto& [thread, id] : claimed)
        cleanupSearch(thread, id);
}

} // namespace zanto::log
