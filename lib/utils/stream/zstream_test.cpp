/*
 * Tests ZStream's buffering through ScriptedStream. Its i_read hands out scripted chunks, and its
 * i_write records bytes, can accept only part of each call and can fail after a set number of
 * calls. The calls log shows the order in which the primitives ran. The tests use it to check that
 * output is flushed before input is awaited and to count refills. The last test runs ZStdIStream
 * and ZStdOStream over string streams.
 */
#include "utils/stream/zstream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <sstream>
#include <string>
#include <vector>

#include "utils/stream/zstd_stream.h"

namespace zanto::utils {
namespace {

// A stream whose primitives follow a script: each i_read hands out the next chunk
// (0 when none is left, -1 for a chunk marked as failure), and i_write records what it
// is given, accepting at most `writeLimit` bytes per call and failing when told to.
class ScriptedStream : public ZStream {
public:
    std::deque<std::string> chunks;
    std::string written;
    std::vector<std::string> calls; // "r" and "w" in the order the primitives ran
    // Per-call cap on accepted bytes; the default accepts everything.
    unsigned writeLimit = ~0u;
    // A positive count is decremented by each write; once it reaches 0, every later write fails.
    int writesBeforeFailure = -1; // -1: never fail
    static inline const std::string FAIL = "\x01"
                                           "FAIL";

    int i_read(char* buf, unsigned size) override
    {
        calls.push_back("r");
        if (chunks.empty()) return 0;
        std::string& c = chunks.front();
        // A chunk equal to FAIL makes this call return -1 and is then dropped.
        if (c == FAIL) {
            chunks.pop_front();
            return -1;
        }
        const size_t n = std::min<size_t>(size, c.size());
        std::memcpy(buf, c.data(), n);
        c.erase(0, n);
        // A chunk larger than size is handed out over several calls.
        if (c.empty()) chunks.pop_front();
        return static_cast<int>(n);
    }

    int i_write(const char* buf, unsigned len) override
    {
        calls.push_back("w");
        if (writesBeforeFailure == 0) return -1;
        if (writesBeforeFailure > 0) --writesBeforeFailure;
        const unsigned n = std::min(len, writeLimit);
        written.append(buf, n);
        return static_cast<int>(n);
    }
};

TEST(ZStreamWrite, BufferGoesOutExactlyWhenItFills)
{
    struct Case {
        unsigned long len;
        size_t sentBeforeFlush;
    };
    // For 10000 bytes, two full buffers (8192) leave during write and 1808 wait for the flush;
    // 4097 leaves one byte buffered.
    for (const Case& c : {Case{1, 0}, Case{4095, 0}, Case{4096, 4096}, Case{4097, 4096}, Case{10000, 8192}}) {
        ScriptedStream s;
        const std::string data(c.len, 'x');
        EXPECT_EQ(s.write(data.data(), data.size()), c.len);
        EXPECT_EQ(s.written.size(), c.sentBeforeFlush) << "len " << c.len;
        EXPECT_EQ(s.flush(), 0);
        EXPECT_EQ(s.written, data);
    }
}

TEST(ZStreamWrite, FailedFlushKeepsOnlyUnsentBytes)
{
    ScriptedStream s;
    s.writeLimit = 100;
    s.writesBeforeFailure = 1; // the first 100 bytes go out, then the sink fails
    std::string data(300, 'a');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>('a' + i % 26);
    EXPECT_EQ(s.write(data.data(), data.size()), data.size());
    EXPECT_EQ(s.flush(), -1);
    // 100 bytes went out; 200 remain buffered after the failed second call.
    EXPECT_EQ(s.written, data.substr(0, 100));

    // A retry sends the rest once, without repeating what already went out.
    s.writesBeforeFailure = -1;
    EXPECT_EQ(s.flush(), 0);
    EXPECT_EQ(s.written, data);
    EXPECT_EQ(s.flush(), 0); // nothing pending
}

TEST(ZStreamWrite, WriteReportsFailureOfTheFullBuffer)
{
    ScriptedStream s;
    s.writesBeforeFailure = 0;
    const std::string data(5000, 'z');
    // The 5000 bytes fill the buffer at 4096, that flush fails, and write reports 0; puts and
    // printf pass that on as false.
    EXPECT_EQ(s.write(data.data(), data.size()), 0u);
    EXPECT_FALSE(s.puts(data));
    EXPECT_FALSE(s.printf("%s", data.c_str()));
}

TEST(ZStreamWrite, PrintfAndPuts)
{
    ScriptedStream s;
    const std::string long600(600, 'q');
    EXPECT_TRUE(s.printf("%s", long600.c_str())); // past the 512-byte local buffer
    EXPECT_TRUE(s.printf("<%d:%s>", 42, "x"));
    // An empty formatted result writes nothing and counts as failure, as does an empty or null
    // string in puts.
    EXPECT_FALSE(s.printf("%s", ""));
    EXPECT_TRUE(s.puts("abc"));
    EXPECT_TRUE(s.puts(std::string("def")));
    EXPECT_FALSE(s.puts(""));
    EXPECT_FALSE(s.puts(std::string()));
    EXPECT_FALSE(s.puts(static_cast<const char*>(nullptr)));
    ASSERT_EQ(s.flush(), 0);
    EXPECT_EQ(s.written, long600 + "<42:x>abcdef");
}

TEST(ZStreamWrite, DirectWriteBypassesTheBuffer)
{
    ScriptedStream s;
    s.write("buffered", 8);
    EXPECT_EQ(s.directWrite("now", 3), 3);
    // "buffered" is still in the write buffer, so only "now" reached the sink.
    EXPECT_EQ(s.written, "now");
    // 0x80000000 is negative as int32_t and is refused before i_write.
    EXPECT_EQ(s.directWrite("x", 0x80000000u), -1);
}

TEST(ZStreamRead, ReturnsWhatOneRefillGives)
{
    ScriptedStream s;
    s.chunks = {std::string(1000, 'a'), std::string(50, 'b')};
    std::vector<char> dst(10000);
    EXPECT_EQ(s.read(dst.data(), dst.size()), 1000u);
    // The 1000-byte buffer is used up, so this call refills with the 50 bytes and takes 20.
    EXPECT_EQ(s.read(dst.data(), 20), 20u);         // next refill, partly taken
    EXPECT_EQ(s.read(dst.data(), dst.size()), 30u); // rest of the buffer, no refill
    // Only two refills happen, because the third read was served from the 30 bytes left.
    EXPECT_EQ(std::count(s.calls.begin(), s.calls.end(), "r"), 2);
    EXPECT_FALSE(s.endOfData());
    EXPECT_EQ(s.read(dst.data(), dst.size()), 0u);
    EXPECT_TRUE(s.endOfData());
    EXPECT_EQ(s.read(dst.data(), 0), 0u);
    EXPECT_FALSE(s.endOfData()); // cleared by every read
}

TEST(ZStreamRead, FailureIsNotEndOfData)
{
    ScriptedStream s;
    s.chunks = {ScriptedStream::FAIL};
    char c;
    EXPECT_EQ(s.read(&c, 1), 0u);
    EXPECT_FALSE(s.endOfData());
    // The script is now empty, so this refill gets 0, which is the end.
    EXPECT_EQ(s.fill(), -1); // nothing left: the end
    EXPECT_TRUE(s.endOfData());
}

TEST(ZStreamRead, PendingOutputGoesOutBeforeWaitingForInput)
{
    ScriptedStream s;
    s.chunks = {"reply"};
    s.puts("request");
    char buf[16] = {};
    EXPECT_EQ(s.read(buf, sizeof buf), 5u);
    EXPECT_EQ(s.written, "request");
    EXPECT_EQ(s.calls, (std::vector<std::string>{"w", "r"}));

    // A failed flush reads nothing.
    ScriptedStream f;
    f.chunks = {"reply"};
    f.writesBeforeFailure = 0;
    f.puts("request");
    EXPECT_EQ(f.read(buf, sizeof buf), 0u);
    // The request is still buffered, so fill tries the flush again and fails before reading.
    EXPECT_EQ(f.fill(), -1);
    EXPECT_EQ(std::count(f.calls.begin(), f.calls.end(), "r"), 0);
}

TEST(ZStreamRead, FillConsumesTheFirstByte)
{
    ScriptedStream s;
    s.chunks = {"\xff"
                "bc"};
    // 0xff comes back as 255, not as the -1 that marks the end.
    EXPECT_EQ(s.fill(), 0xff);
    char buf[4] = {};
    EXPECT_EQ(s.read(buf, sizeof buf), 2u);
    EXPECT_STREQ(buf, "bc");
}

TEST(ZStreamLines, Gets)
{
    struct Case {
        std::vector<std::string> chunks;
        unsigned len;
        bool acceptLastLine;
        unsigned result;
        std::string line;
    };
    // In the last case, with len 1 the first byte sits at index len - 1 at once, so nothing fits
    // and 0 is returned; with len 2 a lone newline fits.
    const Case cases[] = {
        {{"12345678\nrest"}, 10, false, 9, "12345678\n"},
        {{"1234", "5678\n"}, 10, false, 9, "12345678\n"}, // line across two refills
        {{"123456789\n"}, 10, false, 0, "123456789"},     // does not fit: consumed, buffer terminated
        {{"abc"}, 10, true, 3, "abc"},
        {{"abc"}, 10, false, 0, ""},
        {{}, 10, true, 0, ""},
        {{"\n"}, 2, false, 1, "\n"},
        {{"x\n"}, 1, false, 0, ""},
    };
    for (const Case& c : cases) {
        ScriptedStream s;
        s.chunks.assign(c.chunks.begin(), c.chunks.end());
        std::vector<char> buf(c.len, '#');
        EXPECT_EQ(s.gets(buf.data(), c.len, c.acceptLastLine), c.result) << c.line;
        // Each case must leave a terminator somewhere in buf, which was filled with '#'.
        ASSERT_NE(std::find(buf.begin(), buf.end(), '\0'), buf.end()) << "unterminated: " << c.line;
        EXPECT_EQ(std::string(buf.data()), c.line);
    }
}

TEST(ZStreamLines, GetsAtAndPastTheBufferSize)
{
    // Lines that fill the whole 4096-byte read buffer and one that crosses it.
    const std::string exact = std::string(4095, 'a') + "\n";
    const std::string crossing = std::string(4100, 'b') + "\n";
    ScriptedStream s;
    // One chunk of 10202 bytes: the first refill takes 4096, exactly the first line, and the
    // second line crosses into later refills.
    s.chunks = {exact + crossing + "tail\n"};
    std::vector<char> buf(8192);
    EXPECT_EQ(s.gets(buf.data(), 8192, false), exact.size());
    EXPECT_EQ(std::string(buf.data()), exact);
    EXPECT_EQ(s.gets(buf.data(), 8192, false), crossing.size());
    EXPECT_EQ(std::string(buf.data()), crossing);
    EXPECT_EQ(s.gets(buf.data(), 8192, false), 5u);
    // With no data left, gets returns 0 when acceptLastLine is false.
    EXPECT_EQ(s.gets(buf.data(), 8192, false), 0u);
    // len 0 returns before buf is touched.
    EXPECT_EQ(s.gets(buf.data(), 0, true), 0u);
}

TEST(ZStreamLines, GetstrReturnsLongLinesInPieces)
{
    ScriptedStream s;
    s.chunks = {"abcdef\n", "gh"};
    char buf[4];
    // With a 4-byte buffer, at most three bytes come per call; the newline ends its own call, and
    // "gh" ends at the end of the data.
    const char* expected[] = {"abc", "def", "\n", "gh"};
    for (const char* e : expected) {
        EXPECT_EQ(s.getstr(buf, sizeof buf), std::strlen(e));
        EXPECT_STREQ(buf, e);
    }
    EXPECT_EQ(s.getstr(buf, sizeof buf), 0u);
    EXPECT_STREQ(buf, "");
    buf[0] = 'k';
    // len 0 returns 0 and leaves buf untouched.
    EXPECT_EQ(s.getstr(buf, 0), 0u);
    EXPECT_EQ(buf[0], 'k');
}

TEST(ZStreamCopy, CopiesToTheEndOrTheSize)
{
    std::string data(5000, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7);

    ScriptedStream src, dst;
    src.chunks = {data.substr(0, 3000), data.substr(3000)};
    src.copyTo(dst);
    dst.flush();
    EXPECT_EQ(dst.written, data);

    // The sizes sit at and around the 1024-byte copy block; 9000 is past the data, so the copy
    // stops at the source's end after 5000 bytes.
    for (unsigned long size : {0ul, 1ul, 1024ul, 1025ul, 4999ul, 9000ul}) {
        ScriptedStream a, b;
        a.chunks = {data};
        a.copyToSize(b, size);
        b.flush();
        EXPECT_EQ(b.written, data.substr(0, size)) << size;
    }
}

TEST(ZStreamCopy, FailingTargetDoesNotStopTheCopy)
{
    ScriptedStream src, dst;
    src.chunks = {std::string(6000, 'x')};
    dst.writesBeforeFailure = 0;
    src.copyTo(dst);
    char c;
    // The source was drained even though every write to dst failed.
    EXPECT_EQ(src.read(&c, 1), 0u); // the source was read to its end
    EXPECT_TRUE(src.endOfData());
}

TEST(ZStdStreams, ReadFromIstreamWriteToOstream)
{
    std::istringstream in("first line\nsecond\n");
    ZStdIStream reader(in);
    char buf[64];
    EXPECT_EQ(reader.gets(buf, sizeof buf, false), 11u);
    EXPECT_STREQ(buf, "first line\n");
    // The write is discarded but reported as done.
    EXPECT_EQ(reader.i_write("ignored", 7), 7);

    in.clear();
    EXPECT_EQ(reader.i_seek(6, 0), 0);
    EXPECT_EQ(reader.i_tell(), 6);
    // The text is 18 bytes, so 3 from the end is 15.
    EXPECT_EQ(reader.i_seek(-3, 2), 0);
    EXPECT_EQ(reader.i_tell64(), 15);
    EXPECT_EQ(reader.i_seek64(1, 1), 0);
    EXPECT_EQ(reader.i_tell(), 16);
    // A position before the start fails.
    EXPECT_EQ(reader.i_seek(-100, 0), -1);

    std::ostringstream out;
    ZStdOStream writer(out);
    EXPECT_TRUE(writer.printf("%s=%d\n", "n", 5));
    EXPECT_EQ(writer.flush(), 0);
    EXPECT_EQ(out.str(), "n=5\n");
    EXPECT_EQ(writer.i_read(buf, sizeof buf), 0);
    EXPECT_EQ(writer.read(buf, sizeof buf), 0u);
    // i_read's 0 means the end, so endOfData is set.
    EXPECT_TRUE(writer.endOfData());

    out.setstate(std::ios_base::badbit);
    // With badbit set, i_write reports -1.
    EXPECT_EQ(writer.i_write("x", 1), -1);
}

} // namespace
} // namespace zanto::utils
