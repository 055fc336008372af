// Named log: repeat suppression, events, buffering before configuration, formatting limits,
// stream management and the standard-error output of a log that was never configured.
#include "log/log.h"
#include "log/log_manager.h"
#include "log/log_timer.h"
#include "log/recording_stream.h"
#include "test_support.h"
#include "utils/thread/test_clock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace zanto::log {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using zanto::utils::Url;
using zt::test::RecordingStream;

// A configured manager with one log over two recording streams: "mem://plain/" folds
// repetitions, "mem://all/" sees every repetition.
class LogFixture : public ::testing::Test {
protected:
    // The fake wall clock is set before anything logs, so held-back repetitions age from a known
    // second. The manager is configured before any message, so messages go straight to the streams
    // rather than to the pre-configuration buffer. addStream returns 0 when a stream is added.
    void SetUp() override
    {
        // Time 1800000000 is the base; RepeatTest moves to +5 and +6 seconds to show where a
        // held-back repetition counts as old.
        clock.setWall(1800000000, 0);
        RecordingStream::registerWith(manager);
        log = std::make_unique<Log>(&manager, "debug", DefaultLogParam());
        manager.setDefaultConfig();
        ASSERT_EQ(log->addStream(param("mem://plain/", 0)), 0u);
        ASSERT_EQ(log->addStream(param("mem://all/", FLAG_SEE_REPEATS)), 0u);
    }

    // Only the URL and flags vary between streams; every other argument is fixed.
    static StreamParam param(const char* url, unsigned flags)
    {
        return StreamParam(Url(url), flags, 0, RotateNone, 0, NEVER_ROTATE, 0, 0, 1);
    }

    std::vector<std::string> lines(const char* url)
    {
        // The cast gives null when no stream has that URL or it is of another kind. The result is
        // then the single line "<no stream>", so an expectation of an empty stream fails instead
        // of passing.
        auto stream = boost::dynamic_pointer_cast<RecordingStream>(log->findStream(Url(url)));
        return stream ? stream->getLines() : std::vector<std::string>{"<no stream>"};
    }
    std::vector<std::string> plain() { return lines("mem://plain/"); }
    std::vector<std::string> all() { return lines("mem://all/"); }

    // Logs text from a thread other than the calling one.
    void logFromOtherThread(const std::string& text)
    {
        // Joining before returning keeps text and the log alive for the thread's whole run. It
        // also ensures the message has been handled before the next one.
        std::thread([&] { log->log(text); }).join();
    }

    zt::test::FakeClock clock;
    // Declared before log, so it is destroyed after it and the manager pointer the log holds stays
    // valid.
    LogMan manager{LogManParams()};
    std::unique_ptr<Log> log;
};

// ---- Repeat suppression ----

struct RepeatCase {
    const char* name;
    std::vector<std::string> messages; // "@" prefix: logged from another thread
    bool flushByTimer;                 // else by the message "next"
    std::vector<std::string> plain;
    std::vector<std::string> all;
};

class RepeatTest : public LogFixture, public ::testing::WithParamInterface<RepeatCase> {};

TEST_P(RepeatTest, FoldsRepetitionsPerStreamKind)
{
    const RepeatCase& c = GetParam();
    for (const std::string& message : c.messages) {
        // An "@" prefix is stripped, and the rest is logged from a separate thread.
        if (message[0] == '@')
            logFromOtherThread(message.substr(1));
        else
            log->log(message);
    }
    // Messages were logged at 1800000000. At +5 s the timer leaves the held-back run alone; at +6
    // s it writes it. In TimerFlushesThree this yields "Last message repeated 3 times".
    if (c.flushByTimer) {
        const auto before = plain();
        clock.setWall(1800000005, 0);
        manager.timer(); // not more than 5 s old: nothing happens
        EXPECT_EQ(plain(), before);
        clock.setWall(1800000006, 0);
        manager.timer();
    } else {
        // A different text ends the run, so whatever was held back is written before "next".
        log->log(std::string("next"));
    }
    EXPECT_THAT(plain(), ElementsAreArray(c.plain));
    EXPECT_THAT(all(), ElementsAreArray(c.all));
}

// A program without a periodic thread of its own: the LogTimer writes the held-back repetition
// once it is old, without another message.
TEST_F(LogFixture, LogTimerWritesAnOldRepetitionWithoutAnotherMessage)
{
    log->log(std::string("a"));
    // The second "a" is held back on the plain stream.
    log->log(std::string("a"));
    // Its thread calls manager.timer about once a second. It is destroyed at the end of the body,
    // stopping the thread before the fixture's manager goes.
    LogTimer timer(manager);
    clock.setWall(1800000006, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls for up to 10 s, since the tick comes from another thread at an unknown moment.
    while (plain().size() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20)); // the stream tells nobody
    EXPECT_THAT(plain(), ElementsAre("a", "a"));
}

// Worked cases for the plain stream: ThreeSame writes "a", holds two, and "next" brings "Last
// message repeated 3 times" (the count includes the first). A single held-back repetition
// (TwoSame) is written as its own text. The same text from alternating threads is never folded.
// The "all" stream gets every message in each case.
INSTANTIATE_TEST_SUITE_P(
    Cases, RepeatTest,
    ::testing::Values(
        RepeatCase{"ThreeSame", {"a", "a", "a"}, false,
                   {"a", "Last message repeated 3 times", "next"}, {"a", "a", "a", "next"}},
        RepeatCase{"TwoSame", {"a", "a"}, false, {"a", "a", "next"}, {"a", "a", "next"}},
        RepeatCase{"Single", {"a"}, false, {"a", "next"}, {"a", "next"}},
        RepeatCase{"TwoThreadsAlternate", {"a", "@a", "a", "@a"}, false,
                   {"a", "a", "a", "a", "next"}, {"a", "a", "a", "a", "next"}},
        RepeatCase{"RunThenOther", {"a", "a", "a", "a", "b", "b"}, false,
                   {"a", "Last message repeated 4 times", "b", "b", "next"},
                   {"a", "a", "a", "a", "b", "b", "next"}},
        RepeatCase{"TimerFlushesThree", {"a", "a", "a"}, true,
                   {"a", "Last message repeated 3 times"}, {"a", "a", "a"}},
        RepeatCase{"TimerFlushesTwo", {"a", "a"}, true, {"a", "a"}, {"a", "a"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LogFixture, SummaryCarriesEventPrefixAndIsNotComparedAgain)
{
    ASSERT_TRUE(log->registerEvent(EventParam("net", "Network", 3, 0)));
    // A registered event is off until enabled here.
    ASSERT_TRUE(log->setEvent(3, true, false));
    log->log(3, std::string("up"));
    log->log(3, std::string("up"));
    log->log(3, std::string("up"));
    log->log(std::string("up")); // same text, no event: not a repetition
    // The summary carries the event's "{net}" prefix. The plain "up" without an event is written
    // as new text.
    EXPECT_THAT(plain(), ElementsAre("{net} up", "{net} Last message repeated 3 times", "up"));
}

TEST_F(LogFixture, DisabledStreamIsSkipped)
{
    log->findStream(Url("mem://all/"))->disable();
    log->log(std::string("x"));
    EXPECT_THAT(plain(), ElementsAre("x"));
    // The disabled stream receives nothing, while the other one still does.
    EXPECT_TRUE(all().empty());
}

// ---- Events ----

TEST_F(LogFixture, EventFilterAndRegistration)
{
    // Ids 0 and 256 are refused here.
    EXPECT_FALSE(log->registerEvent(EventParam("zero", "", 0, 0)));
    EXPECT_FALSE(log->registerEvent(EventParam("big", "", 256, 0)));
    EXPECT_FALSE(log->setEvent(5, true, false)); // not registered

    ASSERT_TRUE(log->registerEvent(EventParam("ev", "Event", 5, 0)));
    // Dropped because a newly registered event is off.
    log->log(5, std::string("dropped while off"));
    ASSERT_TRUE(log->setEvent("ev", true, false));
    log->log(5, std::string("kept"));
    // Registering again keeps the event on and takes the new name.
    ASSERT_TRUE(log->registerEvent(EventParam("ev2", "Event", 5, 0)));
    log->log(5, std::string("renamed"));
    // After re-registration the old name no longer finds the event.
    EXPECT_FALSE(log->setEvent("ev", false, false));
    EXPECT_THAT(plain(), ElementsAre("{ev} kept", "{ev2} renamed"));
}

TEST_F(LogFixture, DisabledEventDoesNotBreakARepetition)
{
    ASSERT_TRUE(log->registerEvent(EventParam("off", "", 7, 0)));
    log->log(std::string("a"));
    // Event 7 is never enabled, so "b" is dropped before the repetition check. The second "a" is
    // therefore a repetition, written as "a" when "next" ends the run.
    log->log(7, std::string("b"));
    log->log(std::string("a"));
    log->log(std::string("next"));
    EXPECT_THAT(plain(), ElementsAre("a", "a", "next"));
}

TEST_F(LogFixture, EventCountBoundsTheEvents)
{
    // With LogParam(10), id 9 is accepted and 10 refused, for both registering and adding.
    Log small(&manager, "small", LogParam(10));
    EXPECT_TRUE(small.registerEvent(EventParam("nine", "", 9, 0)));
    EXPECT_FALSE(small.registerEvent(EventParam("ten", "", 10, 0)));
    EXPECT_FALSE(small.addEvent(10, true));
    // addEvent can enable an id that was never registered.
    EXPECT_TRUE(small.addEvent(4, true));
    EXPECT_TRUE(small.isEventEnabled(4));
}

// ---- Formatting ----

TEST_F(LogFixture, VlogCutsAt1023Bytes)
{
    // Each text is followed by "sep". Otherwise the 1023, 1024 and 2000-byte texts, all cut to the
    // same 1023 x's, would fold as repetitions.
    for (size_t length : {size_t(1), size_t(1022), size_t(1023), size_t(1024), size_t(2000)}) {
        const std::string text(length, 'x');
        log->logf("%s", text.c_str());
        log->log(std::string("sep"));
    }
    const auto got = plain();
    // Five texts and five separators; the texts are at the even indexes.
    ASSERT_EQ(got.size(), 10u);
    EXPECT_EQ(got[0].size(), 1u);
    EXPECT_EQ(got[2].size(), 1022u);
    EXPECT_EQ(got[4].size(), 1023u);
    // A 1024-byte text is cut to 1023 bytes, as is the 2000-byte one below.
    EXPECT_EQ(got[6].size(), 1023u);
    EXPECT_EQ(got[8].size(), 1023u);
}

TEST_F(LogFixture, EventListFormsUseTheFirstEventOnly)
{
    ASSERT_TRUE(log->registerEvent(EventParam("first", "", 1, 0)));
    ASSERT_TRUE(log->registerEvent(EventParam("second", "", 2, 0)));
    log->setEvent(1, true, false);
    log->setEvent(2, true, false);
    const unsigned ids[] = {1, 2, 3};
    // A list of zero ids writes nothing at all.
    log->log(ids, 0, "none %d", 0);
    // Only the first id, 1, picks the prefix; id 3 is never consulted.
    log->log(ids, 3, "three %d", 3);
    const unsigned reversed[] = {2, 1};
    log->logf(reversed, 2, "%s", "two");
    EXPECT_THAT(plain(), ElementsAre("{first} three 3", "{second} two"));
}

TEST_F(LogFixture, RawTextIsNotAFormat)
{
    // The text is written as it stands, so % sequences are not expanded.
    log->logRaw("100% %s %n");
    log->logRaw(Log::noEvent, "%d");
    EXPECT_THAT(plain(), ElementsAre("100% %s %n", "%d"));
}

TEST_F(LogFixture, TimeIsHandedToTheStream)
{
    log->log(Log::noEvent, 1700000000L, std::string("at"));
    log->log(std::string("now"));
    auto stream = boost::dynamic_pointer_cast<RecordingStream>(log->findStream(Url("mem://plain/")));
    // The explicit time reaches the stream unchanged; a message without one passes 0.
    EXPECT_THAT(stream->getTimes(), ElementsAre(1700000000L, 0L));
}

// ---- Structured values ----

class TextValue : public LogValue {
public:
    // Counts getText calls and records the pointer handed back to releaseText.
    explicit TextValue(const char* text, unsigned event) : text(text) { eventId = event; }
    const char* getText() override { ++gets; return text; }
    LogAttribute* getAttributes() override { return nullptr; }
    void releaseText(const char* released) override { releasedText = released; }

    const char* text;
    int gets = 0;
    const char* releasedText = nullptr;
};

TEST_F(LogFixture, StructuredValuesBypassRepeatsButNotEvents)
{
    ASSERT_TRUE(log->registerEvent(EventParam("ev", "", 2, 0)));
    TextValue off("hidden", 2);
    log->log(&off);
    // Event 2 is off, so the value is dropped without its text being asked for.
    EXPECT_EQ(off.gets, 0);

    TextValue value("value text", Log::noEvent);
    log->log(&value);
    log->log(&value);
    // releaseText receives the very pointer getText returned.
    EXPECT_EQ(value.releasedText, value.text);
    // Every stream gets each value, whatever its repeat flag; no event prefix.
    EXPECT_THAT(plain(), ElementsAre("value text", "value text"));
    EXPECT_THAT(all(), ElementsAre("value text", "value text"));
}

// ---- Streams ----

TEST_F(LogFixture, AddStreamResults)
{
    // An empty URL gives 1.
    EXPECT_EQ(log->addStream(param("", 0)), 1u);
    EXPECT_EQ(log->addStream(param("gopher://127.0.0.1/", 0)), 3u); // no such scheme
    EXPECT_EQ(log->addStream(param("MEM://x/", 0)), 3u); // schemes compare exactly
    // A URL already held by a stream gives 6.
    EXPECT_EQ(log->addStream(param("mem://plain/", 0)), 6u);
    // A null stream gives 5.
    EXPECT_EQ(log->addStream(boost::shared_ptr<LogStream>()), 5u);
    // None of the failed calls added a stream.
    EXPECT_EQ(log->getStreamList().size(), 2u);
}

TEST_F(LogFixture, DelAndChangeStream)
{
    // An unknown URL gives 0 and changes nothing.
    EXPECT_EQ(log->delStream(Url("mem://none/")), 0);
    EXPECT_TRUE(log->changeStream(Url("mem://all/"), Url("mem://moved/")));
    EXPECT_FALSE(log->findStream(Url("mem://all/")));
    auto moved = log->findStream(Url("mem://moved/"));
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->getFlags(), unsigned(FLAG_SEE_REPEATS)); // same scheme keeps the flags
    EXPECT_FALSE(log->changeStream(Url("mem://none/"), Url("mem://other/")));
    // Another scheme gets the defaults of a moved stream.
    zt::test::TempDir dir;
    manager.setRelativePathsRoot(dir.path());
    EXPECT_TRUE(log->changeStream(Url("mem://moved/"), Url("file:///moved.log")));
    auto file = log->findStream(Url("file:///moved.log"));
    ASSERT_TRUE(file);
    // The file stream gets its scheme's default flags rather than FLAG_SEE_REPEATS.
    EXPECT_EQ(file->getFlags(), 0x4C040000u);
}

// ---- Buffering before configuration ----

TEST(LogBuffer, MessagesBeforeConfigurationAreWrittenInOrderFirst)
{
    LogMan manager{LogManParams()};
    RecordingStream::registerWith(manager);
    // The stream comes with the log itself, before the manager has any configuration.
    Log log(&manager, "debug", DefaultLogParam(),
            StreamParam(Url("mem://m/"), 0, 0, RotateNone, 0, NEVER_ROTATE, 0, 0, 1));
    ASSERT_TRUE(log.registerEvent(EventParam("ev", "", 4, 0)));
    log.log(std::string("one"));
    log.log(4, std::string("while off")); // the filter applies when the buffer is written
    log.log(std::string("two"));
    // Event 4 is enabled before the buffer is written, so "while off" comes out with its prefix.
    log.setEvent(4, true, false);
    manager.setDefaultConfig();
    auto stream = boost::dynamic_pointer_cast<RecordingStream>(log.findStream(Url("mem://m/")));
    ASSERT_TRUE(stream);
    // Configuring alone writes nothing; the next message writes the buffer first, then itself.
    EXPECT_TRUE(stream->getLines().empty());
    log.log(std::string("three"));
    EXPECT_THAT(stream->getLines(), ElementsAre("one", "{ev} while off", "two", "three"));
}

TEST(LogBuffer, CloseWritesTheBuffer)
{
    LogMan manager{LogManParams()};
    RecordingStream::registerWith(manager);
    Log log(&manager, "debug", DefaultLogParam(),
            StreamParam(Url("mem://m/"), 0, 0, RotateNone, 0, NEVER_ROTATE, 0, 0, 1));
    manager.close(); // unconfigured: nothing
    log.log(std::string("kept"));
    manager.setDefaultConfig();
    // Closing a configured manager writes the buffered lines.
    manager.close();
    auto stream = boost::dynamic_pointer_cast<RecordingStream>(log.findStream(Url("mem://m/")));
    ASSERT_TRUE(stream);
    EXPECT_THAT(stream->getLines(), ElementsAre("kept"));
}

TEST(LogBuffer, BufferHasNoBound)
{
    LogMan manager{LogManParams()};
    RecordingStream::registerWith(manager);
    Log log(&manager, "debug", DefaultLogParam(),
            StreamParam(Url("mem://m/"), FLAG_SEE_REPEATS, 0, RotateNone, 0, NEVER_ROTATE, 0, 0, 1));
    for (int i = 0; i < 20000; ++i)
        log.log("line %d", i);
    manager.setDefaultConfig();
    manager.close();
    auto stream = boost::dynamic_pointer_cast<RecordingStream>(log.findStream(Url("mem://m/")));
    const auto lines = stream->getLines();
    ASSERT_EQ(lines.size(), 20000u);
    EXPECT_EQ(lines.front(), "line 0");
    EXPECT_EQ(lines.back(), "line 19999");
}

TEST(LogBufferDeathTest, NeverConfiguredLogPrintsToStandardError)
{
    // Under threadsafe style the child re-runs the binary, so it starts without other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            LogMan manager{LogManParams()};
            auto* log = new Log(&manager, "debug", DefaultLogParam());
            log->log(std::string("first line"));
            log->log("second %d", 2);
            log->log(std::string("second 2"));
            delete log;
            std::fflush(stderr);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "^first line\nsecond 2\nsecond 2\n$");
}

// ---- Registry ----

TEST(LogRegistry, SameNameReplacesAndEitherRemoves)
{
    LogMan manager{LogManParams()};
    auto first = std::make_unique<Log>(&manager, "x", DefaultLogParam());
    auto second = std::make_unique<Log>(&manager, "x", DefaultLogParam());
    // Serials count from 0 in creation order.
    EXPECT_EQ(first->getSerial(), 0u);
    EXPECT_EQ(second->getSerial(), 1u);
    // A log with an existing name takes over the lookup.
    EXPECT_EQ(manager.getLog("x"), second.get());
    first.reset();
    // Destroying the replaced log still removes the name.
    EXPECT_EQ(manager.getLog("x"), nullptr);
    // Lookup is case-sensitive.
    EXPECT_EQ(manager.getLog("X"), nullptr);
}

} // namespace
} // namespace zanto::log
