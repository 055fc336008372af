/*
 * Implements the buffering shared by every ZStream subclass. Reads take bytes from readBuffer_ at
 * readPos_, with readCount_ bytes left, and call refill when it runs out. refill flushes pending
 * output first, then asks i_read for up to BUFFER_SIZE bytes. Writes copy into writeBuffer_ at
 * writePos_, with writeRoom_ bytes free, and flush hands the used part to i_write until all of it
 * is accepted or a call fails. endOfData_ separates an end of data (i_read 0) from a failure (-1).
 */
#include "utils/stream/zstream.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zanto::utils {

namespace {
constexpr unsigned long COPY_BLOCK = 1024;
constexpr int PRINTF_LOCAL = 512;
} // namespace

ZStream::ZStream()
    : readPos_(readBuffer_), writePos_(writeBuffer_), readCount_(0), writeRoom_(BUFFER_SIZE),
      endOfData_(false)
{
}

ZStream::~ZStream() = default;

int ZStream::setReadTimeout(int)
{
    return 0;
}

int ZStream::setWriteTimeout(int)
{
    return 0;
}

bool ZStream::isReadEof()
{
    return readCount_ == 0;
}

bool ZStream::isClosed() const
{
    return false;
}

int ZStream::flush()
{
    const int pending = BUFFER_SIZE - writeRoom_;
    int done = 0;
    while (done < pending) {
        const int n = i_write(writeBuffer_ + done, static_cast<unsigned>(pending - done));
        if (n <= 0) {
            // Keep only what was not sent, so that a later flush neither loses nor repeats bytes.
            if (done > 0) {
                // Example: with 300 bytes pending, 100 accepted and then a failure, the last 200
                // bytes move to the front and writeRoom_ becomes 3896.
                std::memmove(writeBuffer_, writeBuffer_ + done, static_cast<size_t>(pending - done));
                writePos_ = writeBuffer_ + (pending - done);
                writeRoom_ = BUFFER_SIZE - (pending - done);
            }
            return -1;
        }
        done += n;
    }
    writePos_ = writeBuffer_;
    writeRoom_ = BUFFER_SIZE;
    return 0;
}

bool ZStream::refill()
{
    // Pending output goes first, so a request is always sent before its reply is awaited.
    if (writeRoom_ < BUFFER_SIZE && flush() < 0) return false;
    const int n = i_read(readBuffer_, BUFFER_SIZE);
    if (n <= 0) {
        // Only a 0 from i_read marks the end; a -1 failure leaves endOfData_ false, so callers can
        // tell the two apart.
        endOfData_ = (n == 0);
        readPos_ = readBuffer_;
        readCount_ = 0;
        return false;
    }
    readPos_ = readBuffer_;
    readCount_ = std::min(n, BUFFER_SIZE);
    return true;
}

int ZStream::fill()
{
    if (!refill()) return -1;
    --readCount_;
    return static_cast<unsigned char>(*readPos_++);
}

unsigned long ZStream::read(char* dst, unsigned long len)
{
    // Cleared on every call, even with len 0, so endOfData() describes the latest read.
    endOfData_ = false;
    if (len == 0) return 0;
    if (readCount_ <= 0 && !refill()) return 0;
    const unsigned long n = std::min(static_cast<unsigned long>(readCount_), len);
    std::memcpy(dst, readPos_, n);
    readPos_ += n;
    readCount_ -= static_cast<int32_t>(n);
    return n;
}

unsigned long ZStream::write(const char* src, unsigned long len)
{
    unsigned long done = 0;
    while (done < len) {
        // Example: 10000 bytes into an empty buffer go out as two full 4096-byte flushes, leaving
        // 1808 bytes buffered.
        const unsigned long chunk = std::min(static_cast<unsigned long>(writeRoom_), len - done);
        std::memcpy(writePos_, src + done, chunk);
        writePos_ += chunk;
        writeRoom_ -= static_cast<int32_t>(chunk);
        done += chunk;
        // The buffer is never left full: a full one goes out before copying goes on.
        if (writeRoom_ == 0 && flush() < 0) return 0;
    }
    return len;
}

unsigned ZStream::gets(char* buf, unsigned len, bool acceptLastLine)
{
    if (len == 0) return 0;
    buf[0] = '\0';
    unsigned i = 0;
    for (;;) {
        if (readCount_ <= 0 && !refill()) break;
        const char c = *readPos_++;
        --readCount_;
        buf[i] = c;
        // The byte just stored here is replaced by the terminator and lost: "123456789\n" with len
        // 10 keeps nine digits, consumes the newline and returns 0.
        if (i == len - 1) {
            // The line does not fit; its bytes so far are consumed, the buffer stays terminated.
            buf[len - 1] = '\0';
            return 0;
        }
        ++i;
        if (c == '\n') {
            buf[i] = '\0';
            return i;
        }
    }
    if (acceptLastLine) {
        buf[i] = '\0';
        return i;
    }
    buf[0] = '\0';
    return 0;
}

unsigned ZStream::getstr(char* buf, unsigned len)
{
    if (len == 0) return 0;
    unsigned i = 0;
    // Room for the terminator is kept, so at most len - 1 bytes are taken; a line longer than that
    // comes back in pieces.
    while (i < len - 1) {
        if (readCount_ <= 0 && !refill()) break;
        const char c = *readPos_++;
        --readCount_;
        buf[i++] = c;
        if (c == '\n') break;
    }
    buf[i] = '\0';
    return i;
}

bool ZStream::printf(const char* fmt, ...)
{
    char local[PRINTF_LOCAL];
    va_list args;
    va_start(args, fmt);
    va_list again;
    va_copy(again, args);
    // vsnprintf returns the full length needed, so a value of PRINTF_LOCAL or more means the local
    // buffer truncated the text.
    const int n = std::vsnprintf(local, sizeof local, fmt, args);
    va_end(args);

    bool ok = false;
    // An empty result (n == 0) or a format error (n < 0) writes nothing and returns false.
    if (n > 0 && n < PRINTF_LOCAL) {
        ok = write(local, static_cast<unsigned long>(n)) == static_cast<unsigned long>(n);
    } else if (n >= PRINTF_LOCAL) {
        char* heap = nullptr;
        const int m = vasprintf(&heap, fmt, again);
        if (m > 0) ok = write(heap, static_cast<unsigned long>(m)) == static_cast<unsigned long>(m);
        // heap is freed only when vasprintf succeeded; on failure its contents are not defined.
        if (m >= 0) std::free(heap);
    }
    va_end(again);
    return ok;
}

bool ZStream::puts(const char* s)
{
    if (s == nullptr || *s == '\0') return false;
    const unsigned long len = std::strlen(s);
    return write(s, len) == len;
}

bool ZStream::puts(const std::string& s)
{
    if (s.empty()) return false;
    return write(s.data(), s.size()) == s.size();
}

void ZStream::copyTo(ZStream& dst)
{
    char block[COPY_BLOCK];
    unsigned long n;
    while ((n = read(block, sizeof block)) > 0)
        dst.write(block, n);
}

void ZStream::copyToSize(ZStream& dst, unsigned long size)
{
    char block[COPY_BLOCK];
    while (size > 0) {
        const unsigned long n = read(block, std::min(size, COPY_BLOCK));
        if (n == 0) break;
        dst.write(block, n);
        size -= n;
    }
}

int ZStream::directWrite(const char* buf, unsigned len)
{
    // A len of 2^31 or more reads as negative in int32_t and is refused with -1 before i_write
    // runs.
    if (static_cast<int32_t>(len) < 0) return -1;
    return i_write(buf, len);
}

void ZStream::resetBuffers()
{
    readPos_ = readBuffer_;
    writePos_ = writeBuffer_;
    readCount_ = 0;
    writeRoom_ = BUFFER_SIZE;
    endOfData_ = false;
}

int ZStream::takeByte()
{
    if (readCount_ <= 0) return fill();
    --readCount_;
    return static_cast<unsigned char>(*readPos_++);
}

void ZStream::pushBack(char c)
{
    if (readPos_ == readBuffer_) return; // no room in front: the byte is lost
    --readPos_;
    ++readCount_;
    *readPos_ = c;
}

int ZFileStream::i_seek64(long long offset, int whence)
{
    return i_seek(static_cast<long>(offset), whence);
}

long long ZFileStream::i_tell64()
{
    return i_tell();
}

} // namespace zanto::utils
