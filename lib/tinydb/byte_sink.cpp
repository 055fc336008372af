/*
 * Encodes fixed-width integers and length-counted texts in big-endian order on top of the virtual
 * write(), and implements the in-memory BufferSink. Each put stops at the first failed write and
 * returns false.
 */
#include "tinydb/byte_sink.h"

#include <cstdint>

namespace zanto::tinydb::wire {

bool ByteSink::putU16(uint16_t value)
{
    // Most significant byte first, so 0x1234 goes out as 12 34.
    const uint8_t bytes[2] = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    return write(bytes, sizeof bytes);
}

bool ByteSink::putU32(uint32_t value)
{
    const uint8_t bytes[4] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                              static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    return write(bytes, sizeof bytes);
}

bool ByteSink::putU64(uint64_t value)
{
    // The high half goes first so that all eight bytes stay big-endian. The && skips the low half
    // once the high half fails.
    return putU32(static_cast<uint32_t>(value >> 32)) && putU32(static_cast<uint32_t>(value));
}

bool ByteSink::putCountedText(const char* text, size_t length)
{
    // The count sent is length + 1, so a length of UINT32_MAX would wrap to 0.
    if (length >= UINT32_MAX) return false;
    const uint8_t nul = 0;
    // An empty text writes no body, only the count 1 and the NUL. For example, "ab" goes out as 00
    // 00 00 03 'a' 'b' 00.
    return putU32(static_cast<uint32_t>(length + 1)) && (length == 0 || write(text, length)) &&
           write(&nul, 1);
}

bool BufferSink::write(const void* data, size_t length)
{
    const auto* p = static_cast<const uint8_t*>(data);
    bytes_.insert(bytes_.end(), p, p + length);
    return true;
}

bool BufferSink::flush()
{
    ++flushes_;
    return true;
}

} // namespace zanto::tinydb::wire
