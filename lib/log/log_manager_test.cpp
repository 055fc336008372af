// Log manager: settings store mirroring and loading, the diagnostic dump, relative paths,
// the housekeeping timer and the endpoint callbacks.
#include "log/log.h"
#include "log/log_manager.h"
#include "log/recording_stream.h"
#include "test_support.h"
#include "utils/thread/test_clock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace zanto::log {
namespace {

using ::testing::ElementsAre;
using zanto::utils::Url;
using zt::test::RecordingStream;

// A store that answers from its fields and writes every call it gets as one text.
class FakeStore : public LogCfgStore {
public:
    // Copies the canned events into out and returns answer through the comma operator, so with
    // answer false every getter still fills out but reports failure.
    bool getEvents(std::vector<LogCfgEvent>& out) override { return out = events, answer; }
    void addEvent(const LogCfgEvent& e) override
    {
        // A bool passes through std::to_string as 0 or 1, which is why the expected event texts
        // end in 0 or 1.
        note("addEvent " + e.logName + " " + e.eventName + " " + std::to_string(e.enabled));
    }
    void setEvent(const LogCfgEvent& e) override
    {
        note("setEvent " + e.logName + " " + e.eventName + " " + std::to_string(e.enabled));
    }
    void setFlags(const std::string& log, const std::string& url, unsigned flags) override
    {
        note("setFlags " + log + " " + url + " " + std::to_string(flags));
    }
    void setRotateCount(const std::string& log, const std::string& url, unsigned count) override
    {
        note("setRotateCount " + log + " " + url + " " + std::to_string(count));
    }
    void setMaxSize(const std::string& log, const std::string& url,
                    unsigned long long size) override
    {
        note("setMaxSize " + log + " " + url + " " + std::to_string(size));
    }
    void setRotation(const std::string& log, const std::string& url, Rotation r, unsigned min,
                     unsigned hour, unsigned day) override
    {
        // Rotation is an unscoped enum over uint32_t, so it prints as its number, for example
        // RotateNone as 0.
        note("setRotation " + log + " " + url + " " + std::to_string(r) + " " +
             std::to_string(min) + " " + std::to_string(hour) + " " + std::to_string(day));
    }
    void addStream(const std::string& log, const std::string& url, unsigned flags,
                   unsigned long long maxSize, Rotation r, unsigned count, unsigned min,
                   unsigned hour, unsigned day) override
    {
        note("addStream " + log + " " + url + " " + std::to_string(flags) + " " +
             std::to_string(maxSize) + " " + std::to_string(r) + " " + std::to_string(count) +
             " " + std::to_string(min) + " " + std::to_string(hour) + " " + std::to_string(day));
    }
    void delStream(const std::string& log, const std::string& url) override
    {
        note("delStream " + log + " " + url);
    }
    bool getGlobalOptions(LogCfgGlobal& out) override { return out = global, answer; }
    bool getStreams(std::vector<LogCfgStream>& out) override { return out = streams, answer; }
    bool load() override { return answer; }
    void delLog(const std::string& log) override { note("delLog " + log); }

    // Every mirrored call lands here in arrival order; the tests compare the whole list with
    // ElementsAre, so order and exact spacing matter.
    void note(const std::string& call) { calls.push_back(call); }

    // One answer drives load() and all three getters at once.
    bool answer = true;
    LogCfgGlobal global;
    std::vector<LogCfgStream> streams;
    std::vector<LogCfgEvent> events;
    std::vector<std::string> calls;
};

// The argument order matches the addStream text: flags, then maxSize 0, rotation RotateNone (0),
// rotateCount 0, minute 0, hour 0 and day 1, which gives "16 0 0 0 0 0 1" for flags 0x10.
StreamParam memParam(const char* url, unsigned flags = 0)
{
    return StreamParam(Url(url), flags, 0, RotateNone, 0, NEVER_ROTATE, 0, 0, 1);
}

TEST(LogManStore, ChangesAreMirroredIntoTheStore)
{
    auto store = std::make_shared<FakeStore>();
    LogManParams params;
    params.store = store;
    LogMan manager(params);
    RecordingStream::registerWith(manager);
    EXPECT_EQ(manager.init(), 0);
    Log log(&manager, "debug", DefaultLogParam());
    // The expected list starts with addStream, so nothing done up to here, including init and the
    // log's construction, reaches the store.
    manager.setDefaultConfig();

    ASSERT_EQ(log.addStream(memParam("mem://user:secret@x/", 0x10)), 0u);
    ASSERT_TRUE(log.registerEvent(EventParam("ev", "Event", 3, 0)));
    // The second registration of id 3 adds no second addEvent to the expected list.
    ASSERT_TRUE(log.registerEvent(EventParam("ev", "Again", 3, 0))); // known: not told again
    ASSERT_TRUE(log.setEvent(3, true, true));
    // The third argument false keeps this change out of the store, so only "setEvent debug ev 1"
    // appears.
    ASSERT_TRUE(log.setEvent(3, false, false)); // not told
    auto stream = log.findStream(Url("mem://user:secret@x/"));
    ASSERT_TRUE(stream);
    // Each setter below yields exactly one store call, in the same order; flags 0x20 is written as
    // 32.
    stream->setMaxSize(5000);
    stream->setRotateCount(2);
    stream->setFlags(0x20);
    log.delStream(Url("mem://user:secret@x/"));

    EXPECT_THAT(store->calls,
                ElementsAre("addStream debug mem://user:secret@x/ 16 0 0 0 0 0 1",
                            "addEvent debug ev 0", "setEvent debug ev 1",
                            "setMaxSize debug mem://user:secret@x/ 5000",
                            "setRotateCount debug mem://user:secret@x/ 2",
                            "setFlags debug mem://user:secret@x/ 32",
                            "delStream debug mem://user:secret@x/"));
}

TEST(LogManStore, LoadConfigBuildsStreamsAndEvents)
{
    zt::test::TempDir dir;
    auto store = std::make_shared<FakeStore>();
    // The fields are, in order, the relative-paths root, the mail sender and the mail host, as the
    // checks after loadConfig show.
    store->global = LogCfgGlobal{dir.path(), "log@example.org", "smtp://mail.example.org:25/"};
    LogCfgStream stream;
    stream.logName = "debug";
    stream.url = "mem://stored/";
    // FLAG_SEE_REPEATS is 0x00010000, which is the 65536 in the expected addStream text.
    stream.flags = FLAG_SEE_REPEATS;
    // ghost names a log that does not exist; its stream and its event both answer to the single
    // "delLog ghost" call expected below.
    LogCfgStream ghost = stream;
    ghost.logName = "ghost";
    store->streams = {stream, ghost};
    store->events = {{"debug", "ev", true}, {"ghost", "ev", true}};

    LogManParams params;
    params.store = store;
    LogMan manager(params);
    RecordingStream::registerWith(manager);
    Log log(&manager, "debug", DefaultLogParam(), memParam("mem://default/"));
    // Id 9 takes the name "ev", so the stored event {"debug", "ev", true} enables it by name.
    ASSERT_TRUE(log.registerEvent(EventParam("ev", "", 9, 0)));
    // Drops the calls made while the log was built, so that only what loadConfig causes is
    // compared.
    store->calls.clear();

    ASSERT_TRUE(manager.loadConfig());
    EXPECT_TRUE(manager.isConfigured());
    EXPECT_EQ(manager.getRelativePathsRoot(), dir.path());
    EXPECT_EQ(manager.getSmtpFrom(), "log@example.org");
    EXPECT_EQ(manager.getSmtpHost().getHost(), "mail.example.org");
    // The stored stream replaces the defaults: the log counts as configured.
    EXPECT_TRUE(log.findStream(Url("mem://stored/")));
    EXPECT_FALSE(log.findStream(Url("mem://default/")));
    EXPECT_TRUE(log.isEventEnabled(9));
    // The stored stream is mirrored back as an addStream, and no delStream appears for the default
    // stream it replaced.
    EXPECT_THAT(store->calls, ElementsAre("addStream debug mem://stored/ 65536 0 0 0 0 0 1", "delLog ghost"));
}

TEST(LogManStore, StoreRefusalsAndNoStore)
{
    auto store = std::make_shared<FakeStore>();
    store->answer = false;
    LogManParams params;
    params.store = store;
    LogMan refused(params);
    // The store refuses load(), so init reports -1 and loadConfig then fails and leaves the
    // manager unconfigured.
    EXPECT_EQ(refused.init(), -1);
    EXPECT_FALSE(refused.loadConfig());
    EXPECT_FALSE(refused.isConfigured());

    LogMan bare{LogManParams()};
    // Without a store, init succeeds while both loaders report false, because they have nothing to
    // read.
    EXPECT_EQ(bare.init(), 0);
    EXPECT_FALSE(bare.loadConfig());
    EXPECT_FALSE(bare.loadGlobalOptions());
}

// Runs body with the working directory moved to dir.
template <class Body> void inDirectory(const std::string& dir, Body body)
{
    char previous[4096];
    // getcwd fails and yields null when the path does not fit the 4096 bytes.
    ASSERT_NE(::getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(::chdir(dir.c_str()), 0);
    // An ASSERT failure inside body returns only from the lambda, so the working directory is
    // still restored afterwards.
    body();
    ASSERT_EQ(::chdir(previous), 0);
}

TEST(LogManDump, ListsSchemesThenLogs)
{
    zt::test::TempDir dir;
    LogMan manager{LogManParams()};
    // beta is created before alpha, but the dump lists alpha first: logs come out sorted by name.
    Log b(&manager, "beta", DefaultLogParam());
    Log a(&manager, "alpha", DefaultLogParam());
    inDirectory(dir.path(), [&] { manager.dump(); });
    EXPECT_EQ(zt::test::readFile(dir.file("dump.log")),
              "file\nradius\nsmtp\nstderr\nsyslog\nwinlog\nalpha: alpha\nbeta: beta\n");
    struct stat info;
    ASSERT_EQ(::stat(dir.file("dump.log").c_str(), &info), 0);
    // Only the owner may read and write the dump.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(LogManDump, NeverFollowsALink)
{
    zt::test::TempDir dir;
    zt::test::writeFile(dir.file("target"), "keep");
    // dump.log already exists as a symbolic link; the target must keep its text after the dump.
    ASSERT_EQ(::symlink(dir.file("target").c_str(), dir.file("dump.log").c_str()), 0);
    LogMan manager{LogManParams()};
    inDirectory(dir.path(), [&] { manager.dump(); });
    EXPECT_EQ(zt::test::readFile(dir.file("target")), "keep");
}

TEST(LogManPaths, NewRootMovesFileStreams)
{
    zt::test::TempDir first, second;
    LogMan manager(LogManParams(first.path()));
    Log log(&manager, "debug", DefaultLogParam(),
            StreamParam(Url("file:///moving.log"), FLAG_NEWLINE, 0, RotateNone, 0, NEVER_ROTATE, 0,
                        0, 1));
    manager.setDefaultConfig();
    log.log(std::string("before"));
    manager.setRelativePathsRoot(second.path());
    log.log(std::string("after"));
    // The earlier line stays in the old root; only writes after the change go to the new one.
    EXPECT_EQ(zt::test::readFile(first.file("moving.log")), "before\n");
    EXPECT_EQ(zt::test::readFile(second.file("moving.log")), "after\n");
}

TEST(LogManTimer, RotatesByTimeAndComputesTheNextInstant)
{
    zt::test::FakeClock clock;
    // start is a multiple of 3600, so it falls exactly on an hour boundary.
    const time_t start = 1781258400;
    clock.setWall(start, 0);
    zt::test::TempDir dir;
    LogMan manager(LogManParams(dir.path()));
    Log log(&manager, "debug", DefaultLogParam(),
            StreamParam(Url("file:///timed.log"), FLAG_NEWLINE, 1, RotateHourly, 0,
                        static_cast<unsigned>(start + 60), 15, 0, 1));
    manager.setDefaultConfig();
    log.log(std::string("old"));
    manager.timer();
    EXPECT_FALSE(zt::test::pathExists(dir.file("timed.log.1")));
    // Before the scheduled instant, timer neither rotates nor moves nextRotate.
    EXPECT_EQ(log.getNextRotate(), static_cast<unsigned>(start + 60));

    clock.setWall(start + 61, 0);
    manager.timer();
    EXPECT_EQ(zt::test::readFile(dir.file("timed.log.1")), "old\n");
    EXPECT_EQ(zt::test::readFile(dir.file("timed.log")), "");
    const unsigned next = log.getNextRotate();
    EXPECT_GT(next, static_cast<unsigned>(start + 61));
    // The new instant lies ahead and falls 15 minutes past an hour; because start is on the hour,
    // the first such instant after start + 61 is start + 900.
    EXPECT_EQ(next % 3600, 15u * 60);
}

// A host manager that counts its update notifications.
class CountingManager : public LogMan {
public:
    CountingManager(const std::string& root) : LogMan(LogManParams(root)) {}
    // Counts forced and unforced notices separately instead of passing them on to the base class.
    void onLogSendUpdate(Log*, bool force) override { (force ? forced : plain)++; }
    int plain = 0;
    int forced = 0;
};

TEST(LogManUpdates, NotifiedAtMostOncePerSecondAndOnRotationOrClear)
{
    zt::test::FakeClock clock;
    const time_t start = 1781258400;
    clock.setWall(start, 0);
    zt::test::TempDir dir;
    CountingManager manager(dir.path());
    Log log(&manager, "debug", DefaultLogParam(),
            StreamParam(Url("file:///updates.log"), FLAG_NEWLINE, 1, RotateNone, 0, NEVER_ROTATE,
                        0, 0, 1));
    manager.setDefaultConfig();

    log.log(std::string("first")); // the first message after a long quiet is told at once
    log.log(std::string("second"));
    log.log(std::string("second")); // a repetition is no news
    EXPECT_EQ(manager.plain, 1);
    // Half a second after the first notice: still within the same second, so timer holds the news
    // back.
    clock.setWall(start, 500000000);
    manager.timer();
    EXPECT_EQ(manager.plain, 1);
    // 1.1 seconds after the first notice, the pending "second" may be told.
    clock.setWall(start + 1, 100000000);
    manager.timer(); // "second" not yet told: now it is
    EXPECT_EQ(manager.plain, 2);
    // Nothing new has arrived since, so a further tick sends no notice.
    manager.timer();
    EXPECT_EQ(manager.plain, 2);

    // A rotation is always told with force set, whatever the time since the last notice.
    log.rotate(1);
    EXPECT_EQ(manager.forced, 1);
    EXPECT_EQ(zt::test::readFile(dir.file("updates.log.1")),
              "first\nsecond\nsecond\n"); // the pair was flushed before rotating
    log.clear();
    EXPECT_EQ(manager.forced, 2);
}

class RecordingCallback : public IpConfigCallback {
public:
    explicit RecordingCallback(std::vector<int>& order, int id) : order(order), id(id) {}
    void ipConfigChanged(const std::vector<IpConfig>& oldList,
                         const std::vector<IpConfig>& newList) override
    {
        // Encodes the callback id and both list sizes in one number: id 1 with 1 old and 2 new
        // entries gives 100 + 10 + 2 = 112.
        order.push_back(id * 100 + static_cast<int>(oldList.size() * 10 + newList.size()));
    }

private:
    std::vector<int>& order;
    int id;
};

TEST(LogManCallbacks, CalledInRegistrationOrder)
{
    LogMan manager{LogManParams()};
    std::vector<int> order;
    RecordingCallback first(order, 1), second(order, 2);
    manager.registerIpConfigCallback(&first);
    manager.registerIpConfigCallback(&second);
    manager.notifyServerAboutChanges({IpConfig()}, {IpConfig(), IpConfig()});
    // 112 before 212 shows that the callbacks run in registration order and that each receives
    // both lists unchanged.
    EXPECT_THAT(order, ElementsAre(112, 212));
    std::vector<IpConfig> endpoints;
    manager.getIpConfig(endpoints); // file and standard-error streams have none
    EXPECT_TRUE(endpoints.empty());
}

} // namespace
} // namespace zanto::log
