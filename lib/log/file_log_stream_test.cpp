/*
 * Tests LSFile, the stream that writes log messages to a text file and keeps beside it an ".idx"
 * file of 8-byte entries used to find lines by number. Each test writes through logToStream, then
 * checks the text with readFile, the index with indexEntries or checkIndex, and the stream's own
 * view with countLines, readFromStream and getCurrentSize. The fixture roots relative file URLs in
 * a fresh TempDir through RootOwner and fixes the time zone to UTC, so a stamp for T reads as S.
 * Streams opened on the same name share the same two files, which the rebuild, rotation and follow
 * tests rely on. The last test runs in a child process with its own mount namespace and a fake
 * clock.
 */
#include "log/file_log_stream.h"
#include "log/log_stream_test_support.h"
#include "utils/sys/os_info.h"
#include "utils/thread/test_clock.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zanto::log {
namespace {

using namespace zanto::log::test;
using zanto::utils::Url;
using zt::test::readFile;
using zt::test::TempDir;
using zt::test::writeFile;

constexpr unsigned TS = FLAG_TIMESTAMP;
constexpr unsigned NL = FLAG_NEWLINE;
constexpr unsigned TID = FLAG_THREAD_ID;
constexpr unsigned NOBRACKET = FLAG_NO_BRACKET_STAMP;
constexpr long T = 1772694489; // 05 Mar 2026 07:08:09 UTC
// The stamp prefix that T produces under the fixture's UTC zone; the cases build expected text
// from it.
const std::string S = "[05/Mar/2026 07:08:09]";

// Only the URL, flags, rotate count and maximum size vary between tests; the other StreamParam
// fields stay fixed at RotateNone, NEVER_ROTATE and the trailing 0, 0, 1.
StreamParam fileParams(const std::string& url, unsigned flags, unsigned rotateCount = 0,
                       unsigned long long maxSize = 0)
{
    return StreamParam(Url(url), flags, rotateCount, RotateNone, maxSize, NEVER_ROTATE, 0, 0, 1);
}

class FileLogStreamTest : public ::testing::Test {
protected:
    boost::shared_ptr<LSFile> open(unsigned flags, const std::string& name = "debug.log")
    {
        return boost::make_shared<LSFile>(&owner, fileParams("file:///" + name, flags));
    }

    // Holds the UTC zone for the whole test, so every stamp written during it matches S.
    ScopedTimeZone utc{"UTC"};
    TempDir dir;
    // The trailing "/" matters: RootOwner's path is the root that relative stream paths are joined
    // to.
    RootOwner owner{dir.path() + "/"};
};

TEST_F(FileLogStreamTest, LineLayoutAndIndex)
{
    // The thread-id prefix in the same bracketed form the stream writes, taken from the thread
    // running the test.
    const std::string tid = "[" + std::to_string(zanto::utils::OSInfo::getThreadID()) + "]";
    struct Case {
        const char* name;
        unsigned flags;
        std::vector<std::string> messages;
        std::string text;
    } cases[] = {
        {"one line", TS | NL, {"one"}, S + " one\n"},
        {"two lines, each with its prefix", TS | NL, {"two\nlines"}, S + " two\n" + S + " lines\n"},
        {"ending in a line end", TS | NL, {"ends\n"}, S + " ends\n"},
        {"empty with stamp", TS | NL, {""}, S + " \n"},
        {"empty without prefix", NL, {""}, "\n"},
        {"bracket drops the stamp for the rest", TS | NL | NOBRACKET, {"[x] a\nb"}, "[x] a\nb\n"},
        {"bracket on a later line", TS | NL | NOBRACKET, {"a\n[x] b"}, S + " a\n[x] b\n"},
        {"bracket without the flag", TS | NL, {"[x] a"}, S + " [x] a\n"},
        {"thread id", TS | NL | TID, {"x\ny"}, S + tid + " x\n" + S + tid + " y\n"},
        {"thread id alone", NL | TID, {"x"}, tid + " x\n"},
        {"several messages",
         TS | NL,
         {"a", "b\n", "c\nd"},
         S + " a\n" + S + " b\n" + S + " c\n" + S + " d\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own directory and owner, so no case sees the text or index left by
        // another.
        TempDir caseDir;
        RootOwner caseOwner(caseDir.path() + "/");
        auto stream = boost::make_shared<LSFile>(&caseOwner, fileParams("file:///debug.log", c.flags));
        ASSERT_TRUE(stream->isOk());
        for (const std::string& m : c.messages)
            ASSERT_TRUE(stream->logToStream(m, T));
        const std::string text = caseDir.file("debug.log");
        EXPECT_EQ(readFile(text), c.text);
        // The third argument is true only when every line is expected to start with the stamp,
        // which holds when TS is set and NOBRACKET is not.
        const auto checked =
            checkIndex(text, caseDir.file("debug.log.idx"), (c.flags & TS) && !(c.flags & NOBRACKET));
        EXPECT_EQ(checked.exitCode, 0) << checked.out << checked.err;
        // Reading every line back gives the file again.
        std::string joined, line;
        // readFromStream returns a line with its "\n", so joining all lines from 0 to countLines()
        // - 1 must give back the file byte for byte.
        for (unsigned long long i = 0; i < stream->countLines(); ++i) {
            ASSERT_TRUE(stream->readFromStream(line, i)) << i;
            joined += line;
        }
        EXPECT_EQ(joined, c.text);
        EXPECT_EQ(stream->getCurrentSize(), c.text.size());
    }
}

TEST_F(FileLogStreamTest, MessagesWithoutLineEndShareALineButKeepTheirEntries)
{
    // Flags 0 means no line end is added, so two messages run together on one line.
    auto stream = open(0);
    ASSERT_TRUE(stream->logToStream("raw", 0));
    ASSERT_TRUE(stream->logToStream("more", 0));
    EXPECT_EQ(readFile(dir.file("debug.log")), "rawmore");
    // Each message still gets an entry: the first is 1 and the second, 3, is the byte offset where
    // "more" begins after the three bytes of "raw".
    EXPECT_EQ(indexEntries(dir.file("debug.log.idx")), (std::vector<uint64_t>{1, 3}));
}

TEST_F(FileLogStreamTest, FileNamesFromTheUrl)
{
    struct Case {
        const char* url;
        const char* text;
    } cases[] = {
        {"file:///debug.log", "debug.log"},
        {"file:///trace", "trace.log"},
        {"file:///sub/dir/x.txt", "sub/dir/x.txt"},
    };
    for (const Case& c : cases) {
        // FLAG_CREATE_DIRS lets the "sub/dir" case create its directories; without it that open
        // fails, as the next tests show.
        auto stream = boost::make_shared<LSFile>(&owner, fileParams(c.url, NL | FLAG_CREATE_DIRS));
        ASSERT_TRUE(stream->isOk()) << c.url;
        // A name with no extension, such as "trace", gains ".log"; a name with one keeps it, and
        // the index path is always the text path plus ".idx".
        EXPECT_EQ(stream->getTextPath(), dir.file(c.text));
        EXPECT_EQ(stream->getIndexPath(), dir.file(c.text) + ".idx");
        EXPECT_TRUE(stream->logToStream("x", 0));
        EXPECT_EQ(readFile(dir.file(c.text)), "x\n");
    }
}

TEST_F(FileLogStreamTest, EmptyPathMakesTheStreamNotOk)
{
    // Each URL lacks a file name: a host alone, the root, or a path ending in "/".
    for (const char* url : {"file://host", "file:///", "file:///dir/"}) {
        auto stream = boost::make_shared<LSFile>(&owner, fileParams(url, NL));
        EXPECT_FALSE(stream->isOk()) << url;
        EXPECT_FALSE(stream->logToStream("x", 0)) << url;
    }
}

TEST_F(FileLogStreamTest, CreatedFilesAndDirectoriesArePrivate)
{
    // With the umask at 0 nothing is masked off, so the modes checked below are exactly the ones
    // the stream asked for; the old umask comes back right after construction.
    const mode_t saved = umask(0);
    auto stream =
        boost::make_shared<LSFile>(&owner, fileParams("file:///a/b/debug.log", NL | FLAG_CREATE_DIRS));
    umask(saved);
    ASSERT_TRUE(stream->isOk());
    ASSERT_TRUE(stream->logToStream("x", 0));
    EXPECT_EQ(modeOf(dir.file("a")), 0700u);
    EXPECT_EQ(modeOf(dir.file("a/b")), 0700u);
    EXPECT_EQ(modeOf(dir.file("a/b/debug.log")), 0600u);
    EXPECT_EQ(modeOf(dir.file("a/b/debug.log.idx")), 0600u);

    // Without FLAG_CREATE_DIRS a missing directory makes the stream fail to open, and a file
    // where a directory should be makes creating the path fail.
    auto missing = boost::make_shared<LSFile>(&owner, fileParams("file:///c/debug.log", NL));
    EXPECT_FALSE(missing->isOk());
    // A regular file named "blocker" sits where the stream would need a directory.
    writeFile(dir.file("blocker"), "");
    auto blocked =
        boost::make_shared<LSFile>(&owner, fileParams("file:///blocker/debug.log", NL | FLAG_CREATE_DIRS));
    EXPECT_FALSE(blocked->isOk());
}

// A deleted or broken index is rebuilt from the text, byte for byte as written.
TEST_F(FileLogStreamTest, BrokenIndexIsRebuilt)
{
    {
        // The inner block closes the stream before its index is broken and reopened.
        auto stream = open(TS | NL | FLAG_APPEND);
        for (int i = 0; i < 50; ++i)
            ASSERT_TRUE(stream->logToStream(
                i % 7 == 0 ? "multi\nline " + std::to_string(i) : "line " + std::to_string(i), T));
    }
    const std::string index = dir.file("debug.log.idx");
    const std::string original = readFile(index);
    // Of i = 0..49, the eight values 0, 7, ..., 49 give two-line messages, so 42 + 8 * 2 = 58
    // lines and 58 * 8 = 464 index bytes.
    ASSERT_EQ(original.size(), 58u * 8); // 50 messages, 8 of them with two lines

    struct Case {
        const char* name;
        std::string broken; // what the index holds before opening; empty text = deleted
    } cases[] = {
        {"deleted", ""},
        {"not whole entries", original.substr(0, original.size() - 3)},
        {"first entry not 1", std::string(8, '\0') + original.substr(8)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.broken.empty()) {
            ASSERT_EQ(::unlink(index.c_str()), 0);
        } else {
            writeFile(index, c.broken);
        }
        auto stream = open(TS | NL | FLAG_APPEND);
        // Opening with FLAG_APPEND rebuilds the index, and it must equal the one written by the
        // original stream.
        EXPECT_EQ(readFile(index), original);
        EXPECT_EQ(stream->countLines(), 58u);
    }
    // A final "\n" adds no empty last line.
    const auto checked = checkIndex(dir.file("debug.log"), index, true);
    EXPECT_EQ(checked.exitCode, 0) << checked.out;
    // checkIndex prints the line count; 58 shows that the file's last "\n" opens no extra empty
    // line.
    EXPECT_EQ(checked.out, "58\n");
}

TEST_F(FileLogStreamTest, ReadersOfOneLineAndOfBlocks)
{
    auto stream = open(NL);
    ASSERT_TRUE(stream->logToStream("first", 0));
    ASSERT_TRUE(stream->logToStream("with\rcr", 0));
    ASSERT_TRUE(stream->logToStream("last", 0));

    std::string line;
    ASSERT_TRUE(stream->readFromStream(line, 1));
    EXPECT_EQ(line, "with cr\n");
    ASSERT_TRUE(stream->readFromStream(line, 2));
    EXPECT_EQ(line, "last\n");
    EXPECT_FALSE(stream->readFromStream(line, 3));

    char buffers[4][16];
    char* lines[4] = {buffers[0], buffers[1], buffers[2], buffers[3]};
    // The block reader strips the "\n", writes C strings and returns how many lines it filled: 3
    // here, because only three lines exist.
    EXPECT_EQ(stream->readFromStream(lines, 16, 0, 4), 3u);
    EXPECT_STREQ(buffers[0], "first");
    EXPECT_STREQ(buffers[1], "with cr");
    EXPECT_STREQ(buffers[2], "last");
    EXPECT_EQ(stream->readFromStream(lines, 16, 2, 4), 1u);
    EXPECT_STREQ(buffers[0], "last");
    EXPECT_EQ(stream->readFromStream(lines, 16, 3, 4), 0u);
    EXPECT_EQ(stream->readFromStream(lines, 16, 1, ~0ULL), 2u); // a count that overflows from + count
    // Buffers smaller than the lines: cut to size - 1.
    EXPECT_EQ(stream->readFromStream(lines, 4, 0, 2), 2u);
    EXPECT_STREQ(buffers[0], "fir");
    EXPECT_STREQ(buffers[1], "wit");
}

TEST_F(FileLogStreamTest, OverlongLinesAreNotReadWhole)
{
    auto stream = open(NL);
    const std::string huge(LSFile::MAX_LINE_LENGTH + 1, 'h');
    ASSERT_TRUE(stream->logToStream(huge, 0));
    ASSERT_TRUE(stream->logToStream(huge, 0));
    ASSERT_TRUE(stream->logToStream("short", 0));
    std::string line;
    // Each huge line is MAX_LINE_LENGTH + 1 bytes, one past the cap, so the single-line reader
    // refuses it; the short line after them still reads.
    EXPECT_FALSE(stream->readFromStream(line, 0)); // a middle line
    EXPECT_FALSE(stream->readFromStream(line, 1));
    EXPECT_TRUE(stream->readFromStream(line, 2));

    auto tail = open(NL, "tail.log");
    ASSERT_TRUE(tail->logToStream("short", 0));
    ASSERT_TRUE(tail->logToStream(huge, 0));
    // Here the huge line has no entry after it, so its end comes from the file size, and the same
    // cap applies.
    EXPECT_FALSE(tail->readFromStream(line, 1)); // the last line has the same cap

    char buffer[100];
    char* lines[1] = {buffer};
    // The block reader does not refuse the long line: it fills the 100-byte buffer with 99 bytes
    // and the terminator.
    EXPECT_EQ(stream->readFromStream(lines, sizeof buffer, 0, 1), 1u);
    EXPECT_EQ(strlen(buffer), 99u);
}

// Index entries come from a file: offsets past the text, out of order or pointing backwards
// fail the read of that line and never make a read leave its buffer.
TEST_F(FileLogStreamTest, BrokenEntriesFailSafely)
{
    const std::string text = "abc\ndef\nghi\n";
    // Turns values into raw index bytes: 8 bytes each, in the machine's byte order.
    auto entries = [](std::vector<uint64_t> values) {
        return std::string(reinterpret_cast<const char*>(values.data()), values.size() * 8);
    };
    struct Case {
        const char* name;
        std::vector<uint64_t> index;
        std::vector<bool> readable;
    } cases[] = {
        {"past the end", {1, 400, 8}, {false, false, true}},
        {"backwards", {1, 8, 4}, {true, false, true}},
        {"equal", {1, 4, 4}, {true, false, true}},
        {"last past the end", {1, 4, 100}, {true, false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(dir.file("debug.log"), text);
        writeFile(dir.file("debug.log.idx"), entries(c.index));
        auto stream = open(NL | FLAG_APPEND);
        ASSERT_EQ(stream->countLines(), c.index.size());
        std::string line;
        for (size_t i = 0; i < c.readable.size(); ++i)
            EXPECT_EQ(stream->readFromStream(line, i), c.readable[i]) << i;
        char buffers[3][8];
        char* lines[3] = {buffers[0], buffers[1], buffers[2]};
        // Even with broken bounds the block reader returns all 3 slots, and each string stays
        // shorter than its 8-byte buffer.
        EXPECT_EQ(stream->readFromStream(lines, 8, 0, 3), 3u);
        for (auto& b : buffers)
            EXPECT_LT(strlen(b), 8u);
    }
}

// The text file is a link to a device that takes nothing: the write fails and the index is
// taken back to where it was.
TEST_F(FileLogStreamTest, FailedTextWriteIsReportedAndUndone)
{
    auto stream = open(NL | FLAG_APPEND);
    ASSERT_TRUE(stream->logToStream("kept", 0));
    ASSERT_EQ(::unlink(dir.file("debug.log").c_str()), 0);
    // Writes to /dev/full fail with "no space", so the text file now accepts nothing.
    ASSERT_EQ(::symlink("/dev/full", dir.file("debug.log").c_str()), 0);
    // A new stream follows the link; the index it holds at this point is the snapshot the failed
    // writes must leave unchanged.
    auto full = open(NL | FLAG_APPEND);
    const std::string index = readFile(dir.file("debug.log.idx"));
    EXPECT_FALSE(full->logToStream("lost", 0));
    EXPECT_FALSE(full->logToStream("two\nlines", 0));
    EXPECT_EQ(readFile(dir.file("debug.log.idx")), index);
    // The line count must also stay at the number of index entries, so the failed message left no
    // entry behind.
    EXPECT_EQ(full->countLines(), index.size() / 8);
}

TEST_F(FileLogStreamTest, ClearEmptiesFilesAndCounters)
{
    // Runs once without and once with FLAG_APPEND; clear must empty both files either way.
    for (unsigned mode : {0u, FLAG_APPEND}) {
        auto stream = open(NL | mode);
        ASSERT_TRUE(stream->logToStream("one\ntwo", 0));
        ASSERT_TRUE(stream->clear());
        EXPECT_EQ(stream->countLines(), 0u);
        EXPECT_EQ(stream->getCurrentSize(), 0u);
        EXPECT_EQ(sizeOf(dir.file("debug.log")), 0);
        EXPECT_EQ(sizeOf(dir.file("debug.log.idx")), 0);
        ASSERT_TRUE(stream->logToStream("three", 0));
        EXPECT_EQ(readFile(dir.file("debug.log")), "three\n");
        // After a clear the next line starts at entry 1 again, just as in a new file.
        EXPECT_EQ(indexEntries(dir.file("debug.log.idx")), std::vector<uint64_t>{1});
    }
}

TEST_F(FileLogStreamTest, OpeningWithoutAppendEmptiesTheFile)
{
    // The temporary stream is gone by the end of this statement; the next open without append must
    // empty what it wrote.
    open(NL)->logToStream("old", 0);
    auto again = open(NL);
    EXPECT_EQ(again->countLines(), 0u);
    EXPECT_EQ(sizeOf(dir.file("debug.log")), 0);
    auto kept = open(NL | FLAG_APPEND);
    kept->logToStream("new", 0);
    auto reopened = open(NL | FLAG_APPEND);
    EXPECT_EQ(reopened->countLines(), 1u);
}

// A writer without append empties the file when it opens it, not when it follows the name to
// the file that took the place of its own (another process rotated the log): that file holds
// the other writers' lines.
TEST_F(FileLogStreamTest, WriterWithoutAppendKeepsTheLinesOfTheFileItFollows)
{
    auto truncating = open(NL);
    ASSERT_TRUE(truncating->logToStream("mine before", 0));
    // Renaming both files imitates another process rotating the log; the truncating stream still
    // has the old names.
    ASSERT_EQ(::rename(dir.file("debug.log.idx").c_str(), dir.file("debug.log.1.idx").c_str()), 0);
    ASSERT_EQ(::rename(dir.file("debug.log").c_str(), dir.file("debug.log.1").c_str()), 0);
    // A second stream creates fresh files under the original names and writes "other" first.
    ASSERT_TRUE(open(NL | FLAG_APPEND)->logToStream("other", 0));
    ASSERT_TRUE(truncating->logToStream("mine after", 0));
    EXPECT_EQ(readFile(dir.file("debug.log")), "other\nmine after\n");
    // The truncating stream now counts the new file's two lines: "other" from the other writer and
    // its own "mine after".
    EXPECT_EQ(truncating->countLines(), 2u);
    const auto checked = checkIndex(dir.file("debug.log"), dir.file("debug.log.idx"), false);
    EXPECT_EQ(checked.exitCode, 0) << checked.out;
}

// A reader that reached the end of the log sees lines written afterwards, by the same stream
// or by another writer of the file.
TEST_F(FileLogStreamTest, ReaderFollowsAGrowingLog)
{
    auto writer = open(NL | FLAG_APPEND);
    // Two streams on one pair of files: one only writes and the other only reads.
    auto reader = open(NL | FLAG_APPEND);
    std::string line;
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(writer->logToStream("line " + std::to_string(i), 0));
        ASSERT_TRUE(reader->readFromStream(line, i)) << i;
        EXPECT_EQ(line, "line " + std::to_string(i) + "\n");
        // The line after the last one written is not there yet, so the read fails rather than
        // waiting.
        EXPECT_FALSE(reader->readFromStream(line, i + 1));
        ASSERT_TRUE(writer->readFromStream(line, i));
        EXPECT_EQ(reader->countLines(), static_cast<unsigned long long>(i + 1));
    }
}

} // namespace
} // namespace zanto::log

namespace zanto::log {
namespace {

using namespace zanto::log::test;

// A small tmpfs in a private mount namespace (in a child process, so the test's own view of
// the mounts never changes) stands for a disk that fills up and frees again. The clock is
// the test's: the guard queries the disk again only after 120 s.
TEST(FileLogStreamDiskTest, FullDiskGivesOneLineThenFailuresUntilSpaceReturns)
{
    // unshare and mount below need root.
    ZT_REQUIRE_ROOT();
    zt::test::TempDir dir;
    // The child returns a text of failures; an empty text means every expectation held.
    const std::string error = inChild([&]() -> std::string {
        if (::unshare(CLONE_NEWNS) != 0) return "unshare failed";
        // Makes every mount private to the new namespace, so the tmpfs mounted next never shows up
        // outside the child.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "private mounts failed";
        if (::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=16m,mode=0700") != 0)
            return "tmpfs failed";
        zt::test::FakeClock clock;
        long long now = 1772694489;
        clock.setWall(now, 0);
        RootOwner owner(dir.path() + "/");
        LSFile stream(&owner, StreamParam(Url("file:///debug.log"), FLAG_NEWLINE | FLAG_APPEND, 0, RotateNone,
                                          0, NEVER_ROTATE, 0, 0, 1));
        const std::string filler = dir.file("filler");
        {
            const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT, 0600);
            const std::string block(1 << 20, 'f');
            // Seven 1 MiB blocks fill part of the 16 MiB tmpfs before the stream writes.
            for (int i = 0; i < 7; ++i)
                if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size()))
                    return "filler";
            ::close(fd);
        }
        std::string failures;
        // Failures are collected into the returned string, which the parent compares with "".
        auto expect = [&](bool got, bool want, const char* what) {
            if (got != want) failures += std::string(what) + " gave " + (got ? "true" : "false") + "; ";
        };
        // The write succeeds but "first" is not kept: the file ends up with the no-space notice in
        // its place, as the final check shows.
        expect(stream.logToStream("first", 0), true, "first write (replaced by the notice)");
        expect(stream.logToStream("second", 0), false, "write on a full disk");
        // 121 s is just past the 120 s the guard waits before asking about the disk again.
        now += 121;
        clock.setWall(now, 0);
        expect(stream.logToStream("third", 0), false, "write after a query that finds the disk full");
        ::unlink(filler.c_str());
        // The space is back, but no new query is due yet, so this write still fails.
        expect(stream.logToStream("fourth", 0), false, "write before the next query");
        now += 121;
        clock.setWall(now, 0);
        expect(stream.logToStream("fifth", 0), true, "write after space returned");
        const std::string text = zt::test::readFile(dir.file("debug.log"));
        if (text != "There is no free space on the disk.\nfifth\n") failures += "file holds: " + text;
        return failures;
    });
    EXPECT_EQ(error, "");
}

} // namespace
} // namespace zanto::log
