/*
 * Encodes and decodes the byte layouts exchanged with a VPN server. buildFrame and recvByte wrap a
 * payload in a marker byte, a little-endian total length and a type byte. The OK flag list, IP
 * configuration query and answer, key change and route list each have a build and a parse function
 * over the same offset constants. Which layout applies is chosen from the protocol version through
 * ipConfigQueryVersion and ipConfigAnswerVersion. Numbers inside payloads are big-endian, while
 * addresses are copied unchanged because they are already held in network order.
 */
#include "tunnelsvc/src/vpn/vpn_message.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

namespace vpn {

namespace {

void putBe16(std::uint8_t* out, std::uint16_t value)
{
    // High byte first: 0x1234 is written as 0x12, 0x34.
    out[0] = static_cast<std::uint8_t>(value >> 8);
    out[1] = static_cast<std::uint8_t>(value);
}

void putBe32(std::uint8_t* out, std::uint32_t value)
{
    out[0] = static_cast<std::uint8_t>(value >> 24);
    out[1] = static_cast<std::uint8_t>(value >> 16);
    out[2] = static_cast<std::uint8_t>(value >> 8);
    out[3] = static_cast<std::uint8_t>(value);
}

std::uint16_t getBe16(const std::uint8_t* in)
{
    return static_cast<std::uint16_t>((in[0] << 8) | in[1]);
}

// Addresses travel in network order and are held in network order: copied byte for byte.
void putAddr(std::uint8_t* out, std::uint32_t address)
{
    std::memcpy(out, &address, 4);
}

std::uint32_t getAddr(const std::uint8_t* in)
{
    std::uint32_t address;
    std::memcpy(&address, in, 4);
    return address;
}

// IP configuration answer layout.
constexpr std::size_t kAnsClient = 0;
// Offsets from payload start. Version 1 puts the secret at 18, where later versions begin the DNS
// suffix (256 bytes, per the static_assert). At 282, version 2 has its secret and version 3 has
// the flags byte, with the secret one byte later.
constexpr std::size_t kAnsMask = 4;
constexpr std::size_t kAnsPeriod = 8;
constexpr std::size_t kAnsDns1 = 10;
constexpr std::size_t kAnsDns2 = 14;
constexpr std::size_t kAnsV1Secret = 18;
constexpr std::size_t kAnsSuffix = 18;
constexpr std::size_t kAnsWins1 = 274;
constexpr std::size_t kAnsWins2 = 278;
constexpr std::size_t kAnsV2Secret = 282;
constexpr std::size_t kAnsFlags = 282;
constexpr std::size_t kAnsV3Secret = 283;
static_assert(kAnsV1Secret + kSecretSize == kIpConfigAnswerV1Size);
static_assert(kAnsV2Secret + kSecretSize == kIpConfigAnswerV2Size);
static_assert(kAnsV3Secret + kSecretSize == kIpConfigAnswerV3Size);
static_assert(kAnsSuffix + kDnsSuffixFieldSize == kAnsWins1);

// IP configuration query layout.
constexpr std::size_t kQryPeriod = 0;
// Version 2 of the query adds version, platform code and OS name after the first four bytes;
// version 1 stops at kQryMajor.
constexpr std::size_t kQryCipherType = 2;
constexpr std::size_t kQrySlot = 3;
constexpr std::size_t kQryMajor = 4;
constexpr std::size_t kQryMinor = 5;
constexpr std::size_t kQryRevision = 6;
constexpr std::size_t kQryBuild = 7;
constexpr std::size_t kQryPlatform = 9;
constexpr std::size_t kQryOsName = 13;
static_assert(kQryOsName + kOsNameFieldSize == kIpConfigQueryV2HeadSize);

} // namespace

// ---- Frames ----

int buildFrame(std::uint8_t type, const void* payload, std::size_t payloadLength,
               std::vector<std::uint8_t>& frame)
{
    // An empty payload or one that would push the total past kMaxFrameLength is rejected, and
    // frame is left untouched.
    if (payloadLength == 0 || payloadLength > kMaxFrameLength - kFrameHeaderSize)
        return result::kUnknownError;
    const std::size_t total = payloadLength + kFrameHeaderSize;
    frame.resize(total);
    frame[0] = kFrameMarker;
    // The stored length counts the header too, low byte first.
    frame[1] = static_cast<std::uint8_t>(total);
    frame[2] = static_cast<std::uint8_t>(total >> 8);
    frame[3] = type;
    std::memcpy(frame.data() + kFrameHeaderSize, payload, payloadLength);
    return result::kSuccess;
}

int readMessageLen(const std::uint8_t* frame)
{
    // Little-endian: byte 1 = 0x2C and byte 2 = 0x01 give 300. -1 means too long and -2 too short.
    const int length = frame[1] | (frame[2] << 8);
    if (length > static_cast<int>(kMaxFrameLength)) return -1;
    if (length < static_cast<int>(kMinFrameLength)) return -2;
    return length;
}

int recvByte(std::uint8_t byte, std::uint8_t* buffer, std::size_t& position, std::size_t& length)
{
    // Bytes before a marker are dropped with position still 0, which resynchronises on the next
    // frame start.
    if (position == 0 && byte != kFrameMarker) return kFrameIncomplete;
    if (position >= length) return result::kBufferTooSmall;
    buffer[position++] = byte;
    // On entry, length is the buffer capacity. After the third byte it is narrowed to the frame's
    // own length, and the completion test below compares against that. The caller must reset
    // position and length before the next frame.
    if (position == 3) {
        const int frameLength = readMessageLen(buffer);
        if (frameLength < 0) return result::kBadMessageLength;
        if (static_cast<std::size_t>(frameLength) > length) return result::kBufferTooSmall;
        length = static_cast<std::size_t>(frameLength);
    }
    if (position > 3 && position == length) return kFrameComplete;
    return kFrameIncomplete;
}

// ---- OK flag list ----

std::vector<std::uint8_t> buildOkFlagList(const std::vector<OkFlag>& flags)
{
    std::vector<std::uint8_t> out;
    for (const OkFlag& flag : flags) {
        out.push_back(flag.type);
        out.push_back(static_cast<std::uint8_t>(flag.length >> 8));
        out.push_back(static_cast<std::uint8_t>(flag.length));
        out.insert(out.end(), flag.data, flag.data + flag.length);
    }
    // The list always ends in a 0 byte, so an empty list encodes as that single byte.
    out.push_back(0);
    return out;
}

bool parseOkFlags(const std::uint8_t* payload, std::size_t length, std::string& otpUrl)
{
    // The final 0 byte is not part of the walk.
    const std::size_t listEnd = length == 0 ? 0 : length - 1;
    bool found = false;
    std::size_t at = 0;
    // Each entry is type, a big-endian 16-bit length and data. The walk stops at a 0 type or at an
    // entry whose data would pass the end. When several OTP URL entries occur, the last one wins,
    // and strnlen cuts the text at an embedded NUL.
    while (at + 3 <= listEnd) {
        const std::uint8_t type = payload[at];
        if (type == 0) break;
        const std::size_t dataLength = getBe16(payload + at + 1);
        const std::size_t dataAt = at + 3;
        if (dataLength > listEnd - dataAt) break;
        if (type == kOkFlagOtpUrl) {
            const char* text = reinterpret_cast<const char*>(payload + dataAt);
            otpUrl.assign(text, strnlen(text, dataLength));
            found = true;
        }
        at = dataAt + dataLength;
    }
    return found;
}

// ---- IP configuration query ----

int ipConfigQueryVersion(std::uint8_t protoVersion)
{
    // Protocol 3 and above use query version 2; lower ones use version 1.
    return protoVersion >= 3 ? 2 : 1;
}

std::vector<std::uint8_t> buildIpConfigQuery(std::uint8_t protoVersion, const IpConfigQuery& query)
{
    const bool v2 = ipConfigQueryVersion(protoVersion) == 2;
    const std::size_t head = v2 ? kIpConfigQueryV2HeadSize : kIpConfigQueryV1HeadSize;
    std::vector<std::uint8_t> out(head, 0);
    putBe16(out.data() + kQryPeriod, query.period);
    out[kQryCipherType] = query.cipherType;
    out[kQrySlot] = query.slot;
    if (v2) {
        out[kQryMajor] = query.version.major;
        out[kQryMinor] = query.version.minor;
        out[kQryRevision] = query.version.revision;
        putBe16(out.data() + kQryBuild, query.version.build);
        putBe32(out.data() + kQryPlatform, kClientPlatformCode);
        // One byte of the zero-filled field is kept free so the name stays NUL-terminated.
        const std::size_t nameLength = std::min(query.osName.size(), kOsNameFieldSize - 1);
        std::memcpy(out.data() + kQryOsName, query.osName.data(), nameLength);
    }
    // The cipher block, header included, follows the fixed head.
    out.insert(out.end(), query.cipherBlock.begin(), query.cipherBlock.end());
    return out;
}

int parseIpConfigQuery(std::uint8_t protoVersion, const std::uint8_t* payload, std::size_t length,
                       IpConfigQuery& query)
{
    const bool v2 = ipConfigQueryVersion(protoVersion) == 2;
    const std::size_t head = v2 ? kIpConfigQueryV2HeadSize : kIpConfigQueryV1HeadSize;
    if (length < head + kCipherBlockHeadSize) return result::kBadMessageLength;
    const std::size_t blockLength = length - head;
    // The block's first byte gives its body length, so the block must be exactly that plus its
    // header, e.g. 16 + kCipherBlockHeadSize.
    if (blockLength != payload[head] + kCipherBlockHeadSize) return result::kMalformedList;
    query.period = getBe16(payload + kQryPeriod);
    query.cipherType = payload[kQryCipherType];
    query.slot = payload[kQrySlot];
    // Version and OS name are reset so a version 1 query leaves them empty.
    query.version = {};
    query.osName.clear();
    if (v2) {
        query.version.major = payload[kQryMajor];
        query.version.minor = payload[kQryMinor];
        query.version.revision = payload[kQryRevision];
        query.version.build = getBe16(payload + kQryBuild);
        const char* name = reinterpret_cast<const char*>(payload + kQryOsName);
        query.osName.assign(name, strnlen(name, kOsNameFieldSize));
    }
    query.cipherBlock.assign(payload + head, payload + length);
    return result::kSuccess;
}

// ---- IP configuration answer ----

int ipConfigAnswerVersion(std::uint8_t protoVersion)
{
    // Protocol 4+ gives answer version 3, protocol 3 gives version 2, anything lower version 1.
    if (protoVersion >= 4) return 3;
    return protoVersion == 3 ? 2 : 1;
}

std::size_t ipConfigAnswerSize(std::uint8_t protoVersion)
{
    switch (ipConfigAnswerVersion(protoVersion)) {
    case 3:
        return kIpConfigAnswerV3Size;
    case 2:
        return kIpConfigAnswerV2Size;
    default:
        return kIpConfigAnswerV1Size;
    }
}

void IpConfig::clear()
{
    // The secret is wiped with a call that is not optimised away before the default-constructed
    // value replaces every field.
    OPENSSL_cleanse(secret, sizeof secret);
    *this = IpConfig{};
}

std::vector<std::uint8_t> buildIpConfigAnswer(std::uint8_t protoVersion, const IpConfig& config)
{
    const int version = ipConfigAnswerVersion(protoVersion);
    // Zero-filled at full size, so fields a version does not use and the suffix's tail stay 0.
    std::vector<std::uint8_t> out(ipConfigAnswerSize(protoVersion), 0);
    putAddr(out.data() + kAnsClient, config.clientAddress);
    putAddr(out.data() + kAnsMask, config.mask);
    putBe16(out.data() + kAnsPeriod, config.period);
    putAddr(out.data() + kAnsDns1, config.dns1);
    putAddr(out.data() + kAnsDns2, config.dns2);
    if (version == 1) {
        std::memcpy(out.data() + kAnsV1Secret, config.secret, kSecretSize);
        return out;
    }
    std::memcpy(out.data() + kAnsSuffix, config.dnsSuffix,
                strnlen(config.dnsSuffix, kDnsSuffixFieldSize - 1));
    putAddr(out.data() + kAnsWins1, config.wins1);
    putAddr(out.data() + kAnsWins2, config.wins2);
    if (version == 2) {
        std::memcpy(out.data() + kAnsV2Secret, config.secret, kSecretSize);
    } else {
        out[kAnsFlags] = config.serverFlags;
        std::memcpy(out.data() + kAnsV3Secret, config.secret, kSecretSize);
    }
    return out;
}

int parseIpConfigAnswer(std::uint8_t protoVersion, const std::uint8_t* payload, std::size_t length,
                        IpConfig& config)
{
    // The length must match the version exactly. clear() runs first, so fields an older version
    // lacks come back as defaults rather than stale values.
    if (length != ipConfigAnswerSize(protoVersion)) return result::kBadMessageLength;
    const int version = ipConfigAnswerVersion(protoVersion);
    config.clear();
    config.clientAddress = getAddr(payload + kAnsClient);
    config.mask = getAddr(payload + kAnsMask);
    config.period = getBe16(payload + kAnsPeriod);
    config.dns1 = getAddr(payload + kAnsDns1);
    config.dns2 = getAddr(payload + kAnsDns2);
    if (version == 1) {
        std::memcpy(config.secret, payload + kAnsV1Secret, kSecretSize);
        return result::kSuccess;
    }
    std::memcpy(config.dnsSuffix, payload + kAnsSuffix, kDnsSuffixFieldSize - 1);
    // The last byte is forced to 0 so a suffix that fills the field is still terminated.
    config.dnsSuffix[kDnsSuffixFieldSize - 1] = 0;
    config.wins1 = getAddr(payload + kAnsWins1);
    config.wins2 = getAddr(payload + kAnsWins2);
    if (version == 2) {
        std::memcpy(config.secret, payload + kAnsV2Secret, kSecretSize);
    } else {
        config.serverFlags = payload[kAnsFlags];
        std::memcpy(config.secret, payload + kAnsV3Secret, kSecretSize);
    }
    return result::kSuccess;
}

// ---- Key change ----

std::vector<std::uint8_t> buildKeyChange(std::uint8_t slot, const std::vector<std::uint8_t>& cipherBlock)
{
    // Sized once and filled: GCC 12 -O3 misreads a byte-list insert as out of bounds.
    std::vector<std::uint8_t> out(2 + cipherBlock.size());
    // Layout is cipher type, slot, then the block.
    out[0] = kCipherTypeAes;
    out[1] = slot;
    std::copy(cipherBlock.begin(), cipherBlock.end(), out.begin() + 2);
    return out;
}

// ---- Route list ----

std::vector<std::uint8_t> buildRoutes(std::uint8_t flags, const std::vector<RouteEntry>& entries)
{
    // Layout is flags, entry count in one byte, then each entry's network and, four bytes later,
    // its mask.
    std::vector<std::uint8_t> out(2 + kRouteEntrySize * entries.size());
    out[0] = flags;
    out[1] = static_cast<std::uint8_t>(entries.size());
    std::uint8_t* at = out.data() + 2;
    for (const RouteEntry& entry : entries) {
        putAddr(at, entry.network);
        putAddr(at + 4, entry.mask);
        at += kRouteEntrySize;
    }
    return out;
}

int parseRoutes(const std::uint8_t* payload, std::size_t length, RoutesMessage& message)
{
    if (length < 1) return result::kBadMessageLength;
    // An empty payload is a length error. Otherwise the size must be exactly 2 + count *
    // kRouteEntrySize, e.g. 2 + 3 * kRouteEntrySize for three entries.
    if (length < 2 || length != kRouteEntrySize * payload[1] + 2) return result::kMalformedList;
    message.flags = payload[0];
    message.entries.clear();
    for (std::size_t i = 0; i < payload[1]; ++i) {
        const std::uint8_t* at = payload + 2 + kRouteEntrySize * i;
        message.entries.push_back({getAddr(at), getAddr(at + 4)});
    }
    return result::kSuccess;
}

} // namespace vpn
