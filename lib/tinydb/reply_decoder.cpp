#include "tinydb/reply_decoder.h"

#include "tinydb/byte_sink.h"
#include "tinydb/tinydb_codes.h"
#include "tinydb/wire_messages.h"
#include "tinydb/wire_protocol.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace zanto::tinydb::wire {

namespace {

// Walks the body front to back; every take is checked against the bytes left.
class BodyCursor {
public:
    BodyCursor(uint8_t* data, size_t length) : at_(data), left_(length) {}

    bool take(size_t n, uint8_t*& start)
    {
        if (n > left_) return false;
        start = at_;
        at_ += n;
        left_ -= n;
        return true;
    }
    size_t left() const { return left_; }

private:
    uint8_t* at_;
    size_t left_;
};

void storeHostU32(uint8_t* at, uint32_t value)
{
    std::memcpy(at, &value, sizeof value);
}
void storeHostU64(uint8_t* at, uint64_t value)
{
    std::memcpy(at, &value, sizeof value);
}

// The fewest value bytes a cell of the type can carry.
size_t minValueLength(int type)
{
    switch (type) {
    case TINYDB_STRING:
    case TINYDB_PWD:
        return 1; // the NUL
    case TINYDB_INT:
        return kCellIntLength;
    case TINYDB_INT64:
        return kCellInt64Length;
    case TINYDB_IPADDR:
        return kCellIpAddrLength;
    case TINYDB_PORT:
        return kCellPortLength;
    case TINYDB_IDLIST:
        return 4; // the closing 0
    case TINYDB_IP6ADDR:
        return kCellIp6AddrLength;
    default:
        return 0; // BINARY and types outside 1 to 9 carry any length
    }
}

// A counted text (result name, column name, text cell): the NUL ends it inside its length.
bool takeCountedText(BodyCursor& cursor)
{
    uint8_t* lengthField;
    uint8_t* text;
    if (!cursor.take(4, lengthField)) return false;
    const uint32_t n = loadU32(lengthField);
    return n >= 1 && cursor.take(n, text) && text[n - 1] == 0;
}

// IDLIST value: counted identifiers, then a u32 0 that ends exactly at the cell's end.
bool convertIdList(uint8_t* value, uint32_t length)
{
    BodyCursor entries(value, length);
    for (;;) {
        uint8_t* lengthField;
        if (!entries.take(4, lengthField)) return false;
        const uint32_t n = loadU32(lengthField);
        storeHostU32(lengthField, n);
        if (n == 0) return entries.left() == 0;
        uint8_t* id;
        if (!entries.take(n, id) || id[n - 1] != 0) return false;
    }
}

// Checks one cell by its column's type and converts it to host order in place.
bool convertCell(BodyCursor& cursor, int type)
{
    uint8_t* lengthField;
    uint8_t* value;
    if (!cursor.take(4, lengthField)) return false;
    const uint32_t length = loadU32(lengthField);
    if (!cursor.take(length, value)) return false;
    storeHostU32(lengthField, length);
    switch (type) {
    case TINYDB_STRING:
    case TINYDB_PWD:
        return length >= 1 && value[length - 1] == 0;
    case TINYDB_INT:
        if (length != kCellIntLength) return false;
        storeHostU32(value, loadU32(value));
        return true;
    case TINYDB_INT64:
        if (length != kCellInt64Length) return false;
        storeHostU64(value, loadU64(value));
        return true;
    case TINYDB_IPADDR:
        return length == kCellIpAddrLength;
    case TINYDB_PORT:
        return length == kCellPortLength;
    case TINYDB_IP6ADDR:
        return length == kCellIp6AddrLength;
    case TINYDB_IDLIST:
        return convertIdList(value, length);
    default:
        return true;
    }
}

int fail(tinydb_query_result& out)
{
    clearQueryResult(out);
    return TINYDB_ERR_SYSTEM;
}

} // namespace

void clearQueryResult(tinydb_query_result& result)
{
    result.kind = 0;
    result.columnCount = 0;
    result.rowCount = 0;
    result.resultFlags = 0;
    result.valid = 0;
    result.rows = nullptr;
    result.columns = nullptr;
    result.rawReply.clear();
    result.rawReply.shrink_to_fit();
    result.pointerTables.clear();
    result.pointerTables.shrink_to_fit();
}

int decodeReplyBody(std::vector<uint8_t> body, tinydb_query_result& out)
{
    clearQueryResult(out);
    if (body.size() < kResultHeaderSize || body[0] != kResultHeaderMarker) return fail(out);
    out.rawReply = std::move(body);
    uint8_t* const data = out.rawReply.data();
    out.kind = data[kResultKindOffset];
    const uint16_t columnCount = loadU16(data + kResultColumnsOffset);
    out.rowCount = loadU32(data + kResultRowsOffset);
    out.resultFlags = loadU32(data + kResultFlagsOffset);
    out.columnCount = columnCount;

    // Other kinds carry the result header alone; a select may too, for no result set.
    if (out.kind != kKindSelect) {
        out.valid = 1;
        return TINYDB_OK;
    }
    if (out.rawReply.size() == kResultHeaderSize) {
        if (out.rowCount != 0 || columnCount != 0) return fail(out);
        out.valid = 1;
        return TINYDB_OK;
    }

    BodyCursor cursor(data + kResultHeaderSize, out.rawReply.size() - kResultHeaderSize);
    if (!takeCountedText(cursor)) return fail(out);

    // Each column header takes at least its fixed bytes, the name length and the NUL.
    if (columnCount > cursor.left() / (kColumnHeaderFixedSize + 4 + 1)) return fail(out);
    std::vector<uint8_t*> columns(columnCount);
    std::vector<int> types(columnCount);
    size_t smallestRow = 0;
    for (uint16_t c = 0; c < columnCount; ++c) {
        uint8_t* fixed;
        if (!cursor.take(kColumnHeaderFixedSize, fixed) || fixed[0] != kColumnHeaderMarker) return fail(out);
        if (!takeCountedText(cursor)) return fail(out);
        columns[c] = fixed;
        types[c] = fixed[1];
        smallestRow += 4 + minValueLength(types[c]);
    }

    // The row count is checked against the smallest row before the row table is allocated.
    const size_t rowLimit = smallestRow == 0 ? kMaxRowsWithoutColumns : cursor.left() / smallestRow;
    if (out.rowCount > rowLimit) return fail(out);

    out.pointerTables.resize(static_cast<size_t>(out.rowCount) + columnCount);
    uint8_t** rowTable = out.pointerTables.data();
    for (uint32_t r = 0; r < out.rowCount; ++r) {
        uint8_t* start;
        if (!cursor.take(0, start)) return fail(out);
        rowTable[r] = start;
        for (uint16_t c = 0; c < columnCount; ++c)
            if (!convertCell(cursor, types[c])) return fail(out);
    }
    // The body length is exact: bytes behind the last row mean writer and reader disagree.
    if (cursor.left() != 0) return fail(out);

    std::copy(columns.begin(), columns.end(), rowTable + out.rowCount);
    out.rows = out.rowCount != 0 ? rowTable : nullptr;
    out.columns = columnCount != 0 ? rowTable + out.rowCount : nullptr;
    out.valid = 1;
    return TINYDB_OK;
}

int decodeReply(const uint8_t* bytes, size_t length, tinydb_query_result& out)
{
    clearQueryResult(out);
    if (bytes == nullptr || length < kReplyHeaderSize) return TINYDB_ERR_SYSTEM;
    uint8_t headerBytes[kReplyHeaderSize];
    std::memcpy(headerBytes, bytes, sizeof headerBytes);
    ReplyHeader header;
    const int status = decodeReplyHeader(headerBytes, header);
    if (status != TINYDB_OK) return status;
    if (header.bodyLength != length - kReplyHeaderSize) return TINYDB_ERR_SYSTEM;
    return decodeReplyBody(std::vector<uint8_t>(bytes + kReplyHeaderSize, bytes + length), out);
}

} // namespace zanto::tinydb::wire
