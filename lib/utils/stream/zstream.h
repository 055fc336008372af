// The library's buffered byte stream: a 4096-byte read buffer and a 4096-byte
// write buffer in front of two primitives (i_read, i_write) that a subclass
// implements over a file, a socket, a TLS connection or a standard stream.
// Streams report failure by their results and never throw; one thread at a time.
#pragma once

#include <cstdint>
#include <string>

namespace zanto::utils {

class ZXmlParser;

class ZStream {
public:
    static constexpr int BUFFER_SIZE = 4096;

    ZStream();
    virtual ~ZStream();
    ZStream(const ZStream&) = delete;
    ZStream& operator=(const ZStream&) = delete;

    // Time-outs apply to socket streams only; here they do nothing.
    virtual int setReadTimeout(int ms);
    virtual int setWriteTimeout(int ms);
    // True when nothing is buffered for reading.
    virtual bool isReadEof();
    virtual bool isClosed() const;

    // Writes the whole write buffer; 0 on success, -1 on failure (unsent bytes stay buffered).
    int flush();
    // Refills the read buffer and consumes its first byte: 0..255, or -1 at the end or on failure.
    int fill();
    // Returns buffered bytes, or refills once when none are buffered; 0 only at the end or on failure.
    unsigned long read(char* dst, unsigned long len);
    // Buffers len bytes, writing out each time the buffer fills; len, or 0 on failure.
    unsigned long write(const char* src, unsigned long len);
    // One line including its "\n" into buf (terminated); its length, or 0 when it does not
    // fit, at the end of the data (unless acceptLastLine) or on failure.
    unsigned gets(char* buf, unsigned len, bool acceptLastLine);
    // Up to len - 1 bytes, stopping after a "\n"; always terminated; the number of bytes taken.
    unsigned getstr(char* buf, unsigned len);
    bool printf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    bool puts(const char* s);
    bool puts(const std::string& s);
    // Copies this stream into dst until the end of this stream; dst's failures are not reported.
    void copyTo(ZStream& dst);
    void copyToSize(ZStream& dst, unsigned long size);
    // Writes past the write buffer at once.
    int directWrite(const char* buf, unsigned len);

    // Set when the last refill met the end of the data (i_read returned 0); cleared by read().
    bool endOfData() const { return endOfData_; }

    // The primitives: bytes read, 0 at the end of the data, -1 on failure;
    // bytes written, or -1.
    virtual int i_read(char* buf, unsigned size) = 0;
    virtual int i_write(const char* buf, unsigned len) = 0;

protected:
    // Refills the read buffer (writing pending output first); false at the end or on failure.
    bool refill();
    int readCount() const { return readCount_; }
    int writeRoom() const { return writeRoom_; }
    // Empties both buffers; for a stream that starts over on a new descriptor.
    void resetBuffers();

private:
    friend class ZXmlParser;

    // Byte access for the XML parser, which works on the read buffer directly.
    // takeByte gives 0..255 or -1 at the end; pushBack returns the byte just taken.
    int takeByte();
    void pushBack(char c);

    char readBuffer_[BUFFER_SIZE];
    char writeBuffer_[BUFFER_SIZE];
    char* readPos_;
    char* writePos_;
    int32_t readCount_;
    int32_t writeRoom_;
    bool endOfData_;
};

// Base of the seekable streams (files, standard input streams).
class ZFileStream : public ZStream {
public:
    // 0, or -1 on failure.
    virtual int i_seek(long offset, int whence) = 0;
    virtual long i_tell() = 0;
    virtual int i_seek64(long long offset, int whence);
    virtual long long i_tell64();
};

} // namespace zanto::utils
