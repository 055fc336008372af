// tinydb_result: the rows that answer a search, a catalog query, a count or a registered
// function. Built in one pass (all headers, then rows filled cell by cell in column order),
// then optionally ordered and trimmed, read, and freed with TinydbDatabase::freeQueryResult
// (or tinydb_result_free); deleting the object alone leaks its rows. One thread at a time.
#pragma once

#include "tinydb/query_blocks.h"
#include "tinydb/tinydb_value.h"

#include <cstdarg>
#include <cstddef>
#include <cstdint>

class TinydbDatabase;

// One row: the fixed fields followed, in the same allocation, by columnCount cells. What a
// cell holds is released only through its column's type (tinydb_result::freeRow).
struct tinydb_result_row {
    tinydb_result_row* next;
    uint32_t source;   // provider id, 0 for the list's own items ("$RowSource")
    uint32_t identity; // identity number of the list item; never sent
    char* rowName;     // owned or null ("$RowName")
    uint8_t active;    // 0 or 1 ("$RowActive")

    tinydb_value* cells();
    const tinydb_value* cells() const;
};

// Row tags of createRowV: each takes one value; 0 or any other value ends the list.
enum TinydbRowTag : int {
    TINYDB_ROW_END = 0,
    TINYDB_ROW_SOURCE = 1,   // int
    TINYDB_ROW_NAME = 2,     // const char*, copied
    TINYDB_ROW_IDENTITY = 3, // int
    TINYDB_ROW_ACTIVE = 4,   // int, nonzero gives 1
};

class tinydb_result {
public:
    // Flag bit that makes every row carry source, name and active on the wire.
    static constexpr uint32_t kRowExtras = 4;

    struct Header {
        char* name; // owned
        int type;
        uint32_t flags;
    };

    virtual ~tinydb_result() = default; // releases nothing, see freeQueryResult

    // Appends a column; all columns come before the first row.
    virtual void addHeader(const char* name, int type, uint32_t flags);
    // A new row with empty cells and the given row tags applied; not yet appended.
    virtual tinydb_result_row* createRowV(int tag, va_list args);
    // Releases the row's cells by their column types, its name and the row; does not unlink.
    virtual void freeRow(tinydb_result_row* row);
    // Appends at the tail; the next add fills the row's first cell.
    virtual void addRow(tinydb_result_row* row);

    // Fill the next cell of the last row. A cell beyond the last column is ignored. A value
    // whose type does not suit the column leaves the cell empty; the cursor still advances.
    virtual void addString(const char* text);                      // STRING, PWD, VOID
    virtual void addBinary(const unsigned char* bytes, size_t length); // BINARY
    virtual void addInt(uint32_t value);                           // INT
    virtual void addInt64(uint64_t value);                         // INT64
    virtual void addPort(uint16_t port);                           // PORT, network order
    virtual void addIpAddr(uint32_t address);                      // IPADDR, network order
    virtual void addIdList(const var_idlist* list);                // IDLIST, copied

    // Drops `offset` rows from the head, then keeps at most `limit` rows.
    virtual void applyOffsetAndLimit(uint64_t offset, uint64_t limit);
    // Orders the rows by the first entry of `orderBy`; with more rows than `bound`, only the
    // smallest `bound` rows are put in order at the head. Equal rows come in no set order.
    virtual void applyOrderBy(const tinydb_column* orderBy, uint64_t bound);

    // The last row and its next cell index, advancing the cursor; null past the last column.
    tinydb_result_row* advanceResult(int& index);

    uint32_t flags = 0;
    int columnCount = 0;
    int rowCount = 0;
    int cellCursor = 0;
    int headerCapacity = 0;
    Header* headers = nullptr;
    tinydb_result_row* firstRow = nullptr;
    tinydb_result_row* lastRow = nullptr;

protected:
    friend class TinydbDatabase;
    explicit tinydb_result(uint32_t resultFlags) : flags(resultFlags) {}

private:
    // The next cell when the cursor is inside the row and its column has one of the types.
    tinydb_value* nextCell(int typeA, int typeB = -1, int typeC = -1);
};

// C interface; creating and freeing go through the process-wide database.
tinydb_result* tinydb_result_new(uint32_t flags);
void tinydb_result_header(tinydb_result* result, const char* name, int type, uint32_t flags);
void tinydb_result_row_start(tinydb_result* result, int tag, ...);
tinydb_result_row* tinydb_result_row_new(tinydb_result* result, int tag, ...);
void tinydb_result_row_add(tinydb_result* result, tinydb_result_row* row);
void tinydb_result_row_free(tinydb_result* result, tinydb_result_row* row);
void tinydb_result_string(tinydb_result* result, const char* text);
void tinydb_result_binary(tinydb_result* result, const unsigned char* bytes, size_t length);
void tinydb_result_int(tinydb_result* result, uint32_t value);
void tinydb_result_port(tinydb_result* result, uint16_t port);
void tinydb_result_ipaddr(tinydb_result* result, uint32_t address);
void tinydb_result_idlist(tinydb_result* result, const var_idlist* list);
// Index of the first column named `name` (any case); -1 when none.
int tinydb_result_find_column(const tinydb_result* result, const char* name);
void tinydb_result_free(tinydb_result* result);
