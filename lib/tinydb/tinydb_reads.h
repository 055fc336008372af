// C entry points that read the process-wide database: searches into result sets, list items
// copied into arrays of the host's C records, and item counts. They check no rights.
#pragma once

#include "tinydb/query_blocks.h"

#include <cstddef>
#include <cstdint>

class tinydb_result;

// Searches a table or list by name: 0 and a result the caller frees, or a code (201 for an
// unknown unit, 401 for conditions on a table, 102 or 800 from providers) and no result.
int tinydb_search_item(const char* unitName, tinydb_result** result, const tinydb_search_query* query,
                       const tinydb_column* columns, const tinydb_control* controls, uint64_t limit);
int tinydb_search_item(const char* unitName, tinydb_result** result, const tinydb_key* keys,
                       const tinydb_column* columns, const tinydb_control* controls, uint64_t limit);

// The matching items of a list as an array of C records (the list's record layout) that the
// caller frees with tinydb_free_item; passwords in plain text, or stored form with raw.
int tinydb_get_item(const char* listName, const tinydb_key* keys, const tinydb_control* controls, uint64_t limit,
                    void** items, int* count);
int tinydb_get_raw_item(const char* listName, const tinydb_key* keys, const tinydb_control* controls,
                        uint64_t limit, void** items, int* count);
int tinydb_get_item_maybe_raw(bool raw, const char* listName, const tinydb_key* keys,
                              const tinydb_control* controls, uint64_t limit, void** items, int* count);
void tinydb_free_item(void* items);
// As tinydb_get_item, into the caller's buffer: as many whole records as fit. Id lists
// written into it belong to the caller.
int tinydb_copy_item(const char* listName, const tinydb_key* keys, const tinydb_control* controls, uint64_t limit,
                     void* buffer, size_t bufferSize, int* count);

// Item counts of a list (201 for a table or an unknown name).
int tinydb_item_count_x64(const char* listName, const tinydb_key* keys, uint64_t* count);
int tinydb_item_count_from_query_x64(const char* listName, const tinydb_search_query* query, uint64_t* count);
int tinydb_item_count(const char* listName, const tinydb_key* keys, int* count);
int tinydb_item_count_from_query(const char* listName, const tinydb_search_query* query, int* count);
