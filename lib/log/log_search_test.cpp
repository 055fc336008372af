// Searches through a log: by text, by date (first and last equal line, nearest neighbours),
// by text within a date range, and the manager's asynchronous searches.
#include "log/log.h"
#include "log/log_manager.h"
#include "log/log_stream.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace zanto::log {
namespace {

using zanto::utils::DateTime;
using zanto::utils::Url;

// Every search returns this value when no line qualifies; it is also used as "no limit" for the
// search bounds.
constexpr unsigned long long NOT_FOUND = Log::notFound;
constexpr int LINES = 10000;
constexpr int PER_STAMP = 4;
// Lines 4g..4g+3 carry the stamp BASE + 2g: every other second has no line.
constexpr time_t BASE = 1781258400; // a June afternoon, far from any DST change

time_t timeOfGroup(long long group)
{
    return BASE + 2 * group;
}

DateTime at(time_t t)
{
    DateTime date;
    // The DateTime is built from seconds since 1970, the same value each line was logged with.
    date.set(t);
    return date;
}

// One log with LINES stamped lines in a file stream, written once for the whole suite.
class LogSearch : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The manager is built before the log and deleted after it, so the log never outlives its
        // manager.
        dir = new zt::test::TempDir;
        manager = new LogMan(LogManParams(dir->path()));
        log = new Log(manager, "debug", DefaultLogParam(),
                      StreamParam(Url("file:///search.log"), FLAG_TIMESTAMP | FLAG_NEWLINE, 0,
                                  RotateNone, 0, NEVER_ROTATE, 0, 0, 1));
        manager->setDefaultConfig();
        char text[32];
        for (int i = 0; i < LINES; ++i) {
            std::snprintf(text, sizeof text, "line %05d", i);
            log->log(Log::noEvent, static_cast<long>(timeOfGroup(i / PER_STAMP)), std::string(text));
        }
    }
    static void TearDownTestSuite()
    {
        // Objects are deleted in the reverse order of construction.
        delete log;
        delete manager;
        delete dir;
    }

    // Polls a search until it is no longer running; its final report.
    static LogMan::AsyncSearchReport finished(unsigned long long id)
    {
        LogMan::AsyncSearchReport report;
        // The deadline makes a search that never finishes fail the test instead of hanging it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // The loop ends when the report is no longer "searching", when the id is unknown, or at
        // the deadline. The final report is returned once and then dropped, so this call uses it
        // up.
        while (manager->getSearchReport(report, id) && report.status == "searching" &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return report;
    }

    static zt::test::TempDir* dir;
    static LogMan* manager;
    static Log* log;
};

zt::test::TempDir* LogSearch::dir;
LogMan* LogSearch::manager;
Log* LogSearch::log;

TEST_F(LogSearch, AllLinesAreThere)
{
    // Line numbers start at 0, so index 4937 is the 4938th line written.
    ASSERT_EQ(log->countLines(Url()), static_cast<unsigned long long>(LINES));
    std::string line;
    ASSERT_TRUE(log->read(Url(), line, 4937));
    EXPECT_NE(line.find("line 04937"), std::string::npos);
}

struct DateCase {
    const char* name;
    time_t when;
    unsigned long long from;
    SearchDirection direction;
    unsigned long long expected;
};

class LogSearchDate : public LogSearch, public ::testing::WithParamInterface<DateCase> {};

TEST_P(LogSearchDate, FindsTheFirstOrLastEqualLine)
{
    const DateCase& c = GetParam();
    DateTime when = at(c.when);
    // Forward from 0 with group 1234 gives its first line, 4 × 1234 = 4936; backward from 9999
    // gives its last line, 4939.
    EXPECT_EQ(log->searchDate(Url(), when, c.from, c.direction), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LogSearchDate,
    ::testing::Values(
        DateCase{"ForwardFromStart", timeOfGroup(1234), 0, SearchForward, 4 * 1234},
        DateCase{"ForwardFirstGroup", timeOfGroup(0), 0, SearchForward, 0},
        DateCase{"ForwardLastGroup", timeOfGroup(2499), 0, SearchForward, 4 * 2499},
        DateCase{"ForwardFromInsideGroup", timeOfGroup(1234), 4 * 1234 + 2, SearchForward,
                 4 * 1234 + 2},
        DateCase{"ForwardFromPastIt", timeOfGroup(10), 100, SearchForward, NOT_FOUND},
        DateCase{"BackwardFromEnd", timeOfGroup(1234), LINES - 1, SearchBackward, 4 * 1234 + 3},
        DateCase{"BackwardLastGroup", timeOfGroup(2499), LINES - 1, SearchBackward, LINES - 1},
        DateCase{"BackwardFirstGroup", timeOfGroup(0), LINES - 1, SearchBackward, 3},
        DateCase{"BackwardFromBeforeIt", timeOfGroup(2000), 100, SearchBackward, NOT_FOUND},
        DateCase{"InAGap", timeOfGroup(1234) + 1, 0, SearchForward, NOT_FOUND},
        DateCase{"BeforeEverything", BASE - 100, 0, SearchForward, NOT_FOUND},
        DateCase{"BeyondTheEnd", timeOfGroup(1234), LINES, SearchForward, NOT_FOUND}),
    [](const auto& info) { return std::string(info.param.name); });

struct NearCase {
    const char* name;
    time_t when;
    SearchDirection direction;
    unsigned long long expected;
};

class LogGoToDate : public LogSearch, public ::testing::WithParamInterface<NearCase> {};

TEST_P(LogGoToDate, FindsTheNeighbour)
{
    const NearCase& c = GetParam();
    DateTime when = at(c.when);
    EXPECT_EQ(log->goToDate(Url(), when, c.direction), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LogGoToDate,
    ::testing::Values(NearCase{"GapForward", timeOfGroup(700) + 1, SearchForward, 4 * 701},
                      NearCase{"GapBackward", timeOfGroup(700) + 1, SearchBackward, 4 * 700 + 3},
                      NearCase{"ExactForward", timeOfGroup(700), SearchForward, 4 * 700},
                      NearCase{"ExactBackward", timeOfGroup(700), SearchBackward, 4 * 700 + 3},
                      NearCase{"BeforeFirstForward", BASE - 50, SearchForward, 0},
                      NearCase{"BeforeFirstBackward", BASE - 50, SearchBackward, NOT_FOUND},
                      NearCase{"AfterLastForward", timeOfGroup(3000), SearchForward, NOT_FOUND},
                      NearCase{"AfterLastBackward", timeOfGroup(3000), SearchBackward,
                               LINES - 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LogSearch, RangeSearchStopsAtTheRangeEnd)
{
    // Groups 100..150 hold lines 400..603.
    DateTime from = at(timeOfGroup(100));
    DateTime to = at(timeOfGroup(150));
    CompareFilterRule line500("line 00500");
    CompareFilterRule line700("line 00700");
    CompareFilterRule line380("line 00380");
    EXPECT_EQ(log->searchRange(Url(), line500, from, to, SearchForward), 500u);
    EXPECT_EQ(log->searchRange(Url(), line700, from, to, SearchForward), NOT_FOUND);
    // Backward: from the later date down to the earlier one.
    EXPECT_EQ(log->searchRange(Url(), line500, to, from, SearchBackward), 500u);
    EXPECT_EQ(log->searchRange(Url(), line380, to, from, SearchBackward), NOT_FOUND);
    EXPECT_EQ(log->searchRange(Url(), line700, to, from, SearchBackward), NOT_FOUND);
    // Text and date texts, compared without case.
    std::string text = "LINE 00501";
    // The same range as plain date text; the end is wrapped in brackets below to also cover the
    // stamp form.
    std::string begin = at(timeOfGroup(100)).get(DateTime::FormatLogPlain);
    std::string end = at(timeOfGroup(150)).get(DateTime::FormatLogPlain);
    end.insert(0, 1, '[').push_back(']'); // the stamp form is read too
    EXPECT_EQ(log->searchRange(Url(), text, begin, end, SearchForward), 501u);
    std::string late = "line 00604";
    EXPECT_EQ(log->searchRange(Url(), late, begin, end, SearchForward), NOT_FOUND);
}

TEST_F(LogSearch, TextSearchWithLimitsAndProgress)
{
    // The arguments are text, start line, direction, progress callback, callback data and the last
    // line the walk may reach.
    EXPECT_EQ(log->search(std::string("LINE 09000"), 0, SearchForward, nullptr, nullptr, NOT_FOUND),
              9000u);
    EXPECT_EQ(log->search(std::string("line 00010"), 9999, SearchBackward, nullptr, nullptr,
                          NOT_FOUND),
              10u);
    // The limit is inclusive: 8999 stops one line short of 9000, and 9000 reaches it.
    EXPECT_EQ(log->search(std::string("line 09000"), 0, SearchForward, nullptr, nullptr, 8999),
              NOT_FOUND);
    EXPECT_EQ(log->search(std::string("line 09000"), 0, SearchForward, nullptr, nullptr, 9000),
              9000u);
    EXPECT_EQ(log->search(std::string("absent"), 0, SearchForward, nullptr, nullptr, NOT_FOUND),
              NOT_FOUND);

    struct Progress {
        unsigned long long last = 0;
        unsigned calls = 0;
    } progress;
    auto stopAt100 = [](unsigned long long line, void* data) {
        auto* p = static_cast<Progress*>(data);
        p->last = line;
        ++p->calls;
        return line < 100;
    };
    EXPECT_EQ(log->search(std::string("line 05000"), 0, SearchForward, stopAt100, &progress,
                          NOT_FOUND),
              NOT_FOUND);
    EXPECT_EQ(progress.last, 100u);
    EXPECT_EQ(progress.calls, 100u);

    // The text form of searchDate searches the text, not a date.
    EXPECT_EQ(log->searchDate(std::string("line 00042"), 0, SearchForward), 42u);
    // A URL that names no stream of the log finds nothing.
    EXPECT_EQ(log->search(Url("file:///other.log"), std::string("line"), 0, SearchForward, nullptr,
                          nullptr, NOT_FOUND),
              NOT_FOUND);
}

// ---- Asynchronous searches ----

TEST_F(LogSearch, AsyncIdsAreReused)
{
    LogMan::AsyncSearchReport first, second, third;
    // Ids start at 1, and a search that is still running keeps its id.
    ASSERT_TRUE(manager->asyncSearch(first, "debug", "line 09990", 0, NOT_FOUND, SearchForward));
    ASSERT_TRUE(manager->asyncSearch(second, "debug", "line 00005", 0, NOT_FOUND, SearchForward));
    EXPECT_EQ(first.id, 1u);
    EXPECT_EQ(second.id, 2u);
    // "ok" only says the search was started; the outcome comes from getSearchReport.
    EXPECT_EQ(first.status, "ok");

    // Reading the final report of id 1 frees that id.
    const auto done1 = finished(1);
    EXPECT_EQ(done1.status, "found");
    EXPECT_EQ(done1.line, 9990u);
    EXPECT_EQ(done1.logName, "debug");
    LogMan::AsyncSearchReport again;
    EXPECT_FALSE(manager->getSearchReport(again, 1)); // reported once, then gone

    ASSERT_TRUE(manager->asyncSearch(third, "debug", "line 00001", 0, NOT_FOUND, SearchForward));
    // The freed id 1 is given out again while id 2 is still taken.
    EXPECT_EQ(third.id, 1u);
    EXPECT_EQ(finished(2).line, 5u);
    EXPECT_EQ(finished(1).line, 1u);
}

struct AsyncCase {
    const char* name;
    const char* logName;
    const char* text;
    unsigned long long start;
    unsigned long long limit;
    SearchDirection direction;
    const char* status;
    unsigned long long line;
    // span is limit minus start in unsigned arithmetic: the Backward case gives 0 - 5000 wrapped,
    // and the PastTheLimit case gives 4000.
    unsigned long long span;
};

class LogAsyncSearch : public LogSearch, public ::testing::WithParamInterface<AsyncCase> {};

TEST_P(LogAsyncSearch, EndsWithItsReport)
{
    const AsyncCase& c = GetParam();
    LogMan::AsyncSearchReport report;
    ASSERT_TRUE(manager->asyncSearch(report, c.logName, c.text, c.start, c.limit, c.direction));
    const auto done = finished(report.id);
    EXPECT_EQ(done.status, c.status);
    EXPECT_EQ(done.line, c.line);
    EXPECT_EQ(done.startLine, c.start);
    EXPECT_EQ(done.span, c.span);
    // After the final report has been read once, the id is unknown.
    EXPECT_FALSE(manager->getSearchReport(report, report.id));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LogAsyncSearch,
    ::testing::Values(
        AsyncCase{"Found", "debug", "LINE 04321", 10, NOT_FOUND, SearchForward, "found", 4321,
                  NOT_FOUND - 10},
        AsyncCase{"Backward", "debug", "line 00077", 5000, 0, SearchBackward, "found", 77,
                  0 - 5000ULL},
        AsyncCase{"PastTheLimit", "debug", "line 04321", 0, 4000, SearchForward, "notfound", 0,
                  4000},
        AsyncCase{"Absent", "debug", "nowhere", 0, NOT_FOUND, SearchForward, "notfound", 0,
                  NOT_FOUND},
        AsyncCase{"StartBeyondTheEnd", "debug", "line", LINES, NOT_FOUND, SearchForward,
                  "notfound", 0, NOT_FOUND - LINES},
        AsyncCase{"UnknownLog", "nolog", "line", 0, NOT_FOUND, SearchForward, "error", 0,
                  NOT_FOUND}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LogSearch, CancelJoinsARunningSearch)
{
    auto stream = log->findReadableStream();
    ASSERT_TRUE(stream);
    LogMan::AsyncSearchReport report;
    std::thread canceller;
    {
        // Readers wait for the read lock: the search cannot get past its first line.
        LogStream::MutexRWGuard hold(stream.get(), LogStream::GUARD_READ);
        // The search thread must wait for the read lock this scope holds, so it stays in
        // "searching".
        ASSERT_TRUE(manager->asyncSearch(report, "debug", "nowhere", 0, NOT_FOUND, SearchForward));
        LogMan::AsyncSearchReport running;
        ASSERT_TRUE(manager->getSearchReport(running, report.id));
        EXPECT_EQ(running.status, "searching");
        // cancelSearch waits for the search thread, which cannot end while this thread holds the
        // lock; called from this thread it would never return.
        canceller = std::thread([&] { manager->cancelSearch(report.id); });
        // Once cancelled the record is done but claimed: the report shows it without joining.
        while (manager->getSearchReport(running, report.id) && running.status == "searching")
            std::this_thread::yield();
    }
    // Leaving the scope releases the read lock, so the search can stop and the canceller's wait
    // can end.
    canceller.join();
    LogMan::AsyncSearchReport after;
    EXPECT_FALSE(manager->getSearchReport(after, report.id));
    // Cancelling an id that is not in use still returns true.
    EXPECT_TRUE(manager->cancelSearch(12345));
}

TEST(LogSearchLife, DeletingTheLogJoinsItsSearches)
{
    zt::test::TempDir dir;
    LogMan manager(LogManParams(dir.path()));
    auto* log = new Log(&manager, "gone", DefaultLogParam(),
                        StreamParam(Url("file:///gone.log"), FLAG_NEWLINE, 0, RotateNone, 0,
                                    NEVER_ROTATE, 0, 0, 1));
    manager.setDefaultConfig();
    // Without FLAG_TIMESTAMP these lines carry no stamp; the search below only needs lines to walk
    // through.
    for (int i = 0; i < 2000; ++i)
        log->log("entry %d", i);
    LogMan::AsyncSearchReport report;
    ASSERT_TRUE(manager.asyncSearch(report, "gone", "nowhere", 0, NOT_FOUND, SearchForward));
    delete log; // joins the search before the log goes away
    // The search's record is removed together with the log, so its id is no longer known.
    EXPECT_FALSE(manager.getSearchReport(report, report.id));
}

} // namespace
} // namespace zanto::log
