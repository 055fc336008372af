// Writers, readers, searches, rotation, clearing and parameter changes on one file stream at
// once: nothing deadlocks, and what is on disk afterwards is consistent. Also run under
// ThreadSanitizer.
#include "log/composite_file_stream.h"
#include "log/log_stream_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/make_shared.hpp>
#include <thread>
#include <vector>

namespace zanto::log {
namespace {

using namespace zanto::log::test;
using zanto::utils::Url;

// The file stream is driven by writer, reader and maintenance threads at the same time. The test
// then checks that every write succeeded and that the files left on disk index and read back
// consistently.
TEST(StreamConcurrencyTest, WritersReadersAndMaintenanceAtOnce)
{
    zt::test::TempDir dir;
    RootOwner owner(dir.path() + "/");
    const unsigned flags = FLAG_TIMESTAMP | FLAG_NEWLINE | FLAG_THREAD_ID | FLAG_APPEND;
    auto stream = boost::make_shared<LSFileComposite>(
        &owner, StreamParam(Url("file:///debug.log"), flags, 3, RotateNone, 4000, NEVER_ROTATE, 0, 0, 1));
    ASSERT_TRUE(stream->isOk());

    constexpr int writers = 8;
    constexpr int perWriter = 300;
    // Counts the writers still running. The reader and maintenance threads loop until it reaches
    // zero, so they overlap the whole write phase.
    std::atomic<int> running{writers};
    std::atomic<int> failedWrites{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            for (int i = 0; i < perWriter; ++i) {
                const std::string text = "writer " + std::to_string(w) + " line " + std::to_string(i) +
                                         (i % 10 == 0 ? "\nsecond line" : "");
                if (!stream->log(text, 0)) ++failedWrites;
            }
            --running;
        });
    }
    threads.emplace_back([&] {
        InsensitiveCompareFilterRule rule("line 7");
        std::vector<std::vector<char>> buffers(20, std::vector<char>(128));
        std::vector<char*> lines;
        for (auto& b : buffers)
            lines.push_back(b.data());
        std::string line;
        // The results are ignored: each call only has to return while writes and rotation go on.
        while (running > 0) {
            const unsigned long long count = stream->countLines();
            if (count > 0) {
                // The count may be stale by the time of the read, so these positions may already
                // have been rotated or cleared away.
                stream->read(line, count / 2);
                stream->read(lines.data(), 128, count > 10 ? count - 10 : 0, 20);
                stream->search(rule, 0, SearchForward, nullptr, nullptr, 50);
                zanto::utils::DateTime date;
                // goToDate is called only when the first line reads back and parses as a log
                // stamp.
                if (stream->read(line, 0) && date.set(line.c_str(), zanto::utils::DateTime::FormatLogStamp))
                    stream->goToDate(date, SearchBackward);
            }
        }
    });
    threads.emplace_back([&] {
        for (int round = 0; running > 0; ++round) {
            // Six maintenance steps in turn. clear runs only on rounds 4, 28, 52 and so on, once
            // in every four turns of case 4.
            switch (round % 6) {
            case 0:
                stream->rotate(1);
                break;
            case 1:
                // Groups as (round % 3) * 1000, giving limits of 3000, 4000 or 5000.
                stream->setMaxSize(3000 + round % 3 * 1000);
                break;
            case 2:
                stream->setRFlags(RotateDaily, round % 60, 3, 1);
                break;
            case 3:
                stream->setRotateCount(2 + round % 2);
                stream->reopen();
                break;
            case 4:
                if (round % 24 == 4) stream->clear();
                break;
            default:
                stream->setFlags(stream->getFlags());
                stream->getStreamParam();
                stream->isModified();
                break;
            }
        }
    });
    for (auto& t : threads)
        t.join();
    // Each write must succeed even though rotation and clearing run beside it.
    EXPECT_EQ(failedWrites, 0);

    // Every file left is indexed exactly as its text says, and every line reads back.
    std::vector<std::string> files = {dir.file("debug.log")};
    // Collection of rotated files stops at the first missing number.
    for (int n = 1; zt::test::pathExists(dir.file("debug.log." + std::to_string(n))); ++n)
        files.push_back(dir.file("debug.log." + std::to_string(n)));
    const auto checked = checkIndexes(files, true);
    EXPECT_EQ(checked.exitCode, 0) << checked.out;
    // A fresh stream over the same files must read back every line it counts.
    auto reader = boost::make_shared<LSFileComposite>(
        &owner, StreamParam(Url("file:///debug.log"), flags, 3, RotateNone, 4000, NEVER_ROTATE, 0, 0, 1));
    std::string line;
    for (unsigned long long i = 0; i < reader->countLines(); ++i)
        ASSERT_TRUE(reader->read(line, i)) << i;
}

} // namespace
} // namespace zanto::log
