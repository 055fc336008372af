// Numbers of RADIUS accounting (RFC 2865, RFC 2866) as the RADIUS log stream writes them.
//
// Accounting-Request, all numbers big-endian:
//   0 code (1) | 1 identifier (1) | 2 length (2) | 4 request authenticator (16) | 20 attributes
// Attribute: type (1) | length (1, type and length included) | value
// Vendor-Specific (26): vendor id (4) | vendor type (1) | vendor length (1) | data
#pragma once

#include <cstddef>
#include <cstdint>

namespace zanto::log::radius {

constexpr uint8_t CODE_ACCOUNTING_REQUEST = 4;

constexpr size_t HEADER_LENGTH = 20;
constexpr size_t OFFSET_CODE = 0;
constexpr size_t OFFSET_IDENTIFIER = 1;
constexpr size_t OFFSET_LENGTH = 2;
constexpr size_t OFFSET_AUTHENTICATOR = 4;
constexpr size_t AUTHENTICATOR_LENGTH = 16;
constexpr size_t MAX_PACKET = 4096;

constexpr size_t ATTRIBUTE_HEADER = 2;
constexpr size_t MAX_ATTRIBUTE_VALUE = 253;
constexpr size_t VENDOR_HEADER = 8; // attribute header, vendor id, vendor type and length
constexpr size_t MAX_VENDOR_DATA = 247;

// Enterprise number reserved for documentation (RFC 5612); the stream's vendor attributes use it.
constexpr uint32_t VENDOR_ID = 32473;

enum Attribute : uint8_t {
    NAS_IP_ADDRESS = 4,
    NAS_PORT = 5,
    VENDOR_SPECIFIC = 26,
    CALLED_STATION_ID = 30,
    CALLING_STATION_ID = 31,
    NAS_IDENTIFIER = 32,
    ACCT_STATUS_TYPE = 40,
    ACCT_INPUT_OCTETS = 42,
    ACCT_OUTPUT_OCTETS = 43,
    ACCT_SESSION_ID = 44,
    ACCT_INPUT_PACKETS = 47,
    ACCT_OUTPUT_PACKETS = 48,
    NAS_PORT_TYPE = 61,
};

constexpr int ACCT_STATUS_START = 1;
constexpr int NAS_PORT_TYPE_VIRTUAL = 5;

// Vendor type of a plain text message, and of attributes without a standard slot.
constexpr uint8_t VENDOR_TYPE_TEXT = 254;

} // namespace zanto::log::radius
