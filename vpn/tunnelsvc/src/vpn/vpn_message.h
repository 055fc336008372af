// The VPN control protocol between client and server: frame and message constants, and pure
// functions that build and check frames and payloads (results are the vpn::result codes).
// Nothing here does I/O, so the client and the test server share it.
//
// Frame:   'Z' | length (16-bit little-endian, header included, 5..64000) | type | payload
// Payload fields are big-endian; addresses are IPv4 in network byte order, copied as they are.
#pragma once

#include "tunnelsvc/src/common/result_codes.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vpn {

inline constexpr std::uint8_t kFrameMarker = 0x5A; // 'Z'
inline constexpr std::size_t kFrameHeaderSize = 4;
inline constexpr std::size_t kMinFrameLength = 5;
inline constexpr std::size_t kMaxFrameLength = 64000;
inline constexpr std::uint16_t kDefaultServerPort = 4090;

enum VpnMessageType : std::uint8_t {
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

// Protocol versions: the client offers the highest and accepts the range.
inline constexpr std::uint8_t kProtoVersionOffered = 4;
inline constexpr std::uint8_t kProtoVersionMax = 4;

// ---- Frames ----

// Builds one frame around the payload. 255 when the payload is empty or the frame would exceed
// kMaxFrameLength (nothing is built then).
int buildFrame(std::uint8_t type, const void* payload, std::size_t payloadLength,
               std::vector<std::uint8_t>& frame);

// The length field of a frame's first three bytes: 5..64000, -1 above, -2 below.
int readMessageLen(const std::uint8_t* frame);

// Feeds one received byte to a frame being assembled in buffer. The caller starts each frame
// with position 0 and length = buffer capacity; once the header is in, length holds the frame
// length. Returns 0 (more needed; bytes before the marker are dropped), 2 (frame complete in
// buffer[0..length)), 149 (bad length field) or 194 (frame longer than the capacity).
inline constexpr int kFrameIncomplete = 0;
inline constexpr int kFrameComplete = 2;
int recvByte(std::uint8_t byte, std::uint8_t* buffer, std::size_t& position, std::size_t& length);

// ---- OK flag list ----

inline constexpr std::uint8_t kOkFlagOtpUrl = 1; // one-time-password verification address

struct OkFlag {
    std::uint8_t type;
    std::uint16_t length;
    const std::uint8_t* data;
};

// {type, 16-bit big-endian length, data} per flag, then one 0 byte.
std::vector<std::uint8_t> buildOkFlagList(const std::vector<OkFlag>& flags);

// Reads the flag list of an OK payload (its final 0 byte included, as received). Only flag
// type 1 is taken; the walk stops at the end marker, at a head that does not fit, or at data
// that would run past the payload. Returns whether a verification address was found.
bool parseOkFlags(const std::uint8_t* payload, std::size_t length, std::string& otpUrl);

// ---- Cipher configuration block ----

inline constexpr std::uint8_t kCipherTypeAes = 1;
inline constexpr std::uint8_t kAesKeyLength = 16;
inline constexpr std::uint8_t kAesIvLength = 12;
inline constexpr std::uint8_t kAesTagLength = 16;
inline constexpr std::size_t kCipherBlockHeadSize = 3;
inline constexpr std::size_t kAesCipherBlockSize = kCipherBlockHeadSize + kAesKeyLength; // 19

// ---- IP configuration query ----

struct AppVersion {
    std::uint8_t major = 0;
    std::uint8_t minor = 0;
    std::uint8_t revision = 0;
    std::uint16_t build = 0;
};

inline constexpr std::size_t kIpConfigQueryV1HeadSize = 4;
inline constexpr std::size_t kIpConfigQueryV2HeadSize = 141;
inline constexpr std::size_t kOsNameFieldSize = 128;
inline constexpr std::uint32_t kClientPlatformCode = 3;

// Version 1 of the query for protocol versions 1 and 2, version 2 for 3 and 4.
int ipConfigQueryVersion(std::uint8_t protoVersion);

struct IpConfigQuery {
    std::uint16_t period = 0; // proposed cipher exchange period, seconds
    std::uint8_t cipherType = kCipherTypeAes;
    std::uint8_t slot = 0;
    AppVersion version; // query version 2 only
    std::string osName; // query version 2 only, cut to 127 characters
    std::vector<std::uint8_t> cipherBlock;
};

std::vector<std::uint8_t> buildIpConfigQuery(std::uint8_t protoVersion, const IpConfigQuery& query);
// 0, or 149 when the payload is shorter than the head plus a cipher block head, 150 when the
// block's key length does not match the bytes that follow.
int parseIpConfigQuery(std::uint8_t protoVersion, const std::uint8_t* payload, std::size_t length,
                       IpConfigQuery& query);

// ---- IP configuration answer ----

inline constexpr std::size_t kSecretSize = 128;
inline constexpr std::size_t kDnsSuffixFieldSize = 256;
inline constexpr std::size_t kIpConfigAnswerV1Size = 146;
inline constexpr std::size_t kIpConfigAnswerV2Size = 410;
inline constexpr std::size_t kIpConfigAnswerV3Size = 411;
inline constexpr std::uint8_t kServerFlagPreferVpnDns = 0x01;

// 1 for protocol versions 1 and 2, 2 for 3, 3 for 4.
int ipConfigAnswerVersion(std::uint8_t protoVersion);
// Exact payload size of the answer for a protocol version: 146, 410 or 411.
std::size_t ipConfigAnswerSize(std::uint8_t protoVersion);

struct IpConfig {
    std::uint32_t clientAddress = 0;
    std::uint32_t mask = 0;
    std::uint16_t period = 0;
    std::uint32_t dns1 = 0;
    std::uint32_t dns2 = 0;
    char dnsSuffix[kDnsSuffixFieldSize] = {}; // always NUL-terminated after parsing
    std::uint32_t wins1 = 0;
    std::uint32_t wins2 = 0;
    std::uint8_t serverFlags = 0;
    std::uint8_t secret[kSecretSize] = {};

    // Overwrites everything, the secret with a cleansing write.
    void clear();
};

std::vector<std::uint8_t> buildIpConfigAnswer(std::uint8_t protoVersion, const IpConfig& config);
// Fills config from an answer of exactly ipConfigAnswerSize(protoVersion) bytes; 149 otherwise
// (config untouched then). The suffix's last byte is forced to 0.
int parseIpConfigAnswer(std::uint8_t protoVersion, const std::uint8_t* payload, std::size_t length,
                        IpConfig& config);

// ---- Key change ----

// Cipher type, slot, cipher configuration block.
std::vector<std::uint8_t> buildKeyChange(std::uint8_t slot, const std::vector<std::uint8_t>& cipherBlock);

// ---- Route list ----

inline constexpr std::uint8_t kRoutesListStart = 0x01;
inline constexpr std::uint8_t kRoutesListEnd = 0x02;
inline constexpr std::uint8_t kRoutesSafeLan = 0x04;
inline constexpr std::uint8_t kRoutesDefaultRoute = 0x08; // only together with kRoutesListStart
inline constexpr std::size_t kRouteEntrySize = 8;

struct RouteEntry {
    std::uint32_t network; // network order
    std::uint32_t mask;    // network order
};

struct RoutesMessage {
    std::uint8_t flags = 0;
    std::vector<RouteEntry> entries;
};

// At most 255 entries (the count is one byte).
std::vector<std::uint8_t> buildRoutes(std::uint8_t flags, const std::vector<RouteEntry>& entries);
// 0; 149 for an empty payload; 150 when the size is not 8 x count + 2.
int parseRoutes(const std::uint8_t* payload, std::size_t length, RoutesMessage& message);

} // namespace vpn
