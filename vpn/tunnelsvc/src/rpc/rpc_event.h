// The RPC event message, the payload of one update datagram from the service to a client:
//
//   offset 0  1 byte   type: 254 status changed, 253 notification
//   offset 1  2 bytes  length n of the content, big-endian
//   offset 3  n bytes  content: the 456-byte status record, or a text and its NUL
//
// The whole message fits the update datagram's 507 bytes, so the content is at most 504 bytes
// and a notification text at most 503 characters.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vpncrpc {

struct Message {
    enum Type : uint8_t {
        StatusChanged = 254,
        Notification = 253,
    };
    static constexpr size_t kHeaderSize = 3;
    static constexpr size_t kMaxSize = 507;
    static constexpr size_t kMaxContent = kMaxSize - kHeaderSize;
    static constexpr size_t kMaxNotificationText = kMaxContent - 1;
};

// Writes the message into out (kMaxSize bytes) and answers its size; 0 when the content is
// longer than kMaxContent.
size_t buildMessage(uint8_t type, const void* content, size_t length, uint8_t* out);

} // namespace vpncrpc
