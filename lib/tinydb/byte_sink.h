// Where the wire encoders write: a byte sink. The server puts a TLS stream behind it, tests
// and the fuzz targets a buffer. flush() marks the points at which the protocol pushes what
// was written so far to the peer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zanto::tinydb::wire {

class ByteSink {
public:
    virtual ~ByteSink() = default;
    // False when the bytes could not be taken; encoders stop at the first failure.
    virtual bool write(const void* data, size_t length) = 0;
    virtual bool flush() { return true; }

    bool putU8(uint8_t value) { return write(&value, 1); }
    bool putU16(uint16_t value); // big-endian
    bool putU32(uint32_t value); // big-endian
    bool putU64(uint64_t value); // big-endian
    // u32 length + 1, the text, its NUL. False for a text whose length + 1 does not fit u32.
    bool putCountedText(const char* text, size_t length);
    bool putCountedText(const std::string& text) { return putCountedText(text.data(), text.size()); }
};

// A sink that collects everything in memory; flushes are counted.
class BufferSink : public ByteSink {
public:
    bool write(const void* data, size_t length) override;
    bool flush() override;

    std::vector<uint8_t>& bytes() { return bytes_; }
    const std::vector<uint8_t>& bytes() const { return bytes_; }
    int flushes() const { return flushes_; }

private:
    std::vector<uint8_t> bytes_;
    int flushes_ = 0;
};

// Big-endian reads from memory the caller has checked to hold the bytes.
inline uint16_t loadU16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
inline uint32_t loadU32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}
inline uint64_t loadU64(const uint8_t* p)
{
    return static_cast<uint64_t>(loadU32(p)) << 32 | loadU32(p + 4);
}

} // namespace zanto::tinydb::wire
