/*
 * Turns a tinydb_result into the bytes of a reply: a reply header carrying status and body length,
 * a result header, then the result name, column headers and the cells row by row. resultBodyLength
 * walks the same result using cellLength, which mirrors what writeCell emits byte for byte, so the
 * announced length matches what follows. Any change to a cell's layout in writeCell needs the same
 * change in cellLength. When the result's flags carry the row extras, three columns (name, source,
 * active) follow the real ones in the headers and in every row.
 */
#include "tinydb/result_writer.h"

#include "tinydb/tinydb_codes.h"
#include "tinydb/wire_messages.h"
#include "tinydb/wire_protocol.h"

#include <cstring>

namespace zanto::tinydb::wire {

namespace {

// The three columns that the row extras add, in order.
struct ExtraColumn {
    const char* name;
    int type;
};
// This order must match the order in which writeQueryResult writes each row's extras: name,
// source, active.
constexpr ExtraColumn kExtraColumns[kRowExtraColumns] = {
    {kRowNameColumn, TINYDB_STRING},
    {kRowSourceColumn, TINYDB_INT},
    {kRowActiveColumn, TINYDB_INT},
};

bool hasRowExtras(const tinydb_result* result)
{
    return (result->flags & kResultFlagRowExtras) != 0;
}

size_t textLength(const char* text)
{
    // A null text counts as length 0, which agrees with writeText sending it as "".
    return text != nullptr ? std::strlen(text) : 0;
}

size_t binaryLength(const tinydb_value& cell)
{
    // A cell with null data counts as 0 bytes whatever its length field says, so writeCell never
    // reads through a null pointer.
    return cell.binary.data != nullptr ? cell.binary.length : 0;
}

// Bytes of one cell on the wire, its u32 length included.
uint64_t cellLength(int type, const tinydb_value& cell, PasswordCells passwords)
{
    // STRING and PWD cells take 5 bytes plus the text: the u32 length and a trailing NUL. For
    // example, "ok" takes 5 + 2 = 7 bytes. A blanked PWD cell is 5 bytes: the length plus a lone
    // NUL.
    switch (type) {
    case TINYDB_STRING:
        return 5 + textLength(cell.getString());
    case TINYDB_PWD:
        return passwords == PasswordCells::Send ? 5 + textLength(cell.getString()) : 5;
    case TINYDB_INT:
    case TINYDB_IPADDR:
        return 4 + kCellIntLength;
    case TINYDB_INT64:
        return 4 + kCellInt64Length;
    case TINYDB_BINARY:
        return 4 + static_cast<uint64_t>(binaryLength(cell));
    case TINYDB_PORT:
        return 4 + kCellPortLength;
    // Two u32 words (the cell length and a closing zero) plus 5 + length for each id. For example,
    // "a" and "bc" give 8 + 6 + 7 = 21 bytes, and the cell's own length is 17.
    case TINYDB_IDLIST: {
        uint64_t length = 4 + 4;
        for (const var_idlist* id = cell.idList; id != nullptr; id = id->next)
            length += 5 + textLength(id->str);
        return length;
    }
    case TINYDB_IP6ADDR:
        return 4 + kCellIp6AddrLength;
    default:
        return 4; // an empty cell keeps the reader in step
    }
}

bool writeText(ByteSink& sink, const char* text)
{
    // A null text goes out as "" with length 0, so only the NUL is sent.
    return sink.putCountedText(text != nullptr ? text : "", textLength(text));
}

bool writeCell(ByteSink& sink, int type, const tinydb_value& cell, PasswordCells passwords)
{
    switch (type) {
    case TINYDB_STRING:
        return writeText(sink, cell.getString());
    case TINYDB_PWD:
        return writeText(sink, passwords == PasswordCells::Send ? cell.getString() : "");
    case TINYDB_INT:
        return sink.putU32(kCellIntLength) && sink.putU32(cell.intValue);
    case TINYDB_INT64:
        return sink.putU32(kCellInt64Length) && sink.putU64(cell.int64Value);
    case TINYDB_IPADDR:
        // The address and port go out as the raw bytes of the stored value, with no conversion of
        // byte order.
        return sink.putU32(kCellIpAddrLength) && sink.write(&cell.intValue, kCellIpAddrLength);
    case TINYDB_PORT:
        return sink.putU32(kCellPortLength) && sink.write(&cell.portValue, kCellPortLength);
    case TINYDB_BINARY: {
        const size_t length = binaryLength(cell);
        if (length > UINT32_MAX) return false;
        return sink.putU32(static_cast<uint32_t>(length)) &&
               (length == 0 || sink.write(cell.binary.data, length));
    }
    case TINYDB_IDLIST: {
        // The count comes from cellLength minus its own 4-byte prefix, so the announced length and
        // the ids written cannot disagree.
        const uint64_t length = cellLength(TINYDB_IDLIST, cell, passwords) - 4;
        if (length > UINT32_MAX || !sink.putU32(static_cast<uint32_t>(length))) return false;
        for (const var_idlist* id = cell.idList; id != nullptr; id = id->next)
            if (!writeText(sink, id->str)) return false;
        // A zero word closes the id list.
        return sink.putU32(0);
    }
    case TINYDB_IP6ADDR:
        return sink.putU32(kCellIp6AddrLength) && sink.write(&cell.ip6Value, kCellIp6AddrLength);
    default:
        return sink.putU32(0);
    }
}

} // namespace

bool writeColumnHeader(ByteSink& sink, int type, uint32_t flags, const char* name)
{
    // Only the low 8 bits of the flags travel; 0x1FF goes out as 0xFF.
    const uint8_t fixed[kColumnHeaderFixedSize] = {kColumnHeaderMarker, static_cast<uint8_t>(type),
                                                   static_cast<uint8_t>(flags)};
    return sink.write(fixed, sizeof fixed) && writeText(sink, name);
}

std::optional<uint16_t> announcedColumnCount(const tinydb_result* result)
{
    // A null result announces zero columns.
    if (result == nullptr) return 0;
    // The sum is taken in int64_t so the three extra columns cannot overflow it. A negative
    // columnCount is refused below.
    const int64_t count =
        static_cast<int64_t>(result->columnCount) + (hasRowExtras(result) ? kRowExtraColumns : 0);
    if (count < 0 || count > UINT16_MAX) return std::nullopt;
    return static_cast<uint16_t>(count);
}

uint64_t resultBodyLength(const tinydb_result* result, PasswordCells passwords)
{
    // The result header counts even when there is no result data.
    uint64_t length = kResultHeaderSize;
    if (result == nullptr) return length;
    // sizeof kResultName includes the NUL, matching the counted text written with sizeof - 1
    // characters plus its terminator.
    length += 4 + sizeof kResultName;
    for (int c = 0; c < result->columnCount; ++c)
        length += kColumnHeaderFixedSize + 5 + textLength(result->headers[c].name);
    const bool extras = hasRowExtras(result);
    if (extras)
        for (const ExtraColumn& column : kExtraColumns)
            length += kColumnHeaderFixedSize + 5 + std::strlen(column.name);
    for (const tinydb_result_row* row = result->firstRow; row != nullptr; row = row->next) {
        const tinydb_value* cells = row->cells();
        for (int c = 0; c < result->columnCount; ++c)
            length += cellLength(result->headers[c].type, cells[c], passwords);
        // Per row, the extras add the name text (5 + length) plus two INT cells for source and
        // active.
        if (extras) length += 5 + textLength(row->rowName) + 2 * (4 + kCellIntLength);
    }
    return length;
}

bool writeQueryResult(ByteSink& sink, const tinydb_result* result, PasswordCells passwords)
{
    if (!sink.putCountedText(kResultName, sizeof kResultName - 1)) return false;
    for (int c = 0; c < result->columnCount; ++c) {
        const tinydb_result::Header& header = result->headers[c];
        if (!writeColumnHeader(sink, header.type, header.flags, header.name)) return false;
    }
    const bool extras = hasRowExtras(result);
    if (extras)
        for (const ExtraColumn& column : kExtraColumns)
            if (!writeColumnHeader(sink, column.type, 0, column.name)) return false;
    for (const tinydb_result_row* row = result->firstRow; row != nullptr; row = row->next) {
        const tinydb_value* cells = row->cells();
        for (int c = 0; c < result->columnCount; ++c)
            if (!writeCell(sink, result->headers[c].type, cells[c], passwords)) return false;
        // The active value goes out as 0 or 1, whatever nonzero value the row holds.
        if (extras &&
            !(writeText(sink, row->rowName) && sink.putU32(kCellIntLength) && sink.putU32(row->source) &&
              sink.putU32(kCellIntLength) && sink.putU32(row->active != 0 ? 1 : 0)))
            return false;
    }
    return true;
}

int writeReply(ByteSink& sink, uint8_t requestType, int status, uint32_t sysError, uint8_t kind,
               const tinydb_result* result, PasswordCells passwords)
{
    ReplyHeader header;
    header.requestType = requestType;
    header.status = static_cast<uint32_t>(status);
    header.sysError = sysError;

    const std::optional<uint16_t> columns = announcedColumnCount(result);
    const uint64_t bodyLength = resultBodyLength(result, passwords);
    // Only an OK status is turned into a system error, and this happens before any byte is
    // written, so the peer never sees a partial body.
    if (status == TINYDB_OK && (!columns || bodyLength > UINT32_MAX)) header.status = TINYDB_ERR_SYSTEM;
    // Error replies are a header with body length 0. The call returns the status sent, or a
    // network error if the sink refused the bytes.
    if (header.status != TINYDB_OK) {
        header.bodyLength = 0;
        const bool sent = writeReplyHeader(sink, header) && sink.flush();
        return sent ? static_cast<int>(header.status) : TINYDB_ERR_NETWORK;
    }

    header.bodyLength = static_cast<uint32_t>(bodyLength);
    if (!writeReplyHeader(sink, header) || !sink.flush()) return TINYDB_ERR_NETWORK;

    // Result header: marker, kind, u16 column count, u32 row count, u32 flags and a zero word.
    // columns holds a value here, because the nullopt case already took the error branch.
    const uint8_t head[2] = {kResultHeaderMarker, kind};
    const bool resultHeaderSent =
        sink.write(head, sizeof head) && sink.putU16(*columns) &&
        sink.putU32(result != nullptr ? static_cast<uint32_t>(result->rowCount) : 0) &&
        sink.putU32(result != nullptr ? result->flags : 0) && sink.putU32(0) && sink.flush();
    if (!resultHeaderSent) return TINYDB_ERR_NETWORK;
    // A null result ends with the result header; it has no data.
    if (result == nullptr) return TINYDB_OK;
    return writeQueryResult(sink, result, passwords) && sink.flush() ? TINYDB_OK : TINYDB_ERR_NETWORK;
}

} // namespace zanto::tinydb::wire
