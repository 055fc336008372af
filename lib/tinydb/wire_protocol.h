// Constants of the configuration database's wire protocol: one TLS connection on TCP for the
// login, requests and replies, and UDP datagrams on the same port number for updates.
// Multi-byte integers are big-endian unless a field says its bytes go as stored. A counted
// text is a u32 n followed by the text and its NUL (n = length + 1).
//
// Login, after the TLS handshake (C client, S server):
//   C: 0x01                      list the methods
//   S: 0x01 0x00                 plain, end of list
//   C: 0x02 method               0x01 plain, 0x81 plain with session
//   S: 0x01 | 0x02               accepted | refused
//   C: counted user, counted password        (each n at most 1023)
//   S: 0x01 | 0x02               login accepted | refused (after a pause)
//   S: login answer              13 bytes, only after 0x01
//   C: 0x05, 32-byte description NUL-terminated, NUL-padded
//   S: 0x01 | 0x02
//   S: u32 slot index            only with the session method
//
// Request:  type(1) 0 0 0 | u32 text length with NUL | u32 flags 0 | text NUL
// Reply:    type 0 0 0 | u32 body length | u32 status | u32 system error    then, for status 0:
// Body:     4 | kind | u16 columns | u32 rows | u32 flags | u32 0           then the result data:
//           counted "Result", one column header per column (3, type, flags byte, counted name),
//           the rows: one cell per column, each a u32 length L and L value bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zanto::tinydb::wire {

// Sent in the login answer and as the first byte of every update datagram.
constexpr uint8_t kProtocolVersion = 22;

// Login command bytes (client to server).
constexpr uint8_t kCommandListMethods = 0x01;
constexpr uint8_t kCommandChooseMethod = 0x02;
constexpr uint8_t kCommandNoOperation = 0x03; // answered with kMethodListEnd
constexpr uint8_t kCommandDescription = 0x05; // ends the exchange

// Methods: the low 7 bits name the method, bit 7 asks for a session.
constexpr uint8_t kMethodPlain = 0x01;
constexpr uint8_t kMethodSessionBit = 0x80;
constexpr uint8_t kMethodNumberMask = 0x7F;
constexpr uint8_t kMethodListEnd = 0x00;

// Answer bytes (server to client).
constexpr uint8_t kAnswerAccepted = 0x01;
constexpr uint8_t kAnswerRefused = 0x02;

// At most this many command steps (0x01, 0x02 and 0x03) before the server gives up.
constexpr int kMaxLoginCommandSteps = 6;
// Cap of the counted user name and password (n, NUL included).
constexpr uint32_t kMaxLoginTextLength = 1023;
// Server-side cut of the user name kept in the session record.
constexpr size_t kMaxSessionUserLength = 63;
// Pause before a refused login is answered, and before a failed connection is closed.
constexpr int kLoginFailurePauseMs = 2000;

// Login answer: u32 rights, byte version, byte 0, byte 0, u16 application id, u16 major,
// u16 minor.
constexpr size_t kLoginAnswerSize = 13;
constexpr size_t kLoginAnswerRightsOffset = 0;
constexpr size_t kLoginAnswerVersionOffset = 4;
constexpr size_t kLoginAnswerAppIdOffset = 7;
constexpr size_t kLoginAnswerMajorOffset = 9;
constexpr size_t kLoginAnswerMinorOffset = 11;

// Description field after kCommandDescription.
constexpr size_t kDescriptionSize = 32;

// Slot index after a session login, and the UDP registration that repeats it.
constexpr size_t kSlotIndexSize = 4;
constexpr size_t kUdpRegistrationSize = 4;
constexpr uint32_t kMaxSlots = 32;

// Request header.
constexpr uint8_t kRequestTypeQuery = 1;
constexpr size_t kRequestHeaderSize = 12;
constexpr size_t kRequestLengthOffset = 4;
constexpr size_t kRequestFlagsOffset = 8;
// Cap of a query text (NUL included) before the server allocates for it.
constexpr uint32_t kMaxQueryTextLength = 1u << 20;

// Reply header.
constexpr size_t kReplyHeaderSize = 16;
constexpr size_t kReplyLengthOffset = 4;
constexpr size_t kReplyStatusOffset = 8;
constexpr size_t kReplySysErrorOffset = 12;
// Cap of a reply body before the client allocates for it.
constexpr uint32_t kMaxReplyBodyLength = 64u << 20;

// Result header, the first 16 bytes of a reply body.
constexpr size_t kResultHeaderSize = 16;
constexpr uint8_t kResultHeaderMarker = 4;
constexpr size_t kResultKindOffset = 1;
constexpr size_t kResultColumnsOffset = 2;
constexpr size_t kResultRowsOffset = 4;
constexpr size_t kResultFlagsOffset = 8;

// Statement kinds.
constexpr uint8_t kKindSelect = 's';
constexpr uint8_t kKindInsert = 'i';
constexpr uint8_t kKindUpdate = 'u';
constexpr uint8_t kKindDelete = 'd';

// The result name that opens the result data.
constexpr char kResultName[] = "Result";

// Column header: marker, type, low 8 bits of the column flags, counted name.
constexpr uint8_t kColumnHeaderMarker = 3;
constexpr size_t kColumnHeaderFixedSize = 3;
constexpr size_t kColumnHeaderNameOffset = 7; // after the fixed bytes and the name length

// The result flag that adds three columns and three trailing cells to every row.
constexpr uint32_t kResultFlagRowExtras = 4;
constexpr int kRowExtraColumns = 3;
constexpr char kRowNameColumn[] = "$RowName";     // STRING
constexpr char kRowSourceColumn[] = "$RowSource"; // INT
constexpr char kRowActiveColumn[] = "$RowActive"; // INT

// Fixed cell lengths by value type.
constexpr uint32_t kCellIntLength = 4;
constexpr uint32_t kCellInt64Length = 8;
constexpr uint32_t kCellIpAddrLength = 4;
constexpr uint32_t kCellPortLength = 2;
constexpr uint32_t kCellIp6AddrLength = 16;

// A result with no columns has rows of no bytes; their count is capped instead.
constexpr uint32_t kMaxRowsWithoutColumns = 1u << 16;

// Update datagram: the version byte and an opaque payload.
constexpr size_t kMaxUpdatePayload = 507;
// Bytes a client reads of one datagram.
constexpr size_t kMaxDatagramRead = 1500;

} // namespace zanto::tinydb::wire
