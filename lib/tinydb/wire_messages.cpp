/*
 * Encodes and decodes the byte layouts exchanged with clients: the login answer, the description
 * field, query request and reply headers, UDP registrations and update datagrams. Each writer puts
 * its fields into a ByteSink in order and stops at the first put that fails. Each decoder reads a
 * fixed-size array at named offsets with loadU32 or loadU16, then checks only the fields that
 * decide whether the message can be used.
 */
#include "tinydb/wire_messages.h"

#include "tinydb/tinydb_codes.h"

#include <algorithm>
#include <cstring>

namespace zanto::tinydb::wire {

bool decodeCountedText(const uint8_t* bytes, size_t n, std::string& text)
{
    // The text must end with a NUL inside its n bytes, and stops at its first NUL. For example, 4
    // bytes "ab\0\0" give "ab".
    if (n == 0 || bytes[n - 1] != 0) return false;
    const char* chars = reinterpret_cast<const char*>(bytes);
    text.assign(chars, strnlen(chars, n));
    return true;
}

bool writeLoginAnswer(ByteSink& sink, const LoginAnswer& answer)
{
    // The order is rights, version, two zero bytes, appId, major, minor, and it must match the
    // offset constants that decodeLoginAnswer reads.
    return sink.putU32(answer.rights) && sink.putU8(answer.version) && sink.putU8(0) && sink.putU8(0) &&
           sink.putU16(answer.appId) && sink.putU16(answer.major) && sink.putU16(answer.minor);
}

int decodeLoginAnswer(const uint8_t (&bytes)[kLoginAnswerSize], LoginAnswer& answer)
{
    answer.rights = loadU32(bytes + kLoginAnswerRightsOffset);
    answer.version = bytes[kLoginAnswerVersionOffset];
    answer.appId = loadU16(bytes + kLoginAnswerAppIdOffset);
    answer.major = loadU16(bytes + kLoginAnswerMajorOffset);
    answer.minor = loadU16(bytes + kLoginAnswerMinorOffset);
    // Every field is filled even on a version mismatch, so the caller can still see what the
    // server sent.
    return answer.version == kProtocolVersion ? TINYDB_OK : TINYDB_ERR_CLIENT_INCOMPATIBLE;
}

bool writeDescription(ByteSink& sink, const std::string& description)
{
    uint8_t field[kDescriptionSize] = {};
    // The length is clipped to one byte below the field size, so the zeroed field always keeps a
    // terminating NUL. An embedded NUL also ends the copy.
    const size_t n = std::min(strnlen(description.c_str(), description.size()), kDescriptionSize - 1);
    std::memcpy(field, description.data(), n);
    return sink.putU8(kCommandDescription) && sink.write(field, sizeof field);
}

std::string decodeDescription(const uint8_t (&bytes)[kDescriptionSize])
{
    const char* chars = reinterpret_cast<const char*>(bytes);
    // At most kDescriptionSize - 1 bytes are read, so an unterminated field still gives a bounded
    // string.
    return std::string(chars, strnlen(chars, kDescriptionSize - 1));
}

int writeRequest(ByteSink& sink, const std::string& query)
{
    // With its terminator the text length is at most kMaxQueryTextLength, which is the largest
    // that decodeRequestHeader accepts.
    if (query.size() >= kMaxQueryTextLength) return TINYDB_ERR_ILLEGAL;
    const uint8_t head[4] = {kRequestTypeQuery, 0, 0, 0};
    // The length counts the terminating NUL, and the flags word is written as zero.
    const bool ok = sink.write(head, sizeof head) && sink.putU32(static_cast<uint32_t>(query.size() + 1)) &&
                    sink.putU32(0) && sink.write(query.c_str(), query.size() + 1);
    return ok ? TINYDB_OK : TINYDB_ERR_NETWORK;
}

RequestCheck decodeRequestHeader(const uint8_t (&bytes)[kRequestHeaderSize], RequestHeader& header)
{
    header.type = bytes[0];
    header.textLength = loadU32(bytes + kRequestLengthOffset);
    header.flags = loadU32(bytes + kRequestFlagsOffset);
    if (header.type != kRequestTypeQuery) return RequestCheck::UnknownType;
    if (header.textLength == 0) return RequestCheck::EmptyText;
    if (header.textLength > kMaxQueryTextLength) return RequestCheck::TextTooLong;
    return RequestCheck::Ok;
}

bool decodeQueryText(const uint8_t* bytes, size_t textLength, std::string& query)
{
    return decodeCountedText(bytes, textLength, query);
}

bool writeReplyHeader(ByteSink& sink, const ReplyHeader& header)
{
    const uint8_t head[4] = {header.requestType, 0, 0, 0};
    return sink.write(head, sizeof head) && sink.putU32(header.bodyLength) && sink.putU32(header.status) &&
           sink.putU32(header.sysError);
}

int decodeReplyHeader(const uint8_t (&bytes)[kReplyHeaderSize], ReplyHeader& header)
{
    header.requestType = bytes[0];
    header.bodyLength = loadU32(bytes + kReplyLengthOffset);
    header.status = loadU32(bytes + kReplyStatusOffset);
    header.sysError = loadU32(bytes + kReplySysErrorOffset);
    // A nonzero status is returned as the result before the body length is checked.
    if (header.status != 0) return static_cast<int>(header.status);
    if (header.bodyLength == 0 || header.bodyLength > kMaxReplyBodyLength) return TINYDB_ERR_SYSTEM;
    return TINYDB_OK;
}

bool writeUdpRegistration(ByteSink& sink, uint32_t slotIndex)
{
    return sink.putU32(slotIndex);
}

bool decodeUdpRegistration(const uint8_t* bytes, size_t length, uint32_t& slotIndex)
{
    // Only the length is checked here; the slot index is not range-checked.
    if (bytes == nullptr || length != kUdpRegistrationSize) return false;
    slotIndex = loadU32(bytes);
    return true;
}

bool writeUpdateDatagram(ByteSink& sink, const uint8_t* payload, size_t length)
{
    if (length > kMaxUpdatePayload) return false;
    // A zero length writes only the version byte, so the payload pointer is not read.
    return sink.putU8(kProtocolVersion) && (length == 0 || sink.write(payload, length));
}

bool decodeUpdateDatagram(const uint8_t* bytes, size_t length, const uint8_t*& payload, size_t& payloadLength)
{
    if (bytes == nullptr || length < 1 || bytes[0] != kProtocolVersion) return false;
    // The payload points into `bytes` and is not copied. The length check above keeps
    // payloadLength from underflowing.
    payload = bytes + 1;
    payloadLength = length - 1;
    return true;
}

} // namespace zanto::tinydb::wire
