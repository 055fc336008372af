// C entry points that search units and copy list items into the host's C records.
#include "tinydb/tinydb_reads.h"

#include "tinydb/password_ciphers.h"
#include "tinydb/result_set.h"
#include "tinydb/tinydb_database.h"
#include "tinydb/tinydb_global.h"
#include "tinydb/tinydb_list.h"
#include "tinydb/unit_guard.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

using namespace zanto::tinydb;

namespace {

// Shared by both search overloads. On any failure *result stays null and the result built here is
// freed, so only a successful search hands a result to the caller.
int searchUnit(const char* unitName, tinydb_result** result, const tinydb_search_query* query,
               const tinydb_column* columns, const tinydb_control* controls, uint64_t limit)
{
    *result = nullptr;
    TinydbDatabase* database = tinydb_get_database();
    if (!database)
        return TINYDB_ERR_TABLE_NOT_FOUND;
    StructReadGuard guard(database, "tinydb_search_item");
    TinydbUnit* unit = database->findUnit(unitName);
    if (!unit)
        return TINYDB_ERR_TABLE_NOT_FOUND;
    tinydb_result* found = database->createQueryResult(unit->kind == TinydbUnit::LIST ? 4 : 2);
    const int code = unit->search(found, query, columns, controls, limit, 0, nullptr);
    if (code != 0) {
        database->freeQueryResult(found);
        return code;
    }
    *result = found;
    return 0;
}

// Writes one column of an item into its place in a C record (`write_value`).
void writeValue(bool raw, const unsigned char* scrambleKey, const ListHeaderItem& column, const tinydb_value& value,
                unsigned char* record)
{
    unsigned char* place = record + column.offset;
    const uint64_t size = column.size;
    auto writeText = [&](const char* text) {
        // The text is cut to size - 1 bytes and then NUL-terminated; e.g. a 9-character string in
        // an 8-byte column keeps its first 7 characters.
        const size_t length = std::min<uint64_t>(std::strlen(text), size - 1);
        std::memcpy(place, text, length);
        place[length] = 0;
    };
    // Copies at most the column size, so a 4-byte INT value in a 2-byte column keeps only its
    // first two bytes in memory order.
    auto writeFixed = [&](const void* data, size_t width) { std::memcpy(place, data, std::min<uint64_t>(width, size)); };
    // This check must stay ahead of writeText, whose size - 1 would wrap to the largest uint64_t
    // when size is 0.
    if (size == 0)
        return;
    switch (column.type) {
    case TINYDB_INT:
    case TINYDB_IPADDR:
        writeFixed(&value.intValue, 4);
        break;
    case TINYDB_INT64:
        writeFixed(&value.int64Value, 8);
        break;
    case TINYDB_PORT:
        writeFixed(&value.portValue, 2);
        break;
    case TINYDB_IP6ADDR:
        writeFixed(&value.ip6Value, 16);
        break;
    case TINYDB_STRING:
        writeText(value.getString());
        break;
    case TINYDB_PWD:
        if (raw) {
            writeText(value.getString());
        } else {
            // The whole plain text, or an empty text when it does not fit with its NUL.
            std::string plain;
            bool decrypted = false;
            zanto::tinydb::unscramblePassword(plain, decrypted, scrambleKey, value.getString(), true);
            // With an 8-byte column, a 7-character plain text is written whole and an 8-character
            // one becomes empty, so a password is not stored cut short.
            writeText(plain.size() < size ? plain.c_str() : "");
        }
        break;
    case TINYDB_BINARY:
        // A binary value longer than the column, or empty, leaves the zeroed bytes untouched; no
        // partial copy is made.
        if (value.binary.length <= size && value.binary.length)
            std::memcpy(place, value.binary.data, value.binary.length);
        break;
    case TINYDB_IDLIST: {
        // The record holds a pointer to a fresh copy of the list; for tinydb_get_item records,
        // tinydb_free_item frees these copies through the offsets kept in the block header.
        var_idlist* copy = tinydb_idlist_copy(value.idList);
        writeFixed(&copy, sizeof copy);
        break;
    }
    default:
        break;
    }
}

// Runs the list search for the record reads; on success `list` and `rows` are set and the
// caller frees the result.
int searchForRecords(TinydbDatabase* database, const char* listName, const tinydb_key* keys,
                     const tinydb_control* controls, uint64_t limit, TinydbList*& list, tinydb_result*& rows)
{
    rows = nullptr;
    list = static_cast<TinydbList*>(database->findList(listName));
    if (!list)
        return TINYDB_ERR_TABLE_NOT_FOUND;
    tinydb_result* found = database->createQueryResult(4);
    const int code = list->search(found, keys, nullptr, controls, limit, 0, nullptr);
    // An empty match is handled like a failure, with rows left null, but the search's own code is
    // returned, so zero rows gives 0 and no result.
    if (code != 0 || found->rowCount == 0) {
        database->freeQueryResult(found);
        return code;
    }
    rows = found;
    return 0;
}

// Fills `count` records at `records` from the result rows.
void writeRecords(bool raw, const TinydbDatabase* database, const TinydbList& list, const tinydb_result& rows,
                  unsigned char* records, int count)
{
    int n = 0;
    // Stops after count records even when more rows exist, which lets tinydb_copy_item write only
    // those that fit; each record is zeroed first, so bytes no column fills, and skipped values,
    // read as 0.
    for (const tinydb_result_row* row = rows.firstRow; row && n < count; row = row->next, ++n) {
        unsigned char* record = records + static_cast<size_t>(n) * list.recordSize;
        std::memset(record, 0, list.recordSize);
        for (size_t c = 0; c < list.columns.size(); ++c)
            writeValue(raw, database->getScrambleKey(), *list.columns[c], row->cells()[c], record);
    }
}

constexpr size_t kHeaderFixedWords = 4; // count, record size, IDLIST count, header length

} // namespace

int tinydb_search_item(const char* unitName, tinydb_result** result, const tinydb_search_query* query,
                       const tinydb_column* columns, const tinydb_control* controls, uint64_t limit)
{
    return searchUnit(unitName, result, query, columns, controls, limit);
}

// The key overload wraps the keys in a local query that only borrows them; the pointer is cleared
// again before the query is destroyed.
int tinydb_search_item(const char* unitName, tinydb_result** result, const tinydb_key* keys,
                       const tinydb_column* columns, const tinydb_control* controls, uint64_t limit)
{
    tinydb_search_query query;
    query.keys = const_cast<tinydb_key*>(keys);
    const int code = searchUnit(unitName, result, &query, columns, controls, limit);
    query.keys = nullptr;
    return code;
}

int tinydb_get_item(const char* listName, const tinydb_key* keys, const tinydb_control* controls, uint64_t limit,
                    void** items, int* count)
{
    return tinydb_get_item_maybe_raw(false, listName, keys, controls, limit, items, count);
}

int tinydb_get_raw_item(const char* listName, const tinydb_key* keys, const tinydb_control* controls,
                        uint64_t limit, void** items, int* count)
{
    return tinydb_get_item_maybe_raw(true, listName, keys, controls, limit, items, count);
}

int tinydb_get_item_maybe_raw(bool raw, const char* listName, const tinydb_key* keys,
                              const tinydb_control* controls, uint64_t limit, void** items, int* count)
{
    *items = nullptr;
    *count = 0;
    TinydbDatabase* database = tinydb_get_database();
    if (!database)
        return TINYDB_ERR_TABLE_NOT_FOUND;
    StructReadGuard guard(database, "tinydb_get_item_maybe_raw");
    TinydbList* list = nullptr;
    tinydb_result* rows = nullptr;
    const int code = searchForRecords(database, listName, keys, controls, limit, list, rows);
    // No rows covers both a failed search and an empty match; an empty match returns 0 with *items
    // null and *count 0.
    if (!rows)
        return code;
    std::vector<uint32_t> idListOffsets;
    for (const ListHeaderItem* column : list->columns) {
        if (column->type == TINYDB_IDLIST)
            idListOffsets.push_back(column->offset);
    }
    // The block is the header, then the records. The header holds count, record size, number of
    // IDLIST columns, one offset per IDLIST column, and last the header length, so that word sits
    // directly before the first record. One IDLIST column gives 5 words, a 20-byte header, with
    // header[4] = 20.
    const size_t headerSize = (kHeaderFixedWords + idListOffsets.size()) * sizeof(uint32_t);
    const size_t recordsSize = static_cast<size_t>(rows->rowCount) * list->recordSize;
    auto* block = static_cast<unsigned char*>(std::malloc(headerSize + recordsSize));
    if (!block) {
        database->freeQueryResult(rows);
        // The result is freed before the throw, and the read guard is released as the exception
        // unwinds; the caller gets no block.
        throw std::bad_alloc();
    }
    auto* header = reinterpret_cast<uint32_t*>(block);
    header[0] = static_cast<uint32_t>(rows->rowCount);
    header[1] = static_cast<uint32_t>(list->recordSize);
    header[2] = static_cast<uint32_t>(idListOffsets.size());
    for (size_t i = 0; i < idListOffsets.size(); ++i)
        header[3 + i] = idListOffsets[i];
    header[3 + idListOffsets.size()] = static_cast<uint32_t>(headerSize);
    // Records start right after the header; that address goes to the caller in *items and has to
    // be handed back to tinydb_free_item.
    writeRecords(raw, database, *list, *rows, block + headerSize, rows->rowCount);
    *count = rows->rowCount;
    *items = block + headerSize;
    database->freeQueryResult(rows);
    return 0;
}

void tinydb_free_item(void* items)
{
    if (!items)
        return;
    auto* records = static_cast<unsigned char*>(items);
    uint32_t headerSize = 0;
    // Finds the block start from the header length kept in the four bytes just before the records;
    // a value of 20 means the block begins 20 bytes earlier.
    std::memcpy(&headerSize, records - sizeof(uint32_t), sizeof headerSize);
    unsigned char* block = records - headerSize;
    const auto* header = reinterpret_cast<const uint32_t*>(block);
    const uint32_t count = header[0];
    const uint32_t recordSize = header[1];
    const uint32_t idLists = header[2];
    // Each IDLIST cell of each record holds a pointer placed there by writeValue; these are freed
    // before the block itself.
    for (uint32_t r = 0; r < count; ++r) {
        for (uint32_t i = 0; i < idLists; ++i) {
            var_idlist* list = nullptr;
            std::memcpy(&list, records + static_cast<size_t>(r) * recordSize + header[3 + i], sizeof list);
            tinydb_idlist_free(list);
        }
    }
    std::free(block);
}

int tinydb_copy_item(const char* listName, const tinydb_key* keys, const tinydb_control* controls, uint64_t limit,
                     void* buffer, size_t bufferSize, int* count)
{
    *count = 0;
    TinydbDatabase* database = tinydb_get_database();
    if (!database)
        return TINYDB_ERR_TABLE_NOT_FOUND;
    StructReadGuard guard(database, "tinydb_copy_item");
    TinydbList* list = nullptr;
    tinydb_result* rows = nullptr;
    const int code = searchForRecords(database, listName, keys, controls, limit, list, rows);
    if (!rows)
        return code;
    int fitting = 0;
    // Counts whole records that fit: with 64-byte records and a 200-byte buffer, 3 records (192
    // bytes) are written, the remaining rows are dropped, and 0 is still returned.
    while (fitting < rows->rowCount &&
           static_cast<size_t>(fitting + 1) * static_cast<size_t>(list->recordSize) <= bufferSize)
        ++fitting;
    // raw is false here, so password columns are written as unscrambled plain text.
    writeRecords(false, database, *list, *rows, static_cast<unsigned char*>(buffer), fitting);
    *count = fitting;
    database->freeQueryResult(rows);
    return 0;
}

int tinydb_item_count_x64(const char* listName, const tinydb_key* keys, uint64_t* count)
{
    tinydb_search_query query;
    query.keys = const_cast<tinydb_key*>(keys);
    const int code = tinydb_item_count_from_query_x64(listName, &query, count);
    query.keys = nullptr;
    return code;
}

int tinydb_item_count_from_query_x64(const char* listName, const tinydb_search_query* query, uint64_t* count)
{
    *count = 0;
    TinydbDatabase* database = tinydb_get_database();
    if (!database)
        return TINYDB_ERR_TABLE_NOT_FOUND;
    // The count comes from the unit's getItemCount rather than a search; the guard keeps the list
    // alive while it runs.
    StructReadGuard guard(database, "tinydb_item_count_from_query_x64");
    TinydbUnit* list = database->findList(listName);
    if (!list)
        return TINYDB_ERR_TABLE_NOT_FOUND;
    *count = list->getItemCount(query);
    return 0;
}

int tinydb_item_count(const char* listName, const tinydb_key* keys, int* count)
{
    uint64_t wide = 0;
    const int code = tinydb_item_count_x64(listName, keys, &wide);
    // Only the low 32 bits of the 64-bit count are kept, so 4294967301 items would read as 5.
    // count may be null, and the error code is returned either way.
    if (count)
        *count = static_cast<int>(static_cast<uint32_t>(wide));
    return code;
}

int tinydb_item_count_from_query(const char* listName, const tinydb_search_query* query, int* count)
{
    uint64_t wide = 0;
    const int code = tinydb_item_count_from_query_x64(listName, query, &wide);
    if (count)
        *count = static_cast<int>(static_cast<uint32_t>(wide));
    return code;
}
