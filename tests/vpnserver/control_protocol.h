// Constants of the TLS control connection between a VPN client and this test server, in one
// place so that they can be checked against the protocol at a glance. Frame length fields are
// little-endian, every field inside a payload big-endian; addresses travel in network order.
//
// Frame:  'Z' | length (2, LE, whole frame, 5..64000) | type | payload (at least one byte)
#pragma once

#include <cstddef>
#include <cstdint>

namespace vpnserver::control {

inline constexpr std::uint8_t kFrameMarker = 'Z';
inline constexpr std::size_t kFrameHeaderSize = 4;
inline constexpr std::size_t kMinFrameLength = 5;
inline constexpr std::size_t kMaxFrameLength = 64000;

enum MessageType : std::uint8_t {
    VPNMESSAGE_USER = 1,
    VPNMESSAGE_PASSWORD = 2,
    VPNMESSAGE_OK = 3,
    VPNMESSAGE_ERR = 4,
    VPNMESSAGE_Q_IPCONFIG = 5,
    VPNMESSAGE_R_IPCONFIG = 6,
    VPNMESSAGE_SECRET_RECEIVED = 7,
    VPNMESSAGE_Q_KEYCHANGE = 8,
    VPNMESSAGE_R_KEYCHANGE = 9,
    VPNMESSAGE_Q_KEEPALIVE = 10,
    VPNMESSAGE_R_KEEPALIVE = 11,
    VPNMESSAGE_Q_ROUTES = 12,
    VPNMESSAGE_ROUTES = 19,
    VPNMESSAGE_VERSION = 22,
};

// Protocol versions the client side speaks; the version selects the message layouts below and
// whether data packets carry a packet id.
inline constexpr std::uint8_t kMinProtoVersion = 1;
inline constexpr std::uint8_t kMaxProtoVersion = 4;

// Cipher configuration block: key length, IV length, tag length, key. Only AES-GCM (type 1).
inline constexpr std::uint8_t kCipherTypeAes = 1;
inline constexpr std::uint8_t kAesKeyLength = 16;
inline constexpr std::uint8_t kAesIvLength = 12;
inline constexpr std::uint8_t kAesTagLength = 16;
inline constexpr std::size_t kCipherBlockSize = 3 + kAesKeyLength; // 19

// IP configuration query: period (2), cipher type (1), slot (1), then for the second layout
// (protocol 3 and 4) the application version, platform code and OS name, then the block.
inline constexpr std::size_t kQueryPeriodOffset = 0;
inline constexpr std::size_t kQueryCipherTypeOffset = 2;
inline constexpr std::size_t kQuerySlotOffset = 3;
inline constexpr std::size_t kQueryHeadV1 = 4;
inline constexpr std::size_t kQueryHeadV2 = 141;
inline constexpr std::size_t kQuerySizeV1 = kQueryHeadV1 + kCipherBlockSize; // 23
inline constexpr std::size_t kQuerySizeV2 = kQueryHeadV2 + kCipherBlockSize; // 160

// IP configuration answer: layout 1 for protocol 1 and 2, 2 for 3, 3 for 4.
inline constexpr std::size_t kAnswerClientAddress = 0;
inline constexpr std::size_t kAnswerMask = 4;
inline constexpr std::size_t kAnswerPeriod = 8;
inline constexpr std::size_t kAnswerDns1 = 10;
inline constexpr std::size_t kAnswerDns2 = 14;
inline constexpr std::size_t kAnswerSecretV1 = 18;
inline constexpr std::size_t kAnswerSuffix = 18;
inline constexpr std::size_t kAnswerSuffixSize = 256;
inline constexpr std::size_t kAnswerWins1 = 274;
inline constexpr std::size_t kAnswerWins2 = 278;
inline constexpr std::size_t kAnswerSecretV2 = 282;
inline constexpr std::size_t kAnswerFlagsV3 = 282;
inline constexpr std::size_t kAnswerSecretV3 = 283;
inline constexpr std::size_t kAnswerSizeV1 = 146;
inline constexpr std::size_t kAnswerSizeV2 = 410;
inline constexpr std::size_t kAnswerSizeV3 = 411;

// Key change query: cipher type, slot, block.
inline constexpr std::size_t kKeyChangeSize = 2 + kCipherBlockSize; // 21

// OK flag list: {type (non-zero), length (2, BE), data}..., 0. Type 1: one-time-password page.
inline constexpr std::uint8_t kOkFlagOneTimePassword = 1;

// Route list: flags, count, count x {network, mask}.
inline constexpr std::uint8_t kRoutesFullStart = 0x01;
inline constexpr std::uint8_t kRoutesFullEnd = 0x02;
inline constexpr std::uint8_t kRoutesSafeLan = 0x04;
inline constexpr std::uint8_t kRoutesDefaultRoute = 0x08;
inline constexpr std::size_t kRouteEntrySize = 8;

// The ERR code this server gives a refused login (the client does not inspect it).
inline constexpr std::uint8_t kErrLoginRefused = 1;

} // namespace vpnserver::control
