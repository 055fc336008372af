/*
 * Lays an event message into the caller's buffer: one type byte, the content's length as two
 * big-endian bytes, then the content copied after them.
 */
#include "tunnelsvc/src/rpc/rpc_event.h"

#include <cstring>

namespace vpncrpc {

size_t buildMessage(uint8_t type, const void* content, size_t length, uint8_t* out)
{
    if (length > Message::kMaxContent || (content == nullptr && length > 0))
        return 0;
    out[0] = type;
    out[1] = static_cast<uint8_t>(length >> 8);
    out[2] = static_cast<uint8_t>(length);
    if (length > 0)
        memcpy(out + Message::kHeaderSize, content, length);
    return Message::kHeaderSize + length;
}

} // namespace vpncrpc
