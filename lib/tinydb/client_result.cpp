// Reading a decoded reply: cells, column descriptions and names, sorting and release.
#include "tinydb/reply_decoder.h"
#include "tinydb/tinydb_client.h"
#include "tinydb/tinydb_codes.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

using namespace zanto::tinydb;

namespace {

// Every cell of a decoded row is a 4-byte length followed by that many value bytes, and a row's
// cells lie back to back in column order.
constexpr size_t kCellLengthSize = 4;

// The length is read through memcpy because a cell can start at any byte offset within the row.
uint32_t cellLength(const uint8_t* cell)
{
    uint32_t length = 0;
    std::memcpy(&length, cell, sizeof length); // host order after decoding
    return length;
}

// The cell of the given column in the row starting at rowStart; the decoder has checked every
// length.
const uint8_t* cellAt(const uint8_t* rowStart, int column)
{
    // Walks from the row's first cell, skipping each earlier cell's prefix and value. For example,
    // column 2 of a row whose first two cells hold 3 and 5 bytes starts at rowStart + (4 + 3) + (4
    // + 5) = rowStart + 16.
    const uint8_t* cell = rowStart;
    for (int i = 0; i < column; ++i)
        cell += kCellLengthSize + cellLength(cell);
    return cell;
}

bool columnInRange(const tinydb_query_result* result, int column)
{
    // Only checks the column. Callers check the row range and the row or column tables themselves.
    return result != nullptr && result->valid != 0 && column >= 0 && column < result->columnCount;
}

uint8_t columnType(const tinydb_query_result& result, int column)
{
    // Byte 1 of a column's header is the type, the same byte tinydb_get_column_desc reports.
    return result.columns[column][1];
}

template <class Number> Number cellNumber(const uint8_t* cell)
{
    Number value{};
    // A cell shorter than the number type yields zero instead of reading past the cell.
    if (cellLength(cell) >= sizeof value) std::memcpy(&value, cell + kCellLengthSize, sizeof value);
    return value;
}

// Strict ascending order of two cells of one column by the column's type.
bool cellLess(uint8_t type, const uint8_t* a, const uint8_t* b)
{
    switch (type) {
    case TINYDB_STRING:
        // Case is ignored, so "Bravo" sorts between "alpha" and "charlie". The value must end in a
        // NUL inside its cell.
        return ::strcasecmp(reinterpret_cast<const char*>(a + kCellLengthSize),
                            reinterpret_cast<const char*>(b + kCellLengthSize)) < 0;
    case TINYDB_INT:
    case TINYDB_IPADDR:
        return cellNumber<uint32_t>(a) < cellNumber<uint32_t>(b);
    case TINYDB_PORT:
        return cellNumber<uint16_t>(a) < cellNumber<uint16_t>(b);
    // Other types compare as equal, so the stable sort leaves their rows in the order they
    // arrived.
    default:
        return false;
    }
}

} // namespace

int tinydb_read_result(tinydb_query_result* result, int row, int column, void* buffer, int* length)
{
    if (length == nullptr || !columnInRange(result, column) || row < 0 ||
        static_cast<uint32_t>(row) >= result->rowCount || result->rows == nullptr)
        return TINYDB_ERR_SYSTEM;
    const uint8_t* cell = cellAt(result->rows[row], column);
    const uint32_t size = cellLength(cell);
    // A negative *length counts as too small.
    const bool fits = *length >= 0 && static_cast<uint32_t>(*length) >= size;
    *length = static_cast<int>(size);
    // *length already holds the cell's size, so a caller that gets TINYDB_ERR_BUFFER knows what
    // buffer to pass next time.
    if (!fits) return TINYDB_ERR_BUFFER;
    // With enough length but a null buffer, the call only reports the size.
    if (size > 0 && buffer != nullptr) std::memcpy(buffer, cell + kCellLengthSize, size);
    return TINYDB_OK;
}

int tinydb_get_column_desc(tinydb_query_result* result, int column, tinydb_column_desc* out)
{
    if (out == nullptr || !columnInRange(result, column) || result->columns == nullptr) return TINYDB_ERR_SYSTEM;
    const uint8_t* header = result->columns[column];
    // These fields point into the result's own header bytes and are valid only until
    // tinydb_free_result.
    out->type = header[1];
    out->flags = header[2];
    out->name = reinterpret_cast<const char*>(header + 7);
    return TINYDB_OK;
}

int tinydb_get_column_index(tinydb_query_result* result, const char* name)
{
    if (result == nullptr || result->valid == 0 || name == nullptr || result->columns == nullptr) return -1;
    for (int column = 0; column < result->columnCount; ++column) {
        // The name comparison ignores case. When names repeat, the first matching column wins.
        if (::strcasecmp(reinterpret_cast<const char*>(result->columns[column] + 7), name) == 0) return column;
    }
    return -1;
}

// The unnamed third argument is ignored: the order is always ascending.
int tinydb_sort_result(tinydb_query_result* result, int column, int)
{
    if (!columnInRange(result, column)) return TINYDB_ERR_SYSTEM;
    if (result->rowCount == 0 || result->rows == nullptr) return TINYDB_OK;
    const uint8_t type = columnType(*result, column);
    // The comparison carries its column: no shared state, so results sort on any thread.
    std::stable_sort(result->rows, result->rows + result->rowCount, [type, column](const uint8_t* a, const uint8_t* b) {
        // Only the row pointers move. Rows with equal keys keep their previous order.
        return cellLess(type, cellAt(a, column), cellAt(b, column));
    });
    return TINYDB_OK;
}

int tinydb_free_result(tinydb_query_result* result)
{
    // A null or invalid result is left untouched. The call reports TINYDB_OK in every case.
    if (result != nullptr && result->valid != 0) zanto::tinydb::wire::clearQueryResult(*result);
    return TINYDB_OK;
}
