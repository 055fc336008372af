/*
 * Exercises LogStream through MemoryStream, a subclass that keeps lines in a vector and writes
 * each rotation step it is asked for into a string, and RecordingOwner, which writes each hook
 * call into a list. Tests compare those strings with expected texts to check rotation decisions,
 * automatic rotation on write, the schedule across time zones, setter notifications and that locks
 * are released after an exception. The search tests fill the vector directly with stamped lines
 * whose layout fixes every expected index, so search, searchDate, goToDate and searchRange can be
 * checked against plain arithmetic.
 */
#include "log/log_stamp.h"
#include "log/log_stream.h"
#include "log/stream_owner.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <thread>

namespace zanto::log {
namespace {

using zanto::utils::DateTime;
using zanto::utils::Url;

// A stream over lines in memory that records the rotation steps it is asked for.
class MemoryStream : public LogStream {
public:
    MemoryStream(StreamOwner* owner, const StreamParam& param) : LogStream(owner, param) {}

    unsigned readableLines() const override { return 0xFFFFFFFFu; }
    unsigned long long countLines() const override { return lines.size(); }
    unsigned long long getCurrentSize() override { return size; }
    // Throwing before push_back leaves lines and size untouched; size grows by the text's byte
    // count, so writing "abc" makes it 3, which meets a maxSize of 3 in the rotation table.
    bool logToStream(const std::string& text, long) override
    {
        if (throwOnWrite) throw std::runtime_error("write failed");
        lines.push_back(text);
        size += text.size();
        return true;
    }
    bool readFromStream(std::string& line, unsigned long long index) override
    {
        if (index >= lines.size()) return false;
        line = lines[index];
        return true;
    }
    // Like reopen below, this empties lines and size, so a rotated stream starts empty; steps
    // keeps the order of calls.
    bool clear() override
    {
        steps += "clear;";
        lines.clear();
        size = 0;
        return true;
    }
    void remove(unsigned n) override { steps += "remove" + std::to_string(n) + ";"; }
    void rename(unsigned n) override { steps += "rename" + std::to_string(n) + ";"; }
    void reopen() override
    {
        steps += "reopen;";
        lines.clear();
        size = 0;
    }

    // Public so that tests can fill lines directly, bypassing log and its rotation check.
    std::vector<std::string> lines;
    unsigned long long size = 0;
    std::string steps;
    bool throwOnWrite = false;
};

// Records the hooks a stream calls, in order.
class RecordingOwner : public StreamOwner, public StreamHooks {
public:
    std::string getName() const override { return "debug"; }
    LogMan* getLogMan() const override { return nullptr; }
    // The getter is const but the hooks append to calls, hence the const_cast.
    StreamHooks* getStreamHooks() const override { return const_cast<RecordingOwner*>(this); }
    std::string getRelativePathsRoot() const override { return "/root/"; }

    // Each hook appends one text naming the hook and its arguments, so a test can compare the
    // whole sequence with one vector.
    void onStreamUrlChange(const boost::shared_ptr<LogStream>&, const Url& url) override
    {
        calls.push_back("url " + url.getText());
    }
    void onStreamSetFlags(const boost::shared_ptr<LogStream>&, unsigned f) override
    {
        calls.push_back("flags " + std::to_string(f));
    }
    void onStreamSetRFlags(const boost::shared_ptr<LogStream>&, Rotation r, unsigned m, unsigned h,
                           unsigned d) override
    {
        calls.push_back("rflags " + std::to_string(r) + " " + std::to_string(m) + " " + std::to_string(h) +
                        " " + std::to_string(d));
    }
    void onStreamSetNextRotate(const boost::shared_ptr<LogStream>&, unsigned n) override
    {
        calls.push_back("next " + std::to_string(n));
    }
    void onStreamSetMaxSize(const boost::shared_ptr<LogStream>&, unsigned long long s) override
    {
        calls.push_back("max " + std::to_string(s));
    }
    void onStreamSetRotateCount(const boost::shared_ptr<LogStream>&, unsigned c) override
    {
        calls.push_back("count " + std::to_string(c));
    }

    std::vector<std::string> calls;
};

// All streams share one made-up URL; by default there is no time schedule, the next instant is
// NEVER_ROTATE and the day is 1.
StreamParam params(unsigned flags, unsigned rotateCount, Rotation rotation, unsigned long long maxSize,
                   unsigned nextRotate = NEVER_ROTATE, unsigned min = 0, unsigned hour = 0, unsigned day = 1)
{
    return StreamParam(Url("mem:///x"), flags, rotateCount, rotation, maxSize, nextRotate, min, hour, day);
}

TEST(LogStreamTest, RotationCheckDecidesAndKeepsCopies)
{
    struct Case {
        const char* name;
        unsigned flags;
        unsigned rotateCount;
        unsigned long long maxSize;
        int force;
        const char* text; // written first, with FLAG_NO_AUTO_ROTATE
        bool rotated;
        const char* steps;
    } cases[] = {
        {"empty never rotates, even forced", 0, 2, 0, 1, nullptr, false, ""},
        {"empty rotates with FLAG_ROTATE_EMPTY", FLAG_ROTATE_EMPTY, 2, 0, 1, nullptr, true,
         "remove2;rename1;rename0;remove0;reopen;"},
        {"forced", 0, 1, 0, 1, "abc", true, "remove1;rename0;remove0;reopen;"},
        {"below the size limit", 0, 1, 10, 0, "abc", false, ""},
        {"at the size limit", 0, 1, 3, 0, "abc", true, "remove1;rename0;remove0;reopen;"},
        {"no copies: cleared", 0, 0, 3, 0, "abc", true, "clear;"},
    };
    // FLAG_NO_AUTO_ROTATE keeps log from rotating on its own, so every step recorded comes from
    // the single rotate call. With rotateCount 2 the expected steps remove copy 2, rename copies 1
    // and 0, remove 0 and reopen; with no copies the stream is only cleared.
    for (const Case& c : cases) {
        auto stream = boost::make_shared<MemoryStream>(
            nullptr, params(c.flags | FLAG_NO_AUTO_ROTATE, c.rotateCount, RotateNone, c.maxSize));
        if (c.text) stream->log(c.text, 0);
        EXPECT_EQ(stream->rotate(c.force), c.rotated) << c.name;
        EXPECT_EQ(stream->steps, c.steps) << c.name;
        // Without a time schedule the "never" instant stays as it is.
        EXPECT_EQ(stream->getNextRotate(), NEVER_ROTATE) << c.name;
    }
}

TEST(LogStreamTest, WriteRunsTheRotationCheckUnlessTurnedOff)
{
    // maxSize 4 and a 5-byte text: the write itself reaches the limit and, with no copies, clears
    // the stream.
    auto automatic = boost::make_shared<MemoryStream>(nullptr, params(0, 0, RotateNone, 4));
    EXPECT_TRUE(automatic->log("12345", 0));
    EXPECT_EQ(automatic->steps, "clear;");
    // The test expects isModified to report true once and false on the next call.
    EXPECT_EQ(automatic->getStamp(), 1u);
    EXPECT_TRUE(automatic->isModified());
    EXPECT_FALSE(automatic->isModified());

    auto manual = boost::make_shared<MemoryStream>(nullptr, params(FLAG_NO_AUTO_ROTATE, 0, RotateNone, 4));
    manual->log("12345", 0);
    EXPECT_EQ(manual->steps, "");
}

TEST(LogStreamTest, ScheduleSurvivesRotation)
{
    // Monthly on day 31, weekly on Sunday, daily in the early hours and hourly at :30: a
    // rotation moves only nextRotate, never the configured minute, hour and day.
    struct Case {
        Rotation rotation;
        unsigned min, hour, day;
    } cases[] = {
        {RotateMonthly, 15, 2, 31},
        {RotateWeekly, 0, 23, 7},
        {RotateDaily, 30, 2, 1},
        {RotateHourly, 30, 0, 1},
    };
    // One zone has a half-hour offset and one observes daylight saving, so schedules computed in
    // local time are tried under different offsets.
    const char* zones[] = {"Asia/Kolkata", "Europe/Berlin", "UTC"};
    // The value is copied because a later setenv may invalidate the pointer getenv returned.
    const char* savedTz = getenv("TZ");
    const std::string saved = savedTz ? savedTz : "";
    for (const char* zone : zones) {
        setenv("TZ", zone, 1);
        tzset();
        for (const Case& c : cases) {
            RecordingOwner owner;
            auto stream = boost::make_shared<MemoryStream>(
                &owner, params(FLAG_NO_AUTO_ROTATE, 1, c.rotation, 0, 0, c.min, c.hour, c.day));
            for (int i = 0; i < 3; ++i) {
                stream->log("line", 0);
                ASSERT_TRUE(stream->rotate(1));
                EXPECT_EQ(stream->getRotateMin(), c.min) << zone;
                EXPECT_EQ(stream->getRotateHour(), c.hour) << zone;
                EXPECT_EQ(stream->getRotateDay(), c.day) << zone;
            }
            const unsigned next = stream->getNextRotate();
            // Three forced rotations must leave the next instant in the future and equal to what
            // the schedule computes now.
            EXPECT_GT(next, static_cast<unsigned>(time(nullptr)));
            EXPECT_EQ(next, stream->countNextRotateTime());
            // Only nextRotate was reported, never a changed schedule.
            for (const std::string& call : owner.calls)
                EXPECT_EQ(call.rfind("next ", 0), 0u) << call;
        }
    }
    if (savedTz) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

TEST(LogStreamTest, PassedInstantOfEmptyStreamAdvancesWithoutRotation)
{
    // nextRotate 1 lies long in the past, and the schedule is hourly at minute 10.
    auto stream =
        boost::make_shared<MemoryStream>(nullptr, params(FLAG_NO_AUTO_ROTATE, 1, RotateHourly, 0, 1, 10));
    // Empty and not forced: nothing rotates, yet the passed instant is moved to the next scheduled
    // one.
    EXPECT_FALSE(stream->rotate(0));
    EXPECT_EQ(stream->steps, "");
    EXPECT_EQ(stream->getNextRotate(), stream->countNextRotateTime());

    // Non-empty with the instant passed: rotates.
    stream->log("x", 0);
    stream->setNextRotate(1);
    EXPECT_TRUE(stream->rotate(0));
}

TEST(LogStreamTest, SettersStoreAndNotify)
{
    RecordingOwner owner;
    auto stream = boost::make_shared<MemoryStream>(&owner, params(0, 1, RotateNone, 0));
    stream->setFlags(FLAG_APPEND);
    stream->setMaxSize(2000);
    stream->setRotateCount(3);
    stream->setNextRotate(77);
    stream->setUrl(Url("mem:///y"));
    stream->setRFlags(RotateWeekly, 5, 6, 0); // day 0 keeps the day
    // The order of the notifications follows the order of the setters; the weekly rotation appears
    // as 3 and the day stays the 1 given by params.
    const std::vector<std::string> expected = {"flags 16777216", "max 2000",     "count 3",
                                               "next 77",        "url mem:///y", "rflags 3 5 6 1"};
    EXPECT_EQ(owner.calls, expected);
    EXPECT_TRUE(stream->urlMatches(Url("mem:///y")));
    // A weekly schedule yields a computed next instant; switching to RotateNone puts back
    // NEVER_ROTATE.
    EXPECT_EQ(stream->getNextRotate(), stream->countNextRotateTime());
    stream->setRFlags(RotateNone, 0, 0, 1);
    EXPECT_EQ(stream->getNextRotate(), NEVER_ROTATE);

    stream->disable();
    EXPECT_TRUE(stream->disabled());
    // disable adds FLAG_DISABLED and keeps the flags already set.
    EXPECT_EQ(stream->getFlags(), FLAG_APPEND | FLAG_DISABLED);
    stream->enable();
    EXPECT_TRUE(stream->enabled());

    StreamParam p = stream->getStreamParam();
    EXPECT_EQ(p.maxSize, 2000u);
    EXPECT_EQ(p.rotateCount, 3u);
    EXPECT_EQ(p.rotation, RotateNone);
    EXPECT_EQ(p.rotateMin, 0u);
    EXPECT_EQ(p.rotateHour, 0u);
    EXPECT_EQ(p.rotateDay, 1u);
}

TEST(LogStreamTest, SetterOnStreamWithoutSharedOwnerThrowsAfterStoring)
{
    RecordingOwner owner;
    // Built on the stack rather than by make_shared: the hooks receive a boost::shared_ptr to the
    // stream, and here the setter is expected to throw boost::bad_weak_ptr after the new value is
    // stored.
    MemoryStream stream(&owner, params(0, 1, RotateNone, 0));
    EXPECT_THROW(stream.setMaxSize(5), boost::bad_weak_ptr);
    EXPECT_EQ(stream.getMaxSize(), 5u);
    // The locks were released by the throw: another thread can take them.
    std::thread other([&] {
        stream.setRotateMin(3);
        stream.log("x", 0);
    });
    other.join();
    EXPECT_EQ(stream.lines.size(), 1u);
}

TEST(LogStreamTest, ThrowingWriteLeavesNoLockHeld)
{
    auto stream = boost::make_shared<MemoryStream>(nullptr, params(0, 1, RotateNone, 0));
    stream->throwOnWrite = true;
    EXPECT_THROW(stream->log("x", 0), std::runtime_error);
    stream->throwOnWrite = false;
    std::thread other([&] { EXPECT_TRUE(stream->log("y", 0)); });
    other.join();
    std::string line;
    EXPECT_TRUE(stream->read(line, 0));
    EXPECT_EQ(line, "y");
}

TEST(LogStreamTest, StructuredValueIsWrittenByItsText)
{
    struct Value : LogValue {
        const char* text = "structured";
        int released = 0;
        const char* getText() override { return text; }
        LogAttribute* getAttributes() override { return nullptr; }
        void releaseText(const char*) override { ++released; }
    } value;
    auto stream = boost::make_shared<MemoryStream>(nullptr, params(0, 1, RotateNone, 0));
    // The text is written and released exactly once; a null text or a null value writes nothing
    // and returns false.
    EXPECT_TRUE(stream->log(&value));
    EXPECT_EQ(value.released, 1);
    value.text = nullptr;
    EXPECT_FALSE(stream->log(&value));
    EXPECT_FALSE(stream->log(static_cast<LogValue*>(nullptr)));
    EXPECT_EQ(stream->lines, std::vector<std::string>{"structured"});
}

// ---------------------------------------------------------------------------------------------
// Searches

std::string stampAt(time_t t)
{
    // Formats the local time with formatDate, which dateOf parses back with FormatLogStamp, so
    // both sides of every comparison use the same stamp text.
    tm local{};
    localtime_r(&t, &local);
    char buf[32];
    formatDate(buf, sizeof buf, local);
    return buf;
}

DateTime dateOf(time_t t)
{
    DateTime d;
    d.set(stampAt(t).c_str(), DateTime::FormatLogStamp);
    return d;
}

// Lines at base + i / 3 seconds (three lines per second), for n lines.
boost::shared_ptr<MemoryStream> timedStream(time_t base, int n)
{
    auto stream = boost::make_shared<MemoryStream>(nullptr, params(FLAG_NO_AUTO_ROTATE, 1, RotateNone, 0));
    for (int i = 0; i < n; ++i)
        stream->lines.push_back(stampAt(base + i / 3) + " line " + std::to_string(i) +
                                (i % 10 == 7 ? " Error" : ""));
    return stream;
}

TEST(LogStreamSearchTest, LineSearchWalksAndStops)
{
    auto stream = timedStream(1700000000, 30);
    // Case-insensitive, so "error" matches the " Error" suffix.
    InsensitiveCompareFilterRule errors("error");
    EXPECT_EQ(stream->search(errors, 0, SearchForward, nullptr, nullptr, LINE_NOT_FOUND), 7u);
    EXPECT_EQ(stream->search(errors, 8, SearchForward, nullptr, nullptr, LINE_NOT_FOUND), 17u);
    EXPECT_EQ(stream->search(errors, 29, SearchBackward, nullptr, nullptr, LINE_NOT_FOUND), 27u);
    EXPECT_EQ(stream->search(errors, 8, SearchForward, nullptr, nullptr, 16), LINE_NOT_FOUND);
    EXPECT_EQ(stream->search(errors, 28, SearchForward, nullptr, nullptr, LINE_NOT_FOUND), LINE_NOT_FOUND);
    EXPECT_EQ(stream->search(errors, 6, SearchBackward, nullptr, nullptr, LINE_NOT_FOUND), LINE_NOT_FOUND);

    struct Progress {
        int calls = 0;
        static bool stopAtThird(unsigned long long, void* data)
        {
            return ++static_cast<Progress*>(data)->calls < 3;
        }
    } progress;
    EXPECT_EQ(stream->search(errors, 0, SearchForward, &Progress::stopAtThird, &progress, LINE_NOT_FOUND),
              LINE_NOT_FOUND);
    EXPECT_EQ(progress.calls, 3);
}

// The date searches against a linear scan of the same lines.
TEST(LogStreamSearchTest, DateSearchesAgreeWithLinearScan)
{
    const time_t base = 1700000000;
    const int n = 10000;
    auto stream = timedStream(base, n);
    const long long lastSecond = (n - 1) / 3;
    for (long long s : {0LL, 1LL, 2LL, 1000LL, 1234LL, lastSecond - 1, lastSecond}) {
        DateTime date = dateOf(base + s);
        const unsigned long long first = s * 3;
        const unsigned long long last = std::min<long long>(s * 3 + 2, n - 1);
        EXPECT_EQ(stream->searchDate(date, 0, SearchForward), first) << s;
        EXPECT_EQ(stream->searchDate(date, n - 1, SearchBackward), last) << s;
        EXPECT_EQ(stream->goToDate(date, SearchForward), first) << s;
        EXPECT_EQ(stream->goToDate(date, SearchBackward), last) << s;
    }
    // A date before all lines, after all lines, and lines without stamps.
    DateTime before = dateOf(base - 10);
    DateTime after = dateOf(base + lastSecond + 10);
    EXPECT_EQ(stream->searchDate(before, 0, SearchForward), LINE_NOT_FOUND);
    EXPECT_EQ(stream->goToDate(before, SearchForward), 0u);
    EXPECT_EQ(stream->goToDate(before, SearchBackward), LINE_NOT_FOUND);
    // After every line, lo ends at the line count, so forward finds nothing and backward gives the
    // last line.
    EXPECT_EQ(stream->goToDate(after, SearchForward), LINE_NOT_FOUND);
    EXPECT_EQ(stream->goToDate(after, SearchBackward), static_cast<unsigned long long>(n - 1));

    auto plain = boost::make_shared<MemoryStream>(nullptr, params(FLAG_NO_AUTO_ROTATE, 1, RotateNone, 0));
    plain->lines = {"no stamp", "none here"};
    DateTime any = dateOf(base);
    // The first line carries no stamp, so both searches end at once without a result.
    EXPECT_EQ(plain->searchDate(any, 0, SearchForward), LINE_NOT_FOUND);
    EXPECT_EQ(plain->goToDate(any, SearchForward), LINE_NOT_FOUND);
}

TEST(LogStreamSearchTest, GapsGiveTheNeighbours)
{
    // Seconds 0, 10, 20, ... one line each.
    const time_t base = 1700000000;
    auto stream = boost::make_shared<MemoryStream>(nullptr, params(FLAG_NO_AUTO_ROTATE, 1, RotateNone, 0));
    for (int i = 0; i < 50; ++i)
        stream->lines.push_back(stampAt(base + i * 10) + " n" + std::to_string(i));
    DateTime between = dateOf(base + 105);
    EXPECT_EQ(stream->searchDate(between, 0, SearchForward), LINE_NOT_FOUND);
    EXPECT_EQ(stream->goToDate(between, SearchForward), 11u);
    EXPECT_EQ(stream->goToDate(between, SearchBackward), 10u);
}

TEST(LogStreamSearchTest, RangeSearch)
{
    const time_t base = 1700000000;
    auto stream = timedStream(base, 300);
    InsensitiveCompareFilterRule errors("error");
    DateTime from = dateOf(base + 3), to = dateOf(base + 20);
    // Lines 9.. are in range; the first error there is line 17.
    EXPECT_EQ(stream->searchRange(errors, from, to, SearchForward), 17u);
    DateTime narrowTo = dateOf(base + 4);
    EXPECT_EQ(stream->searchRange(errors, from, narrowTo, SearchForward), LINE_NOT_FOUND);
    // Backward from second 20 (lines up to 62) down to second 3: the last error is line 57.
    EXPECT_EQ(stream->searchRange(errors, to, from, SearchBackward), 57u);
}

} // namespace
} // namespace zanto::log
