// Everything at once on one log: eight writers, clearing, setters, forced rotation, a moving
// relative-path root, the timer, a reader and asynchronous searches. The test passes when it
// ends (no deadlock), the log still writes, and, under ThreadSanitizer, nothing races.
#include "log/log.h"
#include "log/log_manager.h"
#include "log/log_stream.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace zanto::log {
namespace {

using zanto::utils::Url;

// Each writer sends MESSAGES lines, so 2400 in all.
constexpr int WRITERS = 8;
constexpr int MESSAGES = 300;

TEST(LogConcurrency, WritersReadersSettersAndSearchesTogether)
{
    zt::test::TempDir first, second;
    LogMan manager(LogManParams(first.path()));
    const char* url = "file:///busy.log";
    // Rotate count 2, no timed rotation, 16000-byte size limit, nextRotate NEVER_ROTATE; until
    // setDefaultConfig opens this stream, messages are only buffered.
    Log log(&manager, "debug", DefaultLogParam(),
            StreamParam(Url(url), FLAG_NEWLINE | FLAG_TIMESTAMP | FLAG_THREAD_ID | FLAG_CREATE_DIRS,
                        2, RotateNone, 16000, NEVER_ROTATE, 0, 0, 1));
    ASSERT_TRUE(log.registerEvent(EventParam("busy", "", 1, 0)));
    log.setEvent(1, true, false);
    manager.setDefaultConfig();

    // The other threads loop until this reaches zero, so they overlap the writers' whole run.
    std::atomic<int> writersLeft{WRITERS};
    std::vector<std::thread> threads;
    for (int w = 0; w < WRITERS; ++w) {
        threads.emplace_back([&, w] {
            for (int i = 0; i < MESSAGES; ++i) {
                // For i = 0, 10, …, 290 each writer repeats one fixed text under event 1, and
                // other threads' lines interleave with these runs.
                if (i % 10 == 0)
                    log.log(1, "writer %d repeats", w); // folded runs across threads
                else
                    log.log("writer %d message %d", w, i);
            }
            --writersLeft;
        });
    }
    // Settings and housekeeping.
    threads.emplace_back([&] {
        for (unsigned round = 0; writersLeft > 0; ++round) {
            auto stream = log.findStream(Url(url));
            if (stream) {
                // Size limits cycle through 8000–15000 and rotate counts through 1–3 while writes
                // go on.
                stream->setMaxSize(8000 + 1000 * (round % 8));
                stream->setRotateCount(1 + round % 3);
            }
            switch (round % 4) {
            case 0: manager.clearLog("debug", Url(url)); break;
            case 1: log.rotate(1); break;
            // round % 4 == 2 gives round % 8 of 2 or 6, so the root alternates between the two
            // directories and reopens every stream.
            case 2: manager.setRelativePathsRoot(round % 8 == 2 ? second.path() : first.path()); break;
            default: manager.timer(); break;
            }
        }
    });
    // A reader.
    threads.emplace_back([&] {
        char storage[4][256];
        // An empty Url selects the readable stream.
        char* lines[4] = {storage[0], storage[1], storage[2], storage[3]};
        std::string line;
        while (writersLeft > 0) {
            // Writers and clearing can change the count before the read, so read results are
            // ignored.
            const unsigned long long count = log.countLines(Url());
            if (count > 0)
                log.read(Url(), line, count / 2);
            log.read(Url(), lines, sizeof storage[0], 0, 4);
        }
    });
    // Asynchronous searches, cancelled or collected.
    threads.emplace_back([&] {
        for (unsigned round = 0; writersLeft > 0; ++round) {
            LogMan::AsyncSearchReport report;
            // A search that fails to start is simply retried next round.
            if (!manager.asyncSearch(report, "debug", "writer 3 message 2", 0, Log::notFound,
                                     SearchForward))
                continue;
            // Odd rounds cancel at once; even rounds poll until the status leaves "searching".
            if (round % 2)
                manager.cancelSearch(report.id);
            else
                while (manager.getSearchReport(report, report.id) && report.status == "searching")
                    std::this_thread::yield();
        }
    });
    for (auto& thread : threads)
        thread.join();

    // The root is pinned back to the first directory before the final line and the read-back.
    manager.setRelativePathsRoot(first.path());
    log.log(std::string("final line"));
    const unsigned long long count = log.countLines(Url());
    ASSERT_GT(count, 0u);
    std::string last;
    // Line numbers start at 0, so count - 1 is the last line.
    ASSERT_TRUE(log.read(Url(), last, count - 1));
    EXPECT_NE(last.find("final line"), std::string::npos) << last;
}

} // namespace
} // namespace zanto::log
