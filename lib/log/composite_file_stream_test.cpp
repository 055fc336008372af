#include "log/composite_file_stream.h"
#include "log/log_stream_test_support.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <cstdio>
#include <map>

namespace zanto::log {
namespace {

using namespace zanto::log::test;
using zanto::utils::Url;
using zt::test::pathExists;
using zt::test::readFile;
using zt::test::TempDir;
using zt::test::writeFile;

class CompositeFileStreamTest : public ::testing::Test {
protected:
    boost::shared_ptr<LSFileComposite> open(unsigned flags, unsigned rotateCount, unsigned long long maxSize,
                                            Rotation rotation = RotateNone)
    {
        return boost::make_shared<LSFileComposite>(&owner,
                                                   StreamParam(Url("file:///debug.log"), flags, rotateCount,
                                                               rotation, maxSize, NEVER_ROTATE, 0, 0, 1));
    }

    std::vector<std::string> allLines(LSFileComposite& stream)
    {
        std::vector<std::string> lines;
        std::string line;
        for (unsigned long long i = 0; stream.read(line, i); ++i)
            lines.push_back(line);
        return lines;
    }

    TempDir dir;
    RootOwner owner{dir.path() + "/"};
};

// 10 KB through a 2000-byte limit with two copies: the current file and two copies remain,
// each with its own index, and the lines read in write order from the oldest copy on.
TEST_F(CompositeFileStreamTest, RotationBySizeKeepsCopiesInWriteOrder)
{
    auto stream = open(FLAG_TIMESTAMP | FLAG_NEWLINE | FLAG_APPEND, 2, 2000);
    for (int i = 0; i < 200; ++i) {
        char text[32];
        snprintf(text, sizeof text, "line %04d padding-padding-", i); // 50 bytes with stamp and line end
        ASSERT_TRUE(stream->log(text, 0));
    }
    for (const char* name : {"debug.log", "debug.log.1", "debug.log.2"}) {
        ASSERT_TRUE(pathExists(dir.file(name))) << name;
        EXPECT_LT(sizeOf(dir.file(name)), 2000 + 50) << name; // the line that reached the limit stays
    }
    const auto checked =
        checkIndexes({dir.file("debug.log"), dir.file("debug.log.1"), dir.file("debug.log.2")}, true);
    EXPECT_EQ(checked.exitCode, 0) << checked.out;
    EXPECT_FALSE(pathExists(dir.file("debug.log.3")));
    EXPECT_FALSE(pathExists(dir.file("debug.log.3.idx")));

    const std::vector<std::string> lines = allLines(*stream);
    ASSERT_EQ(lines.size(), stream->countLines());
    ASSERT_GE(lines.size(), 80u);
    const std::string oldest = readFile(dir.file("debug.log.2"));
    EXPECT_EQ(lines.front(), oldest.substr(0, oldest.find('\n') + 1));
    const int first = 200 - static_cast<int>(lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        zanto::utils::DateTime stamp;
        EXPECT_TRUE(stamp.set(lines[i].c_str(), zanto::utils::DateTime::FormatLogStamp)) << lines[i];
        int number = -1;
        char tail[32] = "";
        ASSERT_EQ(sscanf(lines[i].c_str() + 22, " line %d %31s", &number, tail), 2) << lines[i];
        EXPECT_EQ(number, first + static_cast<int>(i));
        EXPECT_STREQ(tail, "padding-padding-");
        EXPECT_EQ(lines[i].size(), 50u);
    }

    // A block read of 100 lines from 10 before the end gives the last 10.
    std::vector<std::vector<char>> buffers(100, std::vector<char>(64));
    std::vector<char*> pointers;
    for (auto& b : buffers)
        pointers.push_back(b.data());
    EXPECT_EQ(stream->read(pointers.data(), 64, lines.size() - 10, 100), 10u);
    EXPECT_EQ(std::string(buffers[9].data()) + "\n", lines.back());
    // Across the copies, from line 0 of the oldest to the newest line, and not beyond it.
    ASSERT_LT(lines.size(), 100u);
    EXPECT_EQ(stream->read(pointers.data(), 64, 0, 100), lines.size());
    for (size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(std::string(buffers[i].data()) + "\n", lines[i]) << i;

    // clear empties every part and deletes none.
    ASSERT_TRUE(stream->clear());
    EXPECT_EQ(stream->countLines(), 0u);
    for (const char* name :
         {"debug.log", "debug.log.1", "debug.log.2", "debug.log.idx", "debug.log.1.idx", "debug.log.2.idx"})
        EXPECT_EQ(sizeOf(dir.file(name)), 0) << name;
    ASSERT_TRUE(stream->log("after clear", 0));
    EXPECT_EQ(allLines(*stream).size(), 1u);
}

// Without copies a rotation empties the file; the counters follow, so the next small write
// stays.
TEST_F(CompositeFileStreamTest, NoCopiesClearsOnceAtTheLimit)
{
    auto stream = open(FLAG_NEWLINE | FLAG_APPEND, 0, 100);
    const std::string text(39, 'x'); // 40 bytes a line
    ASSERT_TRUE(stream->log(text, 0));
    ASSERT_TRUE(stream->log(text, 0));
    EXPECT_EQ(sizeOf(dir.file("debug.log")), 80);
    ASSERT_TRUE(stream->log(text, 0)); // 120 bytes: cleared
    EXPECT_EQ(sizeOf(dir.file("debug.log")), 0);
    ASSERT_TRUE(stream->log("kept", 0));
    ASSERT_TRUE(stream->log("kept too", 0));
    EXPECT_EQ(readFile(dir.file("debug.log")), "kept\nkept too\n");
    EXPECT_EQ(stream->countLines(), 2u);
    // Clearing opens every tracked number: copy 1 exists, empty.
    EXPECT_EQ(sizeOf(dir.file("debug.log.1")), 0);
}

TEST_F(CompositeFileStreamTest, EmptyFileNeverRotates)
{
    auto stream = open(FLAG_NEWLINE | FLAG_APPEND, 2, 0);
    EXPECT_FALSE(stream->rotate(1));
    EXPECT_FALSE(pathExists(dir.file("debug.log.1")));
    ASSERT_TRUE(stream->log("x", 0));
    EXPECT_TRUE(stream->rotate(1));
    EXPECT_EQ(readFile(dir.file("debug.log.1")), "x\n");
    EXPECT_EQ(sizeOf(dir.file("debug.log")), 0);
}

// Without rotation settings the composite still reads copy 1 in front of the current file;
// a copy without index contributes no lines.
TEST_F(CompositeFileStreamTest, ExistingCopiesAreReadFirst)
{
    writeFile(dir.file("debug.log.1"), "old one\nold two\n");
    writeFile(dir.file("debug.log.1.idx"), std::string("\x01\0\0\0\0\0\0\0\x08\0\0\0\0\0\0\0", 16));
    {
        auto stream = open(FLAG_NEWLINE | FLAG_APPEND, 0, 0);
        ASSERT_TRUE(stream->log("new", 0));
        EXPECT_EQ(allLines(*stream), (std::vector<std::string>{"old one\n", "old two\n", "new\n"}));
    }
    ::unlink(dir.file("debug.log.1.idx").c_str());
    auto stream = open(FLAG_NEWLINE | FLAG_APPEND, 0, 0);
    EXPECT_EQ(allLines(*stream), (std::vector<std::string>{"new\n"}));
    EXPECT_TRUE(pathExists(dir.file("debug.log.1.idx")));
}

TEST_F(CompositeFileStreamTest, UnusableFileUrlIsNotOk)
{
    for (const char* url : {"file://host", "file:///", "file:///missing/dir/x.log"}) {
        auto stream = boost::make_shared<LSFileComposite>(
            &owner, StreamParam(Url(url), FLAG_NEWLINE, 1, RotateNone, 0, NEVER_ROTATE, 0, 0, 1));
        EXPECT_FALSE(stream->isOk()) << url;
        EXPECT_FALSE(stream->log("x", 0)) << url;
    }
}

// A writer whose file was rotated away by another writer follows the name: its next line
// goes to the current file, not to a copy, nor to a copy that rotation already deleted.
TEST_F(CompositeFileStreamTest, WriterFollowsAFileRotatedByAnother)
{
    const unsigned long long limit = 1000000; // with a limit all copies are tracked
    auto rotating = open(FLAG_NEWLINE | FLAG_APPEND | FLAG_NO_AUTO_ROTATE, 2, limit);
    auto other = open(FLAG_NEWLINE | FLAG_APPEND | FLAG_NO_AUTO_ROTATE, 2, limit);
    ASSERT_TRUE(rotating->log("a1", 0));
    ASSERT_TRUE(other->log("b1", 0));
    for (const char* text : {"a2", "a3"}) {
        ASSERT_TRUE(rotating->rotate(1));
        ASSERT_TRUE(rotating->log(text, 0));
    }
    ASSERT_TRUE(rotating->rotate(1)); // the file "other" has open is deleted now
    ASSERT_TRUE(other->log("b2", 0));
    EXPECT_EQ(readFile(dir.file("debug.log")), "b2\n");
    auto reader = open(FLAG_NEWLINE | FLAG_APPEND, 2, limit);
    EXPECT_EQ(allLines(*reader), (std::vector<std::string>{"a2\n", "a3\n", "b2\n"}));
    // "other" took up the new numbering too: it reads what the reader reads.
    EXPECT_EQ(allLines(*other), allLines(*reader));
    // A rotation asked of "other" with stale sizes finds the files moved on and leaves them.
    ASSERT_TRUE(rotating->log("a4", 0));
    EXPECT_TRUE(rotating->rotate(1));
    EXPECT_FALSE(other->rotate(1));
    auto fresh = open(FLAG_NEWLINE | FLAG_APPEND, 2, limit);
    EXPECT_EQ(allLines(*fresh), (std::vector<std::string>{"a3\n", "b2\n", "a4\n"}));
}

// A writer without append empties the log when it opens it, not when it takes up a rotation
// done by another writer, nor when its own rotation finds the files rotated already: the
// current file then holds the other writer's lines.
TEST_F(CompositeFileStreamTest, WriterWithoutAppendKeepsTheLinesOfAFileItFollows)
{
    const unsigned long long limit = 1000000;
    auto rotating = open(FLAG_NEWLINE | FLAG_APPEND | FLAG_NO_AUTO_ROTATE, 2, limit);
    auto truncating = open(FLAG_NEWLINE | FLAG_NO_AUTO_ROTATE, 2, limit);
    ASSERT_TRUE(rotating->log("a1", 0));
    ASSERT_TRUE(truncating->log("b1", 0));
    ASSERT_TRUE(rotating->rotate(1));
    ASSERT_TRUE(rotating->log("a2", 0));
    ASSERT_TRUE(truncating->log("b2", 0)); // takes up the new numbering
    EXPECT_EQ(readFile(dir.file("debug.log")), "a2\nb2\n");
    ASSERT_TRUE(rotating->rotate(1));
    ASSERT_TRUE(rotating->log("a3", 0));
    EXPECT_FALSE(truncating->rotate(1)); // its sizes are stale: the files moved on
    EXPECT_EQ(readFile(dir.file("debug.log")), "a3\n");
    auto reader = open(FLAG_NEWLINE | FLAG_APPEND, 2, limit);
    EXPECT_EQ(allLines(*reader), (std::vector<std::string>{"a1\n", "b1\n", "a2\n", "b2\n", "a3\n"}));
    EXPECT_EQ(allLines(*truncating), allLines(*reader));
}

// A reader of the log, another stream object such as a second process holds, sees the lines
// appended after it opened the files, also across a rotation by the writer.
TEST_F(CompositeFileStreamTest, ReaderFollowsWritesAndRotations)
{
    const unsigned long long limit = 1000000;
    auto writer = open(FLAG_NEWLINE | FLAG_APPEND | FLAG_NO_AUTO_ROTATE, 2, limit);
    auto reader = open(FLAG_NEWLINE | FLAG_APPEND | FLAG_NO_AUTO_ROTATE, 2, limit);
    std::string line;
    ASSERT_TRUE(writer->log("a", 0));
    EXPECT_EQ(reader->countLines(), 1u);
    ASSERT_TRUE(reader->read(line, 0));
    EXPECT_EQ(line, "a\n");
    EXPECT_FALSE(reader->read(line, 1));
    ASSERT_TRUE(writer->log("b", 0));
    ASSERT_TRUE(reader->read(line, 1));
    EXPECT_EQ(line, "b\n");
    ASSERT_TRUE(writer->rotate(1));
    ASSERT_TRUE(writer->log("c", 0));
    EXPECT_EQ(allLines(*reader), (std::vector<std::string>{"a\n", "b\n", "c\n"}));
    EXPECT_EQ(reader->countLines(), 3u);
}

// Two processes append to one log and both rotate it by size: every index entry of every
// file points at a line start, and every line of both writers is there once, in order.
TEST_F(CompositeFileStreamTest, TwoProcessesWriteAndRotateOneLog)
{
    constexpr int perWriter = 1500;
    auto writer = [&](char name) {
        return [this, name]() -> std::string {
            RootOwner childOwner(dir.path() + "/");
            auto stream = boost::make_shared<LSFileComposite>(
                &childOwner,
                StreamParam(Url("file:///debug.log"), FLAG_TIMESTAMP | FLAG_NEWLINE | FLAG_APPEND, 60,
                            RotateNone, 3000, NEVER_ROTATE, 0, 0, 1));
            for (int i = 0; i < perWriter; ++i) {
                const std::string text =
                    std::string(1, name) + " " + std::to_string(i) + (i % 5 == 0 ? "\nmore" : "");
                if (!stream->log(text, 0)) return "write " + std::to_string(i) + " failed";
                if (i % 301 == 0) stream->rotate(1);
            }
            return "";
        };
    };
    // Both children are let go at once.
    int start[2];
    ASSERT_EQ(::pipe(start), 0);
    ChildBody a(writer('A'), start);
    ChildBody b(writer('B'), start);
    ::close(start[0]);
    ::close(start[1]);
    EXPECT_EQ(a.result(), "");
    EXPECT_EQ(b.result(), "");

    int copies = 0;
    while (pathExists(dir.file("debug.log." + std::to_string(copies + 1))))
        ++copies;
    EXPECT_GE(copies, 5);
    std::vector<std::string> files = {dir.file("debug.log")};
    for (int n = 1; n <= copies; ++n)
        files.push_back(dir.file("debug.log." + std::to_string(n)));
    const auto checked = checkIndexes(files, true);
    EXPECT_EQ(checked.exitCode, 0) << checked.out;

    auto reader = open(FLAG_NEWLINE | FLAG_APPEND, 60, 3000);
    std::map<char, int> next{{'A', 0}, {'B', 0}};
    for (const std::string& line : allLines(*reader)) {
        ASSERT_GT(line.size(), 23u) << line;
        const std::string body = line.substr(23); // after the stamp and its space
        if (body == "more\n") continue;
        char who = 0;
        int number = -1;
        ASSERT_EQ(sscanf(body.c_str(), "%c %d", &who, &number), 2) << line;
        ASSERT_TRUE(who == 'A' || who == 'B') << line;
        EXPECT_EQ(number, next[who]) << line;
        next[who] = number + 1;
    }
    EXPECT_EQ(next['A'], perWriter);
    EXPECT_EQ(next['B'], perWriter);
}

} // namespace
} // namespace zanto::log
