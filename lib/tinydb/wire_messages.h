// Encoders and decoders of the fixed messages of the wire protocol: counted texts of the
// login, the login answer, the description, request and reply headers, the UDP registration
// and the update datagram. Pure: encoders write into a ByteSink, decoders read bytes already
// in memory; the server and client drive them over their sockets. Decoders check every length
// against its cap before a caller allocates for it.
#pragma once

#include "tinydb/byte_sink.h"
#include "tinydb/wire_protocol.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace zanto::tinydb::wire {

// ---- login ----

// Whether a method byte names the plain method (any session bit) and whether it asks for a
// session.
inline bool isPlainMethod(uint8_t method)
{
    return (method & kMethodNumberMask) == kMethodPlain;
}
inline bool wantsSession(uint8_t method)
{
    return (method & kMethodSessionBit) != 0;
}

// Checks the u32 n of a counted text read from the peer: 1 (the NUL alone) to cap.
inline bool countedTextLengthOk(uint32_t n, uint32_t cap)
{
    return n >= 1 && n <= cap;
}
// The text of n counted bytes: false unless the last byte is the NUL; the text ends at the
// first NUL.
bool decodeCountedText(const uint8_t* bytes, size_t n, std::string& text);

struct LoginAnswer {
    uint32_t rights = 0;
    uint8_t version = kProtocolVersion;
    uint16_t appId = 0;
    uint16_t major = 0;
    uint16_t minor = 0;
};

bool writeLoginAnswer(ByteSink& sink, const LoginAnswer& answer);
// 0, or 700 (client incompatible) when the version byte is not kProtocolVersion.
int decodeLoginAnswer(const uint8_t (&bytes)[kLoginAnswerSize], LoginAnswer& answer);

// The description command: kCommandDescription, then the text cut to 31 characters and
// NUL-padded to 32 bytes.
bool writeDescription(ByteSink& sink, const std::string& description);
// The text of the 32 description bytes: up to the first NUL, at most 31 characters.
std::string decodeDescription(const uint8_t (&bytes)[kDescriptionSize]);

// ---- requests ----

struct RequestHeader {
    uint8_t type = kRequestTypeQuery;
    uint32_t textLength = 0; // the text's NUL included
    uint32_t flags = 0;
};

// Header, text and NUL. 0, or 401 when the text (with its NUL) is longer than
// kMaxQueryTextLength, or 101 when the sink refused the bytes.
int writeRequest(ByteSink& sink, const std::string& query);

// Why a request header is refused; the server closes the connection on any of them.
enum class RequestCheck {
    Ok,
    UnknownType, // type other than kRequestTypeQuery
    EmptyText,   // length 0: not even the NUL
    TextTooLong, // more than kMaxQueryTextLength
};
RequestCheck decodeRequestHeader(const uint8_t (&bytes)[kRequestHeaderSize], RequestHeader& header);
// The query of textLength bytes; false unless the last byte is the NUL.
bool decodeQueryText(const uint8_t* bytes, size_t textLength, std::string& query);

// ---- replies ----

struct ReplyHeader {
    uint8_t requestType = kRequestTypeQuery;
    uint32_t bodyLength = 0;
    uint32_t status = 0;
    uint32_t sysError = 0;
};

bool writeReplyHeader(ByteSink& sink, const ReplyHeader& header);
// 0 when a body of header.bodyLength bytes follows; the status when it is not 0 (the body
// length is then ignored); 102 for status 0 with an empty body or one over
// kMaxReplyBodyLength.
int decodeReplyHeader(const uint8_t (&bytes)[kReplyHeaderSize], ReplyHeader& header);

// ---- datagrams ----

bool writeUdpRegistration(ByteSink& sink, uint32_t slotIndex);
// True only for exactly kUdpRegistrationSize bytes.
bool decodeUdpRegistration(const uint8_t* bytes, size_t length, uint32_t& slotIndex);

// Version byte and payload; false (nothing written) for more than kMaxUpdatePayload bytes.
bool writeUpdateDatagram(ByteSink& sink, const uint8_t* payload, size_t length);
// The payload of a datagram: true when it has at least the version byte and that byte is
// kProtocolVersion. The payload points into bytes.
bool decodeUpdateDatagram(const uint8_t* bytes, size_t length, const uint8_t*& payload,
                          size_t& payloadLength);

} // namespace zanto::tinydb::wire
