// The RPC event message: header, content bounds.
#include "tunnelsvc/src/rpc/rpc_event.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using vpncrpc::buildMessage;
using vpncrpc::Message;

TEST(RpcEventMessage, HeaderAndContentUpToTheDatagramLimit)
{
    // Each case pairs a content length with the size buildMessage must answer: 3 header bytes plus
    // the content up to 504, and 0 from 505 on.
    const struct {
        size_t length;
        size_t size; // 0: refused
    } cases[] = {{0, 3}, {1, 4}, {456, 459}, {504, 507}, {505, 0}, {70000, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        const std::vector<uint8_t> content(c.length, 0x5A);
        // Filled with 0xEE, unlike the 0x5A content, so any content byte left uncopied fails the
        // comparison below.
        std::vector<uint8_t> out(Message::kMaxSize, 0xEE);
        ASSERT_EQ(buildMessage(Message::Notification, content.data(), content.size(), out.data()), c.size);
        if (c.size == 0)
            continue;
        EXPECT_EQ(out[0], 253);
        // For 456 the length bytes are 1 and 200, as 456 is 256 + 200.
        EXPECT_EQ(out[1], static_cast<uint8_t>(c.length >> 8));
        EXPECT_EQ(out[2], static_cast<uint8_t>(c.length));
        EXPECT_EQ(std::vector<uint8_t>(out.begin() + 3, out.begin() + static_cast<long>(c.size)), content);
    }
    uint8_t out[Message::kMaxSize];
    // Null content with a nonzero length is refused even though it fits.
    EXPECT_EQ(buildMessage(Message::StatusChanged, nullptr, 1, out), 0u);
    EXPECT_EQ(Message::kMaxNotificationText, 503u);
}
