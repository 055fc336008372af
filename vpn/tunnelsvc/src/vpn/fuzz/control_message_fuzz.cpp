// libFuzzer target over the control messages the VPN client reads from its server: the byte
// stream goes through the frame reader, and every complete frame to the reader of its type
// (VERSION, OK flags, ERR, IP configuration answer, routes; R_KEYCHANGE and R_KEEPALIVE carry
// nothing the client reads). Built only with clang; run by hand (README):
//   build/fuzz/vpn/tunnelsvc/src/vpn/tunnelsvc_control_message_fuzz -max_len=70000 CORPUS_DIR
// The first input byte chooses the frame buffer's capacity (bit 7: the client's 64000 bytes, else
// 5 + 16 x bits 0-4), so that frames longer than the buffer are read too; the rest is the stream.
#include "tunnelsvc/src/vpn/vpn_message.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

void check(bool condition)
{
    if (!condition) std::abort();
}

// What the client takes from one frame; wrong results abort.
void readFrame(const std::uint8_t* frame, std::size_t length)
{
    check(frame[0] == vpn::kFrameMarker);
    check(vpn::readMessageLen(frame) == static_cast<int>(length));
    const std::uint8_t* payload = frame + vpn::kFrameHeaderSize;
    const std::size_t payloadLength = length - vpn::kFrameHeaderSize;
    switch (frame[3]) {
    case vpn::VPNMESSAGE_OK: {
        std::string url;
        if (vpn::parseOkFlags(payload, payloadLength, url)) check(url.size() < payloadLength);
        break;
    }
    case vpn::VPNMESSAGE_ERR: {
        volatile std::uint8_t code = frame[length - 1];
        static_cast<void>(code);
        break;
    }
    case vpn::VPNMESSAGE_R_IPCONFIG: {
        // Every answer version: the client reads the one of its negotiated version.
        for (std::uint8_t version = 1; version <= vpn::kProtoVersionMax; ++version) {
            vpn::IpConfig config;
            const int rc = vpn::parseIpConfigAnswer(version, payload, payloadLength, config);
            check((rc == 0) == (payloadLength == vpn::ipConfigAnswerSize(version)));
            if (rc != 0) continue;
            check(std::memchr(config.dnsSuffix, 0, sizeof config.dnsSuffix) != nullptr);
            if (vpn::ipConfigAnswerVersion(version) == 1)
                check(vpn::buildIpConfigAnswer(version, config) ==
                      std::vector<std::uint8_t>(payload, payload + payloadLength));
        }
        break;
    }
    case vpn::VPNMESSAGE_ROUTES: {
        vpn::RoutesMessage message;
        if (vpn::parseRoutes(payload, payloadLength, message) == 0) {
            check(message.entries.size() * vpn::kRouteEntrySize + 2 == payloadLength);
            check(vpn::buildRoutes(message.flags, message.entries) ==
                  std::vector<std::uint8_t>(payload, payload + payloadLength));
        }
        break;
    }
    default:
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1) return 0;
    const std::size_t capacity =
        (data[0] & 0x80) ? vpn::kMaxFrameLength : vpn::kMinFrameLength + 16 * (data[0] & 0x1F);
    // Exactly the capacity, so that any write or read past it is caught.
    const std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[capacity]);
    std::size_t position = 0;
    std::size_t length = capacity;
    for (std::size_t i = 1; i < size; ++i) {
        const int rc = vpn::recvByte(data[i], buffer.get(), position, length);
        if (rc == vpn::kFrameIncomplete) continue;
        if (rc != vpn::kFrameComplete) return 0; // the client ends the connection
        check(length >= vpn::kMinFrameLength && length <= capacity);
        readFrame(buffer.get(), length);
        position = 0;
        length = capacity;
    }
    return 0;
}
