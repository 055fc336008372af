/*
 * Builds tinydb_result sets in memory and forwards the C interface to them. Headers live in a
 * malloc'd array that grows four entries at a time. Each row is one malloc block holding its fixed
 * fields and then its cells, and the rows form a singly linked list from firstRow to lastRow. The
 * add functions fill the last row through cellCursor, which addRow resets, and check each value
 * against its column's type so that freeRow can later release the cell by that type. Ordering and
 * limiting only relink or free rows.
 */
#include "tinydb/result_set.h"

#include "tinydb/tinydb_database.h"
#include "tinydb/tinydb_global.h"

#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

using namespace zanto::tinydb;

namespace {

// Cells start at the first multiple of the cell alignment after the fixed fields.
constexpr size_t kCellsOffset =
    (sizeof(tinydb_result_row) + alignof(tinydb_value) - 1) / alignof(tinydb_value) * alignof(tinydb_value);

// With a growth of 4, the first header allocates room for four entries and the fifth header
// reallocates to eight.
constexpr int kHeaderGrowth = 4;

struct OrderKey {
    bool ascending;
    int column;
    int type;
};

// Signed comparison of two cells of the ordering column.
int compareCells(const OrderKey& key, const tinydb_value& a, const tinydb_value& b)
{
    // VOID columns compare as case-insensitive text, like STRING. INT compares as signed 32-bit,
    // so 0xFFFFFFFF sorts before 1. PORT cells are kept in network order and converted by ntohs
    // first. Every other type compares equal, which leaves the order unspecified.
    switch (key.type) {
    case TINYDB_VOID:
    case TINYDB_STRING:
        return strcasecmp(a.getString(), b.getString());
    case TINYDB_INT: {
        const auto x = static_cast<int32_t>(a.intValue), y = static_cast<int32_t>(b.intValue);
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    case TINYDB_PORT: {
        const uint16_t x = ntohs(a.portValue), y = ntohs(b.portValue);
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    case TINYDB_INT64:
        return a.int64Value < b.int64Value ? -1 : (a.int64Value > b.int64Value ? 1 : 0);
    default:
        return 0;
    }
}

} // namespace

// Cells begin kCellsOffset bytes into the same block: the fixed fields' size rounded up to
// tinydb_value's alignment, so every cell is aligned.
tinydb_value* tinydb_result_row::cells()
{
    return reinterpret_cast<tinydb_value*>(reinterpret_cast<unsigned char*>(this) + kCellsOffset);
}

const tinydb_value* tinydb_result_row::cells() const
{
    return reinterpret_cast<const tinydb_value*>(reinterpret_cast<const unsigned char*>(this) + kCellsOffset);
}

void tinydb_result::addHeader(const char* name, int type, uint32_t headerFlags)
{
    // The name is copied before the array grows, and the copy is freed if growth fails. A thrown
    // bad_alloc therefore leaves headers and columnCount unchanged. A null name becomes an empty
    // string.
    char* copy = strdup(name ? name : "");
    if (!copy)
        throw std::bad_alloc();
    if (columnCount == headerCapacity) {
        auto* grown = static_cast<Header*>(std::realloc(headers, (headerCapacity + kHeaderGrowth) * sizeof(Header)));
        if (!grown) {
            std::free(copy);
            throw std::bad_alloc();
        }
        headers = grown;
        headerCapacity += kHeaderGrowth;
    }
    headers[columnCount++] = Header{copy, type, headerFlags};
}

tinydb_result_row* tinydb_result::createRowV(int tag, va_list args)
{
    // The cell count is read from columnCount at this moment, so headers added after a row exists
    // would index past its cells.
    void* memory = std::malloc(kCellsOffset + static_cast<size_t>(columnCount) * sizeof(tinydb_value));
    if (!memory)
        throw std::bad_alloc();
    auto* row = static_cast<tinydb_result_row*>(memory);
    row->next = nullptr;
    row->source = 0;
    row->identity = 0;
    row->rowName = nullptr;
    row->active = 1;
    for (int i = 0; i < columnCount; ++i)
        new (&row->cells()[i]) tinydb_value();

    // The first tag comes from the parameter and the rest from args. Each known tag takes one
    // value and loops; any other tag returns the row.
    for (;; tag = va_arg(args, int)) {
        switch (tag) {
        case TINYDB_ROW_SOURCE:
            row->source = static_cast<uint32_t>(va_arg(args, int));
            continue;
        case TINYDB_ROW_NAME: {
            const char* name = va_arg(args, const char*);
            char* copy = name ? strdup(name) : nullptr;
            if (name && !copy) {
                // freeRow releases the cells, any earlier name copy and the block before the
                // exception propagates.
                freeRow(row);
                throw std::bad_alloc();
            }
            std::free(row->rowName);
            row->rowName = copy;
            continue;
        }
        case TINYDB_ROW_IDENTITY:
            row->identity = static_cast<uint32_t>(va_arg(args, int));
            continue;
        case TINYDB_ROW_ACTIVE:
            row->active = va_arg(args, int) != 0 ? 1 : 0;
            continue;
        default:
            return row;
        }
    }
}

void tinydb_result::freeRow(tinydb_result_row* row)
{
    if (!row)
        return;
    // Each cell is released according to headers[i].type, so a row must be freed while its result
    // still has the same headers.
    for (int i = 0; i < columnCount; ++i) {
        row->cells()[i].free(headers[i].type);
        row->cells()[i].~tinydb_value();
    }
    std::free(row->rowName);
    std::free(row);
}

void tinydb_result::addRow(tinydb_result_row* row)
{
    row->next = nullptr;
    if (lastRow)
        lastRow->next = row;
    else
        firstRow = row;
    lastRow = row;
    ++rowCount;
    cellCursor = 0;
}

// Once the cursor reaches columnCount, every later add gets null and does nothing. With no row
// added yet, lastRow is null and the add likewise does nothing.
tinydb_result_row* tinydb_result::advanceResult(int& index)
{
    if (cellCursor >= columnCount)
        return nullptr;
    index = cellCursor++;
    return lastRow;
}

tinydb_value* tinydb_result::nextCell(int typeA, int typeB, int typeC)
{
    int index;
    tinydb_result_row* row = advanceResult(index);
    if (!row)
        return nullptr;
    // The index has already been taken from the cursor, so a value of the wrong type still moves
    // the next add on to the following column.
    const int type = headers[index].type;
    // A value of another type would later be freed as the column's type: leave the cell empty.
    if (type != typeA && type != typeB && type != typeC)
        return nullptr;
    return &row->cells()[index];
}

void tinydb_result::addString(const char* text)
{
    if (tinydb_value* cell = nextCell(TINYDB_STRING, TINYDB_PWD, TINYDB_VOID))
        cell->setString(text);
}

void tinydb_result::addBinary(const unsigned char* bytes, size_t length)
{
    if (tinydb_value* cell = nextCell(TINYDB_BINARY))
        cell->setBinary(bytes, length);
}

void tinydb_result::addInt(uint32_t value)
{
    if (tinydb_value* cell = nextCell(TINYDB_INT))
        cell->intValue = value;
}

void tinydb_result::addInt64(uint64_t value)
{
    if (tinydb_value* cell = nextCell(TINYDB_INT64))
        cell->int64Value = value;
}

void tinydb_result::addPort(uint16_t port)
{
    if (tinydb_value* cell = nextCell(TINYDB_PORT))
        cell->portValue = port;
}

void tinydb_result::addIpAddr(uint32_t address)
{
    if (tinydb_value* cell = nextCell(TINYDB_IPADDR))
        cell->intValue = address;
}

void tinydb_result::addIdList(const var_idlist* list)
{
    if (tinydb_value* cell = nextCell(TINYDB_IDLIST))
        cell->setIdList(list);
}

// Example: five rows, offset 2, limit 2. The first two rows are freed and three remain; since 3 is
// not below 2, the walk keeps two rows and frees the fifth, leaving rowCount 2. A limit of 0 frees
// every row.
void tinydb_result::applyOffsetAndLimit(uint64_t offset, uint64_t limit)
{
    for (; offset > 0 && firstRow; --offset) {
        tinydb_result_row* gone = firstRow;
        firstRow = gone->next;
        freeRow(gone);
        --rowCount;
    }
    // When the offset consumed every row, lastRow still points at a freed row and must be cleared.
    if (!firstRow)
        lastRow = nullptr;
    if (static_cast<uint64_t>(rowCount) < limit)
        return;

    // Keep `limit` rows; free the rest.
    tinydb_result_row* tail = nullptr;
    tinydb_result_row* row = firstRow;
    // rowCount is at least limit here, so row stays non-null at every step as long as rowCount
    // matches the list length.
    for (uint64_t kept = 0; kept < limit; ++kept) {
        tail = row;
        row = row->next;
    }
    if (tail)
        tail->next = nullptr;
    else
        firstRow = nullptr;
    lastRow = tail;
    while (row) {
        tinydb_result_row* next = row->next;
        freeRow(row);
        --rowCount;
        row = next;
    }
}

void tinydb_result::applyOrderBy(const tinydb_column* orderBy, uint64_t bound)
{
    if (rowCount < 2 || !orderBy || !orderBy->name)
        return;
    // Takes the first column whose name matches orderBy's name in any case. With fewer than two
    // rows, no name or no match, the list is left as it is.
    int column = -1;
    for (int i = 0; i < columnCount; ++i) {
        if (headers[i].name && strcasecmp(headers[i].name, orderBy->name) == 0) {
            column = i;
            break;
        }
    }
    if (column < 0)
        return;

    // Only a positive orderBy value sorts ascending; 0 or a negative value sorts descending.
    const OrderKey key{orderBy->value > 0, column, headers[column].type};
    std::vector<tinydb_result_row*> rows;
    rows.reserve(static_cast<size_t>(rowCount));
    for (tinydb_result_row* row = firstRow; row; row = row->next)
        rows.push_back(row);

    auto before = [&key](const tinydb_result_row* a, const tinydb_result_row* b) {
        const int c = compareCells(key, a->cells()[key.column], b->cells()[key.column]);
        return key.ascending ? c < 0 : c > 0;
    };
    // With 10 rows and bound 3, partial_sort puts the three rows that come first in order at the
    // head and leaves the other seven behind them in no set order.
    if (static_cast<uint64_t>(rows.size()) > bound)
        std::partial_sort(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(bound), rows.end(), before);
    else
        std::sort(rows.begin(), rows.end(), before);

    // Rebuilds the list from the sorted pointers; rows is non-empty because at least two rows were
    // counted.
    for (size_t i = 0; i + 1 < rows.size(); ++i)
        rows[i]->next = rows[i + 1];
    rows.back()->next = nullptr;
    firstRow = rows.front();
    lastRow = rows.back();
}

// C interface.

tinydb_result* tinydb_result_new(uint32_t flags)
{
    TinydbDatabase* database = tinydb_get_database();
    return database ? database->createQueryResult(flags) : nullptr;
}

void tinydb_result_header(tinydb_result* result, const char* name, int type, uint32_t flags)
{
    result->addHeader(name, type, flags);
}

void tinydb_result_row_start(tinydb_result* result, int tag, ...)
{
    va_list args;
    va_start(args, tag);
    tinydb_result_row* row;
    // va_end must run before a bad_alloc from createRowV leaves the function, hence the catch and
    // rethrow.
    try {
        row = result->createRowV(tag, args);
    } catch (...) {
        va_end(args);
        throw;
    }
    va_end(args);
    result->addRow(row);
}

// Unlike tinydb_result_row_start, this does not append the row. The caller either appends it with
// tinydb_result_row_add, making it the target of the add calls, or releases it with
// tinydb_result_row_free.
tinydb_result_row* tinydb_result_row_new(tinydb_result* result, int tag, ...)
{
    va_list args;
    va_start(args, tag);
    tinydb_result_row* row;
    try {
        row = result->createRowV(tag, args);
    } catch (...) {
        va_end(args);
        throw;
    }
    va_end(args);
    return row;
}

void tinydb_result_row_add(tinydb_result* result, tinydb_result_row* row) { result->addRow(row); }

void tinydb_result_row_free(tinydb_result* result, tinydb_result_row* row) { result->freeRow(row); }

void tinydb_result_string(tinydb_result* result, const char* text) { result->addString(text); }

void tinydb_result_binary(tinydb_result* result, const unsigned char* bytes, size_t length)
{
    result->addBinary(bytes, length);
}

void tinydb_result_int(tinydb_result* result, uint32_t value) { result->addInt(value); }

void tinydb_result_port(tinydb_result* result, uint16_t port) { result->addPort(port); }

void tinydb_result_ipaddr(tinydb_result* result, uint32_t address) { result->addIpAddr(address); }

void tinydb_result_idlist(tinydb_result* result, const var_idlist* list) { result->addIdList(list); }

int tinydb_result_find_column(const tinydb_result* result, const char* name)
{
    if (!result || !name)
        return -1;
    for (int i = 0; i < result->columnCount; ++i) {
        if (result->headers[i].name && strcasecmp(result->headers[i].name, name) == 0)
            return i;
    }
    return -1;
}

// Without a database the static releaseQueryResult is used, so the result is still released.
void tinydb_result_free(tinydb_result* result)
{
    if (TinydbDatabase* database = tinydb_get_database())
        database->freeQueryResult(result);
    else
        TinydbDatabase::releaseQueryResult(result);
}
